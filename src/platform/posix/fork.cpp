// One pthread_atfork registration runs every handler of the module, in two
// tiers, so that the order between them does not depend on when each was
// registered (the platform registers its own lazily, on first use).
#include "platform/fork.h"

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace lodera::platform {
namespace {

struct Handlers {
  ForkHandler prepare;
  ForkHandler parent;
  ForkHandler child;
};

// A fixed table: the module registers a handful, and the fork's steps must
// not allocate.
constexpr int kMaxHandlers = 32;

struct Tier {
  Handlers list[kMaxHandlers] = {};
  std::atomic<int> count{0};  // entries below it are complete (release order)
};

constinit Tier g_outer;
constinit Tier g_inner;
constinit std::mutex g_registering;  // never taken by a fork's steps
// What the prepare step ran, for the parent and child steps to undo exactly
// that even when a handler is registered during the fork. Forks of one
// process run their handlers one at a time.
int g_outer_run = 0;
int g_inner_run = 0;

void RunPrepare(const Tier& tier, int count) {
  for (int i = count - 1; i >= 0; --i) {
    if (tier.list[i].prepare != nullptr) tier.list[i].prepare();
  }
}

void RunAfter(const Tier& tier, int count, bool child) {
  for (int i = 0; i < count; ++i) {
    const ForkHandler handler = child ? tier.list[i].child : tier.list[i].parent;
    if (handler != nullptr) handler();
  }
}

void Prepare() {
  g_outer_run = g_outer.count.load(std::memory_order_acquire);
  g_inner_run = g_inner.count.load(std::memory_order_acquire);
  RunPrepare(g_outer, g_outer_run);
  RunPrepare(g_inner, g_inner_run);
}

void Parent() {
  RunAfter(g_inner, g_inner_run, false);
  RunAfter(g_outer, g_outer_run, false);
}

void Child() {
  RunAfter(g_inner, g_inner_run, true);
  RunAfter(g_outer, g_outer_run, true);
}

bool Register(Tier& tier, ForkHandler prepare, ForkHandler parent, ForkHandler child) {
  std::lock_guard<std::mutex> hold(g_registering);
  static bool installed = false;
  if (!installed) installed = ::pthread_atfork(&Prepare, &Parent, &Child) == 0;
  if (!installed) return false;
  const int count = tier.count.load(std::memory_order_relaxed);
  if (count >= kMaxHandlers) return false;
  tier.list[count] = Handlers{prepare, parent, child};
  tier.count.store(count + 1, std::memory_order_release);
  return true;
}

}  // namespace

bool AtFork(ForkHandler prepare, ForkHandler parent, ForkHandler child) {
  return Register(g_inner, prepare, parent, child);
}

bool AtForkOuter(ForkHandler prepare, ForkHandler parent, ForkHandler child) {
  return Register(g_outer, prepare, parent, child);
}

}  // namespace lodera::platform
