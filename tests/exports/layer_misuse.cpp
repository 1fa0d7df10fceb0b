// Uses of the C++ layer that must not compile, each chosen by
// LODERA_MISUSE; without it the same code used rightly, which must.
#include <lodera/lodera.hpp>

[[maybe_unused]] void Misuse(lodera::Stream& stream) {
#if defined(LODERA_MISUSE)
  // A batch built on a temporary and never run: nothing would be sent.
  stream.batch().write(0x100, {1, 2, 3});
#else
  stream.batch().write(0x100, {1, 2, 3}).run();
  lodera::Batch batch = stream.batch();
  batch.write(0x100, {1, 2, 3});  // a named batch: its builders may be ignored
  batch.run();
#endif
}
