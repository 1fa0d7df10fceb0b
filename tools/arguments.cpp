#include "arguments.h"

#include "files.h"
#include "numbers.h"
#include "output.h"

namespace spitool {

std::optional<std::uint32_t> AddressArgument(const std::string& text) {
  auto value = ParseNumber(text, kMemoryWords - 1);
  if (!value) Complain("invalid address '" + text + "' (0 to 0xFFFF)", kExitUsage);
  return value;
}

std::optional<std::uint32_t> CountArgument(const std::string& text, std::uint32_t address) {
  // `address` must be below kMemoryWords, or the unsigned difference is no longer a usable limit.
  // From 0xFFF0, 16 words are left.
  const std::uint32_t most = kMemoryWords - address;
  auto value = ParseNumber(text, most);
  if (!value || *value == 0) {
    const std::string range = most == 1
                                  ? "only 1 word from " + Hex4(address) + ", the last of memory"
                                  : "1 to " + std::to_string(most) + " words from " + Hex4(address);
    Complain("invalid count '" + text + "' (" + range + ")", kExitUsage);
    return std::nullopt;
  }
  return value;
}

std::optional<std::vector<std::uint16_t>> WordArguments(const std::vector<std::string>& texts) {
  std::vector<std::uint16_t> words;
  for (const auto& text : texts) {
    auto word = ParseWord(text);
    // One bad word drops the whole list, so a caller gets no partial result. An empty `texts`
    // gives an empty vector, which is not a failure.
    if (!word) {
      Complain("invalid word '" + text + "' (0 to 0xFFFF, decimal or 0x-hex)", kExitUsage);
      return std::nullopt;
    }
    words.push_back(*word);
  }
  return words;
}

bool FormatArgument(const std::string& text, std::optional<ImageFormat>& format) {
  // Cleared first, so that no earlier choice survives an empty text or an unknown name; the return
  // value tells these two apart.
  format.reset();
  if (text.empty()) return true;
  format = FormatByName(text);
  if (!format) Complain("--format " + text + ": expected raw, raw-be, ihex or srec", kExitUsage);
  return format.has_value();
}

ImageFormat ResolveFormat(const std::string& path, std::optional<ImageFormat> chosen) {
  if (chosen) return *chosen;
  return FormatByExtension(path).value_or(ImageFormat::kRaw);
}

bool LoadImage(const std::string& path, std::optional<ImageFormat> chosen,
               std::uint32_t raw_address, Image& image, std::string& error, std::int64_t offset) {
  const ImageFormat format = ResolveFormat(path, chosen);
  const std::string name = path == "-" ? "standard input" : path;
  const bool raw = !HoldsAddresses(format);
  std::string content, why;
  if (!ReadInput(path, raw ? kMostRawBytes : kMostImageBytes, content, why)) {
    error = name + ": " + why;
    if (raw && why.rfind("more than", 0) == 0) {
      error += "; a raw image holds at most 65,536 words (131,072 bytes)";
    } else if (why.rfind("more than", 0) == 0) {
      error += "; no image of the chip's memory is that long";
    }
    return false;
  }
  if (raw && !chosen) {
    const TextLook look = LookForTextRecords(content);
    if (look.format) {
      const std::string kind =
          *look.format == ImageFormat::kIntelHex ? "an Intel HEX record" : "an S-record";
      error =
          name + ": " +
          (look.mixed ? "line " + std::to_string(look.first_record_line) + " is " + kind +
                            " but other lines are not, and its name says nothing of its "
                            "format"
                      : "its lines are " +
                            std::string(*look.format == ImageFormat::kIntelHex ? "Intel HEX records"
                                                                               : "S-records") +
                            ", but its name does not say so") +
          "; it would be written as raw words; give --format " + FormatName(*look.format) +
          " (or --format raw to write its bytes)";
      return false;
    }
  }
  if (!ParseImage(content, format, raw_address, image, why, offset)) {
    error = name + " (" + FormatName(format) + "): " + why;
    return false;
  }
  return true;
}

std::optional<Image> ImageArgument(const ImageRequest& request) {
  const std::string& path = request.path;
  const std::string command = request.command;
  if (path.empty()) {
    Complain(command + " --in '': an empty path", kExitUsage);
    return std::nullopt;
  }
  const ImageFormat format = ResolveFormat(path, request.format);
  std::uint32_t address = 0;
  if (HoldsAddresses(format)) {
    if (!request.address.empty()) {
      Complain(command + ": " + path + " holds its own addresses (" + FormatName(format) +
                   "); give no ADDRESS (--offset moves them)",
               kExitUsage);
      return std::nullopt;
    }
  } else {
    if (!request.offset.empty()) {
      Complain(command +
                   ": --offset moves the addresses of an ihex or srec image; a raw image "
                   "is placed at its ADDRESS",
               kExitUsage);
      return std::nullopt;
    }
    if (request.address.empty()) {
      Complain(command + " --in " + path +
                   " needs the ADDRESS of its first word: a raw image holds no addresses",
               kExitUsage);
      return std::nullopt;
    }
    const auto parsed = AddressArgument(request.address);
    if (!parsed) return std::nullopt;
    address = *parsed;
  }
  // Up or down: an image linked at a high base moves down to the chip.
  std::optional<std::int64_t> offset;
  if (!request.offset.empty()) {
    const bool down = request.offset[0] == '-';
    const auto size =
        ParseNumber(request.offset.substr(down || request.offset[0] == '+' ? 1 : 0), 0xFFFFFFFFu);
    if (!size) {
      Complain("--offset " + request.offset +
                   ": expected a word count, negative to move the image down (-0x8000)",
               kExitUsage);
      return std::nullopt;
    }
    offset = down ? -static_cast<std::int64_t>(*size) : static_cast<std::int64_t>(*size);
  }
  std::optional<std::uint16_t> fill;
  if (!request.fill.empty()) {
    fill = ParseWord(request.fill);
    if (!fill) {
      Complain("--fill " + request.fill + ": expected a word (0 to 0xFFFF)", kExitUsage);
      return std::nullopt;
    }
  }
  Image image;
  std::string error;
  if (!LoadImage(path, request.format, address, image, error, offset.value_or(0))) {
    Complain(error, kExitUsage);
    return std::nullopt;
  }
  if (fill && image.segments.size() > 1) {
    Segment whole{image.segments.front().address, {}};
    for (const auto& segment : image.segments) {
      whole.words.resize(segment.address - whole.address, *fill);
      whole.words.insert(whole.words.end(), segment.words.begin(), segment.words.end());
    }
    image.segments = {std::move(whole)};
  }
  return image;
}

std::string RangeText(std::uint32_t address, std::size_t count) {
  // A count of 0 is shown like 1, which keeps the subtraction below from naming the word before
  // `address`.
  if (count <= 1) return Hex4(address);
  return Hex4(address) + " to " + Hex4(address + static_cast<std::uint32_t>(count) - 1);
}

}  // namespace spitool
