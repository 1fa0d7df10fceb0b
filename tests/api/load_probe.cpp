// A host program of liblodera.so: opens a stream with a debug callback, reads
// one variable (a device-layer operation) and prints every debug text it got,
// one per line as "text: ...", then runs a sequence on the closed stream
// (a failing export) and prints "done".
#include <lodera/spifns.h>

#include <cstdio>

namespace {

int SPIFNS_CALL Print(const char* text, void* /*user*/) {
  std::printf("text: %s\n", text);
  return 0;
}

}  // namespace

int main() {
  int stream = -1;
  if (spifns_stream_init(&stream) != 0) {
    std::printf("stream_init failed\n");
    return 1;
  }
  spifns_stream_set_debug_callback(stream, &Print, nullptr);
  const char* clock = spifns_stream_getvar(stream, "SPICLOCK");
  std::printf("SPICLOCK: %s\n", clock != nullptr ? clock : "(null)");
  spifns_stream_close(stream);
  int failed = spifns_stream_sequence(stream, nullptr, 0);  // the stream is closed now
  std::printf("sequence on a closed stream: %d\n", failed);
  std::printf("done\n");
  return 0;
}
