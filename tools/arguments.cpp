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
  const std::uint32_t most = kMemoryWords - address;
  auto value = ParseNumber(text, most);
  if (!value || *value == 0) {
    Complain("invalid count '" + text + "' (1 to " + std::to_string(most) + " words from " +
                 Hex4(address) + ")",
             kExitUsage);
    return std::nullopt;
  }
  return value;
}

std::optional<std::vector<std::uint16_t>> WordArguments(const std::vector<std::string>& texts) {
  std::vector<std::uint16_t> words;
  for (const auto& text : texts) {
    auto word = ParseWord(text);
    if (!word) {
      Complain("invalid word '" + text + "' (0 to 0xFFFF, decimal or 0x-hex)", kExitUsage);
      return std::nullopt;
    }
    words.push_back(*word);
  }
  return words;
}

bool FormatArgument(const std::string& text, std::optional<ImageFormat>& format) {
  format.reset();
  if (text.empty()) return true;
  format = FormatByName(text);
  if (!format) Complain("--format " + text + ": expected raw, raw-be, ihex or srec", kExitUsage);
  return format.has_value();
}

std::optional<Image> ImageArgument(const std::string& path, std::optional<ImageFormat> chosen,
                                   const std::string& address_text, const char* command) {
  const ImageFormat format = ResolveFormat(path, chosen);
  std::uint32_t address = 0;
  if (HoldsAddresses(format)) {
    if (!address_text.empty()) {
      Complain(std::string(command) + ": " + path + " holds its own addresses (" +
                   FormatName(format) + "); give no ADDRESS",
               kExitUsage);
      return std::nullopt;
    }
  } else {
    if (address_text.empty()) {
      Complain(std::string(command) + " --in " + path +
                   " needs the ADDRESS of its first word: a raw image holds no addresses",
               kExitUsage);
      return std::nullopt;
    }
    const auto parsed = AddressArgument(address_text);
    if (!parsed) return std::nullopt;
    address = *parsed;
  }
  Image image;
  std::string error;
  if (!LoadImage(path, format, address, image, error)) {
    Complain(error, kExitUsage);
    return std::nullopt;
  }
  return image;
}

std::string RangeText(std::uint32_t address, std::size_t count) {
  if (count <= 1) return Hex4(address);
  return Hex4(address) + " to " + Hex4(address + static_cast<std::uint32_t>(count) - 1);
}

}  // namespace spitool
