// The Tovik adapter's firmware as a pure function: the adapter's state and one
// driver request in, the reply bytes out. Nothing here knows about sockets,
// threads, files or clocks, so that the same model runs behind the POSIX
// socket server (emulator.cpp) and inside an emulated Windows kernel driver.
//
// Freestanding on purpose: no exceptions, no standard containers, no
// allocation. The caller owns one FirmwareState per adapter (about 2.2 MB:
// 17 chips of 65536 words) and allocates it once.
//
// A request is the driver's input buffer: the 4-byte header (send length and
// reply length, little-endian) followed by exactly send-length bytes, the
// first of which is the zero byte, then the opcode. The reply is written from
// reply byte 0 on (what lands at packet byte 5), at most the header's reply
// length and at most the caller's capacity.
//
// Answers (every word big-endian; "code" is reply bytes 0-1):
//   0x0100/0x0200/0x0F00 first: a batch of sub-commands separated by two
//            filler bytes; one record per read: status 0x0100 (0x0101 when
//            the read covers the fail-read address, with zero words),
//            address, count, the words. Writes and command bits answer
//            nothing. Addresses wrap at 16 bits.
//   0x0300   set delay (send length 5)        code only
//   0x0400   XAP state (3, reply 4)           code (0x0500 with bad echo), 0 running / 1 stopped
//   0x0500   get delay (3, reply 4)           code, delay
//   0x0600   DFU (3)                          code only; the adapter leaves (StepResult::leave)
//   0x0700   adapter id (3, reply 6)          code, id high word, id low word
//   0x0800   firmware version (3, reply 4)    code, version
//   0x0900   mode (5): 0 SPI, 1 JTAG          code only
//   0x0E00   SPIMUL device 0-16 (5)           code only
//   0x4000   HVCMD init (7): two values       code only
//   0x4100   HVCMD (2n+5, reply 2n+4)         code, n, then each word complemented
//            (answer word = ~request word), so that an answer is never the
//            request left in place; 0x4101 before HVCMD init.
// Anything else (unknown opcode, send length that does not match the
// command, sub-command running past the send length, reply length smaller
// than the answer needs, parameter out of range) is answered with the
// failure code: the opcode with low byte 1, and changes no state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tovik::emu {

inline constexpr std::size_t kChipCount = 17;     // SPIMUL devices 0-16
inline constexpr std::size_t kChipWords = 65536;  // 16-bit address space

struct Chip {
  std::uint16_t memory[kChipWords];
  bool xap_stopped;
};

// Faults a test can switch on; they change answers, never the state.
struct FirmwareFaults {
  bool fail_read;  // reads covering fail_read_address answer 0x0101
  std::uint16_t fail_read_address;
  bool bad_echo;  // the XAP state query answers with a wrong code
};

struct FirmwareState {
  std::uint32_t id;
  std::uint16_t firmware;  // high byte major, low byte minor
  std::uint16_t delay;
  std::uint16_t mode;    // 0 SPI, 1 JTAG
  std::uint16_t spimul;  // selected chip, 0-16
  std::uint16_t read_bits;
  std::uint16_t write_bits;
  bool hvcmd_ready;
  std::uint16_t hvcmd_values[2];
  bool in_dfu;  // set by DFU until the adapter is plugged in again
  FirmwareFaults faults;
  std::uint64_t exchanges;  // requests answered
  std::uint64_t failures;   // answers carrying a failure code (or a failed read record)
  Chip chips[kChipCount];
};

// Power-on state: all memory 0, every XAP running, no faults, counters 0.
void FirmwareReset(FirmwareState& state, std::uint32_t id, std::uint16_t firmware);

// A re-plug after DFU: the adapter comes back in normal mode. Memory, settings
// and counters are kept (the emulated chips are not power-cycled).
void FirmwareReplug(FirmwareState& state);

struct StepResult {
  std::size_t reply_size;  // bytes written into the reply
  bool failed;             // the answer carries a failure code
  bool leave;              // the adapter leaves the bus once this reply is out (DFU)
};

StepResult FirmwareStep(FirmwareState& state, const std::uint8_t* input, std::size_t input_size,
                        std::uint8_t* reply, std::size_t reply_capacity);

}  // namespace tovik::emu
