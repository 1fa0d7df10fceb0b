/*
 * Reports how far a transfer has come, as a bar redrawn in place, as occasional plain lines, or
 * not at all. Each update passes the words done so far; the drawing code takes the average rate
 * since construction and estimates the time left from it. A redraw is skipped when the last one is
 * too recent, so callers may update as often as they like. Whether a bar line is still open is
 * shared state: other output on the terminal must first end or erase that line.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace spitool {

ProgressStyle ChooseProgressStyle(std::FILE* stream, bool quiet) {
  if (quiet) return ProgressStyle::Quiet;
  return isatty(fileno(stream)) ? ProgressStyle::Bar : ProgressStyle::Lines;
}

// The last drawing time begins at the start time, so a transfer that is over within the first
// interval shows no intermediate progress.
Progress::Progress(std::string label, std::uint32_t total_words, ProgressStyle style,
                   std::FILE* out, int columns)
    : label_(std::move(label)),
      total_(total_words),
      style_(style),
      out_(out),
      columns_(columns > 0 ? columns : 80),
      start_(Clock::now()),
      last_draw_(start_) {}

Progress::~Progress() {
  Abandon();
}

double Progress::Elapsed() const {
  return std::chrono::duration<double>(Clock::now() - start_).count();
}

std::string Progress::FormatRate(double words_per_second) {
  char text[32];
  if (words_per_second >= 1e6) {
    std::snprintf(text, sizeof text, "%.2fM words/s", words_per_second / 1e6);
  } else if (words_per_second >= 1e3) {
    std::snprintf(text, sizeof text, "%.1fk words/s", words_per_second / 1e3);
  } else {
    std::snprintf(text, sizeof text, "%.0f words/s", words_per_second);
  }
  return text;
}

std::string Progress::FormatDuration(double seconds) {
  // The negated test also catches NaN, which fails every comparison. The cap prints as 5999:59, as
  // minutes are not split into hours.
  if (!(seconds >= 0) || seconds > 359999) seconds = 359999;
  const long total = std::lround(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  return text;
}

std::string Progress::BarText(const std::string& label, std::uint32_t done, std::uint32_t total,
                              double rate, double left, int columns) {
  const double fraction = total == 0 ? 1.0 : static_cast<double>(done) / total;
  char percent[16], counts[48];
  // The cast truncates, so 100% appears only once every word is done.
  std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(fraction * 100));
  std::snprintf(counts, sizeof counts, "  %u/%u words", done, total);
  const std::string tail = "  " + FormatRate(rate) + "  " + FormatDuration(left) + " left";
  // The last column stays free: a terminal that wraps there would start a
  // new line at every redraw.
  const std::size_t room = static_cast<std::size_t>(std::max(columns - 1, 1));
  constexpr std::size_t kWidest = 30, kNarrowest = 10;
  // Narrower first the bar, then without the word counts, then the rate.
  for (const bool with_counts : {true, false}) {
    for (const bool with_tail : {true, false}) {
      if (!with_tail && with_counts) continue;
      // The 3 + 1 are the brackets and the two spaces around them. For "dump" at 32768/65536,
      // 80.9k words/s and 0:00 left, fixed is 4 + 4 + 4 + 19 + 26 = 57; 80 columns leave 79 - 57 =
      // 22 for the bar, 11 of them filled. At 60 columns the counts go, and the bar gets 59 - 38 =
      // 21.
      const std::size_t fixed = label.size() + 3 + 1 + std::strlen(percent) +
                                (with_counts ? std::strlen(counts) : 0) +
                                (with_tail ? tail.size() : 0);
      if (fixed + kNarrowest > room) continue;
      const std::size_t width = std::min(kWidest, room - fixed);
      // The clamp keeps filled within width, as the unsigned subtraction below would otherwise
      // wrap.
      const auto filled = static_cast<std::size_t>(std::clamp(
          static_cast<int>(fraction * static_cast<double>(width)), 0, static_cast<int>(width)));
      std::string bar(filled, '#');
      bar.append(width - filled, '.');
      return label + " [" + bar + "] " + percent + (with_counts ? counts : "") +
             (with_tail ? tail : "");
    }
  }
  return (label + " " + percent).substr(0, room);
}

void Progress::DrawBar(std::uint32_t done, bool force) {
  const auto now = Clock::now();
  if (!force && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  const double elapsed = Elapsed();
  const double rate = elapsed > 0 ? done / elapsed : 0.0;
  const double left = rate > 0 ? (total_ - done) / rate : 0.0;
  // The escape sequence erases what a longer previous text left to the right.
  std::fprintf(out_, "\r%s\x1b[K", BarText(label_, done, total_, rate, left, columns_).c_str());
  std::fflush(out_);
  bar_open_ = true;
}

void Progress::Clear() {
  if (!bar_open_) return;
  std::fputs("\r\x1b[K", out_);
  std::fflush(out_);
  bar_open_ = false;
  // Drawn again at the next update.
  last_draw_ = start_;
}

void Progress::Update(std::uint32_t done_words) {
  switch (style_) {
    case ProgressStyle::Quiet:
      return;
    case ProgressStyle::Bar:
      DrawBar(done_words, false);
      return;
    case ProgressStyle::Lines: {
      const auto now = Clock::now();
      // The last update is left to the summary. This test also returns when the total is 0, which
      // keeps the division and the subtraction below sound.
      if (now - last_draw_ < std::chrono::seconds(1) || done_words >= total_) return;
      last_draw_ = now;
      const double elapsed = Elapsed();
      const double rate = elapsed > 0 ? done_words / elapsed : 0.0;
      const double left = rate > 0 ? (total_ - done_words) / rate : 0.0;
      std::fprintf(out_, "spitool: %s: %u of %u words (%d%%), %s, %s left\n", label_.c_str(),
                   done_words, total_, static_cast<int>(100.0 * done_words / total_),
                   FormatRate(rate).c_str(), FormatDuration(left).c_str());
      std::fflush(out_);
      return;
    }
  }
}

void Progress::Finish(const std::string& extra) {
  if (finished_ || style_ == ProgressStyle::Quiet) {
    finished_ = true;
    return;
  }
  // Forced, as the interval may have swallowed the last update and left the bar short of 100%.
  if (style_ == ProgressStyle::Bar) DrawBar(total_, true);
  Abandon();
  finished_ = true;
  const double elapsed = Elapsed();
  const double rate = elapsed > 0 ? total_ / elapsed : 0.0;
  std::fprintf(out_, "spitool: %s: %u words in %.2f s, %s%s\n", label_.c_str(), total_, elapsed,
               FormatRate(rate).c_str(), extra.c_str());
  std::fflush(out_);
}

// Harmless to repeat, and not final: a later update opens a new bar below, as after a retry
// message.
void Progress::Abandon() {
  if (bar_open_) {
    std::fputc('\n', out_);
    std::fflush(out_);
    bar_open_ = false;
  }
}

}  // namespace spitool
