// Reading a capture file (LODERA_CAPTURE, src/device/capture_format.h) and
// decoding its packets: shared by spitool's `capture` commands and
// tovik-emu's --replay, so that both see one decoding. Portable C++ only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "device/capture_format.h"  // ResultName, the layout

namespace lodera::capture {

struct Record {
  bool reply = false;
  std::uint8_t result = 0;  // capture_format.h's Result
  std::uint8_t flags = 0;
  std::uint32_t number = 0;
  std::uint32_t pid = 0;
  std::uint32_t tid = 0;
  std::int32_t port = -1;
  std::uint32_t system_error = 0;
  std::uint64_t time_ns = 0;  // since 1970
  std::string device_path;
  std::vector<std::uint8_t> data;  // request: driver input; reply: the bytes returned
};

// One exchange: its request and, when the file has it, its reply.
struct Exchange {
  Record request;
  bool has_reply = false;
  Record reply;
  std::uint64_t duration_ns() const {
    return has_reply && reply.time_ns > request.time_ns ? reply.time_ns - request.time_ns : 0;
  }
};

// Reads the records of every section of the file, in file order; blocks of
// other link types are skipped. False with `error` when the file cannot be
// read, is not pcapng, or breaks off (the records before the break are kept).
bool ReadCaptureFile(const std::string& path, std::vector<Record>& records, std::string& error);
// The same for the file's bytes in memory.
bool ParseCapture(const std::uint8_t* bytes, std::size_t size, std::vector<Record>& records,
                  std::string& error);

// The exchanges in the order of their requests, each reply paired with the
// request of the same process and number.
std::vector<Exchange> PairExchanges(const std::vector<Record>& records);

// One piece of an exchange: a sub-command of a batch, or the one command.
struct Piece {
  std::string summary;  // "Read memory 0x4000, 16 words", as the dissector names it
  std::string kind;     // read, write, set-bits, hvcmd, hvcmd-init, xap-state, ...
  std::vector<std::pair<std::string, std::int64_t>> fields;  // address, count, bits, ...
  std::vector<std::uint16_t> sent;                           // words sent (write, HVCMD)
  bool answered = false;                                     // a reply belongs to it
  std::string answer;  // "ok", "failed (status 0x0101)", "0x0200", ... when answered
  bool failed = false;
  std::vector<std::uint16_t> received;  // words the reply carries (read, HVCMD)
};

// The pieces of the exchange's request with what the reply says of each.
std::vector<Piece> DecodeExchange(const Exchange& exchange);

// The words a piece moved: read words received, write words sent, both of
// an HVCMD.
std::uint64_t WordsMoved(const Piece& piece);

// "0x%04X"
std::string Hex4(std::uint32_t value);

}  // namespace lodera::capture
