// Fuzzes the reader of capture files (LODERA_CAPTURE), which spitool capture
// and tovik-emu --replay run on files from anyone: any bytes, parsed, paired
// and every exchange decoded. It must never crash or read outside the
// input; what it decodes must hold together.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "capture_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<lodera::capture::Record> records;
  std::string error;
  const bool whole = lodera::capture::ParseCapture(data, size, records, error);
  if (!whole && error.empty()) std::abort();  // a failure always says why
  const std::vector<lodera::capture::Exchange> exchanges = lodera::capture::PairExchanges(records);
  std::size_t replies = 0;
  for (const auto& exchange : exchanges) {
    if (exchange.request.reply) std::abort();
    if (exchange.has_reply) {
      ++replies;
      if (!exchange.reply.reply || exchange.reply.pid != exchange.request.pid ||
          exchange.reply.number != exchange.request.number) {
        std::abort();
      }
    }
    for (const auto& piece : lodera::capture::DecodeExchange(exchange)) {
      if (piece.summary.empty() || (piece.answered && piece.answer.empty())) std::abort();
    }
  }
  if (replies > records.size()) std::abort();
  return 0;
}
