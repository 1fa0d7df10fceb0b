// One pthread_atfork registration runs every handler of the module in the
// order of their ranks (lock_table.h), so that the order does not depend on
// when each was registered (the platform registers its own lazily, on first
// use).
#include "platform/fork.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace lodera::platform {
namespace {

struct Handlers {
  int rank;
  ForkHandler prepare;
  ForkHandler parent;
  ForkHandler child;
};

// A fixed table: the module registers a handful, and the fork's steps must
// not allocate.
constexpr int kMaxHandlers = 32;

constinit Handlers g_list[kMaxHandlers] = {};
constinit std::atomic<int> g_count{0};  // entries below it are complete (release order)
constinit std::mutex g_registering;     // never taken by a fork's steps
// The order the prepare step ran the handlers in, for the parent and child
// steps to undo exactly that in reverse, even when a handler is registered
// during the fork. Forks of one process run their handlers one at a time.
constinit int g_order[kMaxHandlers] = {};
constinit int g_run = 0;

void Prepare() {
  g_run = g_count.load(std::memory_order_acquire);
  // By rank, lowest first; of one rank the latest registered first, as
  // pthread_atfork runs prepare steps. An insertion sort: no allocation.
  for (int i = 0; i < g_run; ++i) {
    int at = i;
    while (at > 0 && g_list[g_order[at - 1]].rank >= g_list[i].rank) {
      g_order[at] = g_order[at - 1];
      --at;
    }
    g_order[at] = i;
  }
  for (int i = 0; i < g_run; ++i) {
    if (g_list[g_order[i]].prepare != nullptr) g_list[g_order[i]].prepare();
  }
}

void After(bool child) {
  for (int i = g_run - 1; i >= 0; --i) {
    const Handlers& handlers = g_list[g_order[i]];
    const ForkHandler handler = child ? handlers.child : handlers.parent;
    if (handler != nullptr) handler();
  }
}

void Parent() {
  After(false);
}

void Child() {
  After(true);
}

}  // namespace

bool AtFork(LockRank rank, ForkHandler prepare, ForkHandler parent, ForkHandler child) {
  std::lock_guard<std::mutex> hold(g_registering);
  static bool installed = false;
  if (!installed) installed = ::pthread_atfork(&Prepare, &Parent, &Child) == 0;
  if (!installed) return false;
  const int count = g_count.load(std::memory_order_relaxed);
  if (count >= kMaxHandlers) return false;
  g_list[count] = Handlers{static_cast<int>(rank), prepare, parent, child};
  g_count.store(count + 1, std::memory_order_release);
  return true;
}

}  // namespace lodera::platform
