#include "packing.h"

#include <algorithm>

namespace spitool {
namespace {

// A packet's bytes each way; its send side begins with one byte of its own.
constexpr std::uint32_t kBudget = 1016;
constexpr std::uint32_t kPacketHead = 1;
constexpr std::uint32_t kPieceHead = 6;  // a sub-command, and a read record's head
constexpr std::uint32_t kFiller = 2;     // between two sub-commands

}  // namespace

TransferPlan PlanTransfer(const std::vector<RunSpan>& runs, bool write,
                          std::uint32_t packets_per_call, bool command_bits_first) {
  TransferPlan plan;
  PlannedCall call;
  std::uint32_t send = kPacketHead, reply = 0;
  bool empty = true;
  auto close_packet = [&] {
    if (empty) return;
    ++plan.packets;
    ++call.packets;
    send = kPacketHead;
    reply = 0;
    empty = true;
    if (call.packets == packets_per_call) {
      plan.calls.push_back(std::move(call));
      call = PlannedCall{};
    }
  };
  bool bits_pending = command_bits_first;
  for (std::size_t r = 0; r < runs.size(); ++r) {
    for (std::uint32_t into = 0; into < runs[r].count;) {
      if (bits_pending) {
        send += kPieceHead;
        empty = false;
        bits_pending = false;
      }
      const std::uint32_t filler = empty ? 0 : kFiller;
      std::uint32_t room = 0;
      if (send + filler + kPieceHead <= kBudget) {
        if (write) {
          room = std::min(kWritePieceWords, (kBudget - send - filler - kPieceHead) / 2);
        } else if (reply + kPieceHead <= kBudget) {
          room = std::min(kReadPieceWords, (kBudget - reply - kPieceHead) / 2);
        }
      }
      if (room == 0) {
        close_packet();
        continue;
      }
      const std::uint32_t n = std::min(room, runs[r].count - into);
      // The library cuts an action into whole pieces from its start: an
      // action of whole pieces takes the next part of its run as the same
      // pieces, so the two are one action.
      const std::uint32_t piece = write ? kWritePieceWords : kReadPieceWords;
      PlannedAction* last = call.actions.empty() ? nullptr : &call.actions.back();
      if (last != nullptr && last->run == r && last->into + last->count == into &&
          last->count % piece == 0) {
        last->count += n;
      } else {
        call.actions.push_back({r, into, n});
      }
      call.words += n;
      send += filler + kPieceHead + (write ? 2 * n : 0);
      reply += write ? 0 : kPieceHead + 2 * n;
      empty = false;
      into += n;
    }
  }
  close_packet();
  if (!call.actions.empty()) plan.calls.push_back(std::move(call));
  return plan;
}

}  // namespace spitool
