// A host that returns from main while eight threads are inside the library's
// calls, as a host does that never joins its workers. Opens a stream on port
// 0 first; exits 0 unless something crashed on the way out.
#include <lodera/spifns.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace {

// Past the 32 slots of the stream table: never a stream.
constexpr int kNoStream = 40;

std::atomic<int> g_started{0};
int g_stream = -1;

void* Loop(void*) {
  g_started.fetch_add(1);
  for (;;) {
    spifns_clear_last_error();
    // An invalid handle records an error: each round makes and frees the
    // thread's record.
    spifns_stream_getvar(kNoStream, "SPIPORT");
    unsigned value = 0;
    const char* message = nullptr;
    spifns_get_last_error32(&value, &message);
    spifns_stream_getvar(g_stream, "SPICLOCK");
  }
  return nullptr;
}

}  // namespace

int main() {
  if (spifns_stream_init(&g_stream) != 0) {
    std::fprintf(stderr, "exit_with_threads: no stream\n");
    return 2;
  }
  for (int i = 0; i < 8; ++i) {
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, &Loop, nullptr) != 0) return 2;
    ::pthread_detach(thread);
  }
  while (g_started.load() < 8) ::usleep(100);
  ::usleep(2000);
  return 0;
}
