// How a transfer's words are cut into the sequence calls and actions that
// spitool hands the library, so that the adapter's packets are filled across
// the image's runs. The library cuts an action into pieces from its own
// start and packs pieces greedily into packets of at most 1016 bytes each
// way; an action that is sized to the room left in the packet being filled
// tops that packet up instead of leaving it part-empty. The plan is also
// what `write --dry-run` counts: the number of packets is the number of
// exchanges the words take.
#pragma once

#include <cstdint>
#include <vector>

#include "lodera/spifns.h"

namespace spitool {

// Words of one piece: a read of up to 505, a write of up to 504.
constexpr std::uint32_t kReadPieceWords = SPIFNS_READ_PIECE_WORDS;
constexpr std::uint32_t kWritePieceWords = SPIFNS_WRITE_PIECE_WORDS;

// Consecutive words, as (first address, count).
struct RunSpan {
  std::uint32_t address;
  std::uint32_t count;
};

struct PlannedAction {
  std::size_t run;     // index into the runs
  std::uint32_t into;  // first word of the run that it moves
  std::uint32_t count;
};

// One sequence call: its actions fill `packets` packets.
struct PlannedCall {
  std::vector<PlannedAction> actions;
  std::uint32_t words = 0;
  std::uint32_t packets = 0;
};

struct TransferPlan {
  std::vector<PlannedCall> calls;
  std::uint64_t packets = 0;
};

// The plan for `runs`, at most `packets_per_call` packets to a call. With
// `command_bits_first`, the first packet also carries the command-bits piece
// that the library puts in front of the first read or write of a stream
// whose adapter does not yet hold the stream's command bits.
TransferPlan PlanTransfer(const std::vector<RunSpan>& runs, bool write,
                          std::uint32_t packets_per_call, bool command_bits_first);

}  // namespace spitool
