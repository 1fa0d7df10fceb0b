// The C++ layer compiled as C++17 with strict warnings: every member is
// instantiated, so a construct newer than C++17 or a warning fails the build.
#include <lodera/lodera.hpp>

namespace {

[[maybe_unused]] void UseEverything() {
  lodera::Stream stream(0);
  std::uint16_t words[4] = {};
  stream.read(0, words, 4);
  stream.write(0, stream.read(0, 4));
  stream.write(0, words, 4);
  stream.set(stream.get("SPIPORT"), "0");
  stream.select(1);
  stream.set_delay(stream.delay());
  stream.set_clock(stream.clock());
  (void)stream.device_id();
  (void)stream.xap_stopped();
  stream.hvcmd_init(1, 2);
  (void)stream.hvcmd({1, 2}, true);
  stream.command("SPISLOWER");
  stream.on_debug([](const char*) {});
  stream.batch().set("SPIPORT", "0").read(0, words, 4).write(4, {1, 2}).run();
  lodera::Batch batch = stream.batch();
  batch.read(0xFFFF, words, 2, lodera::Wrap::allow).write(0, {1}).set("SPIMUL", "1");
  (void)batch.size();
  batch.run();
  batch.clear();
  (void)stream.read(0xFFFF, 2, lodera::Wrap::allow);
  stream.write(0xFFFF, {1, 2}, lodera::Wrap::allow);
  lodera::Stream other = std::move(stream);
  other = lodera::Stream();
  (void)other.is_open();
  lodera::Stream adopted = lodera::Stream::adopt(other.release());
  adopted.close();
  (void)lodera::ports();
  (void)lodera::count_streams();
  (void)lodera::get_version();
  (void)lodera::variables();
  const lodera::Error error = lodera::Error::FromLast("x");
  (void)(error.code() == SPIFNS_ERR_NOT_FOUND);
  (void)lodera::category().name();
  (void)error.value();
  (void)error.message();
  (void)error.name();
}

}  // namespace
