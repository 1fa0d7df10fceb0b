// Lists the adapters that are plugged in, with each one's id and firmware
// version. Usage: list_ports
#include <lodera/lodera.hpp>

#include <cstdio>

int main() {
  try {
    const std::vector<lodera::Port> ports = lodera::ports();
    if (ports.empty()) std::printf("no adapter found\n");
    for (const lodera::Port& port : ports) {
      lodera::Stream stream(port.number);
      std::printf("port %d: %s, firmware %s\n", port.number, stream.device_id().c_str(),
                  stream.get("TOVIKVERSION").c_str());
    }
  } catch (const lodera::Error& error) {
    std::fprintf(stderr, "list_ports: %s: %s\n", error.name(), error.what());
    return 1;
  }
  return 0;
}
