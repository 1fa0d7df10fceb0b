// A host that loads liblodera.so as any host does, with OSTRANE_TRACE set by
// the test, and makes traced calls from two threads; "done" on standard
// output once they are all made, so the test knows the host kept running.
//
//   trace_loader ROUNDS [HOLD_MS]   HOLD_MS: stays that long before it ends
#include <lodera/spifns.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  auto work = [rounds] {
    for (int i = 0; i < rounds; ++i) {
      spifns_stream_getvar(32, "SPIPORT");  // 262, traced with its result
      spifns_get_last_error(nullptr, nullptr);
      spifns_clear_last_error();
    }
  };
  std::thread other(work);
  work();
  other.join();
  if (argc > 2) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
  std::printf("done\n");
  std::fflush(stdout);
  return 0;
}
