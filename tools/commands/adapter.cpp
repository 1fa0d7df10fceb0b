// The adapter and its processor: ports, info, xap, dfu, slower.
#include <cstdio>
#include <string>

#include "cli.h"
#include "numbers.h"
#include "output.h"

namespace spitool {
namespace {

// The adapter id in the library's port name "USB SPI (1000)".
std::string AdapterIdJson(const std::string& name) {
  const auto open = name.rfind('('), close = name.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open + 2) return "null";
  const auto id = ParseNumber(name.substr(open + 1, close - open - 1), 0xFFFFFFFFu);
  return id ? std::to_string(*id) : "null";
}

int Ports(Context& context) {
  Session& session = context.session;
  if (!session.Open()) return kExitFailure;
  const auto ports = session.Ports();
  if (context.json) {
    std::string json = "{\"ports\":[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
      json += std::string(i == 0 ? "" : ",") + "{\"port\":" + std::to_string(ports[i].number) +
              ",\"name\":" + JsonString(ports[i].name) +
              ",\"adapter_id\":" + AdapterIdJson(ports[i].name) + "}";
    }
    std::printf("%s]}\n", json.c_str());
  }
  if (ports.empty()) {
    Message("no adapter found");
    session.NoAdapterHint();
    return kExitFailure;
  }
  if (!context.json) {
    for (const auto& port : ports) std::printf("%-4d %s\n", port.number, port.name.c_str());
  }
  return 0;
}

const char* StateName(spifns_xap_state state) {
  switch (state) {
    case SPIFNS_XAP_RUNNING:
      return "running";
    case SPIFNS_XAP_STOPPED:
      return "stopped";
    case SPIFNS_XAP_FAILED:
      break;
  }
  return "failed";
}

int ShowInfo(Context& context) {
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  std::string port, version, delay, clock, maxclock, mul;
  if (!session.GetVar("SPIPORT", port) || !session.GetVar("TOVIKVERSION", version) ||
      !session.GetVar("SPI_DELAY", delay) || !session.GetVar("SPICLOCK", clock) ||
      !session.GetVar("SPIMAXCLOCK", maxclock) || !session.GetVar("SPIMUL", mul)) {
    return kExitFailure;
  }
  char id[64] = {};
  if (spifns_stream_get_device_id(session.stream(), id, sizeof id) != 0) {
    return session.Fail("cannot read the device id");
  }
  std::string port_name;
  for (const auto& p : session.Ports()) {
    if (std::to_string(p.number) == port) port_name = p.name;
  }
  const auto firmware = ParseNumber("0x" + version, 0xFFFF).value_or(0);
  const spifns_xap_state state = spifns_stream_halvane_xap_stopped(session.stream());
  if (context.json) {
    std::printf(
        "{\"port\":%s,\"port_name\":%s,\"device_id\":%s,\"firmware\":%u,"
        "\"firmware_version\":\"%u.%u\",\"delay\":%s,\"clock_khz\":%s,\"max_clock_khz\":%s,"
        "\"device\":%s,\"processor\":\"%s\"}\n",
        port.c_str(), JsonString(port_name).c_str(), JsonString(id).c_str(), firmware,
        firmware >> 8, firmware & 0xFF, delay.c_str(), JsonNumber(std::stod(clock)).c_str(),
        JsonNumber(std::stod(maxclock)).c_str(), mul.c_str(), StateName(state));
  } else {
    std::printf("port:        %s%s\n", port.c_str(),
                port_name.empty() ? "" : (" (" + port_name + ")").c_str());
    std::printf("device id:   %s\n", id);
    std::printf("firmware:    %s (%u.%u)\n", Hex4(firmware).c_str(), firmware >> 8,
                firmware & 0xFF);
    std::printf("delay:       %s\n", delay.c_str());
    std::printf("clock:       %s kHz (limit %s kHz)\n", clock.c_str(), maxclock.c_str());
    std::printf("device:      %s (SPIMUL)\n", mul.c_str());
    std::printf("processor:   %s\n", StateName(state));
  }
  if (state == SPIFNS_XAP_FAILED) {
    std::fflush(stdout);
    return session.Fail("cannot read the processor state");
  }
  return 0;
}

int Xap(Context& context) {
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  const spifns_xap_state state = spifns_stream_halvane_xap_stopped(session.stream());
  if (context.json) {
    std::printf("{\"processor\":\"%s\"}\n", StateName(state));
  } else {
    std::printf("%s\n", StateName(state));
  }
  if (state != SPIFNS_XAP_FAILED) return 0;
  std::fflush(stdout);
  return session.Fail("xap");
}

// The adapter commands return no result of their own; a failure shows only
// as a new last error.
bool AdapterCommand(Session& session, const char* command) {
  spifns_clear_last_error();
  spifns_stream_command(session.stream(), command);
  return spifns_get_last_error32(nullptr, nullptr) == 0;
}

int Dfu(Context& context) {
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  if (!AdapterCommand(session, "DFU")) return session.Fail("dfu");
  Info(context.quiet, "the adapter is switching to firmware-upgrade mode; it leaves the port list");
  return 0;
}

int Slower(Context& context) {
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  std::string before_delay, before_clock, after_delay, after_clock;
  if (!session.GetVar("SPI_DELAY", before_delay) || !session.GetVar("SPICLOCK", before_clock)) {
    return kExitFailure;
  }
  if (!AdapterCommand(session, "SPISLOWER")) return session.Fail("slower");
  if (!session.GetVar("SPI_DELAY", after_delay) || !session.GetVar("SPICLOCK", after_clock)) {
    return kExitFailure;
  }
  if (before_delay == after_delay) {
    std::printf("delay %s: the clock is already at its slowest setting; nothing changed\n",
                before_delay.c_str());
    return 0;
  }
  std::printf("delay %s -> %s, clock %s -> %s kHz\n", before_delay.c_str(), after_delay.c_str(),
              before_clock.c_str(), after_clock.c_str());
  return 0;
}

}  // namespace

void AddAdapterCommands(CommandTable& table) {
  table.Add("ports", "List the adapters, by port number", Ports);
  table.Add("info", "Show firmware version, device id, delay and clock, and processor state",
            ShowInfo);
  table.Add("xap", "Print the XAP processor state: running or stopped", Xap);
  table.Add("dfu", "Switch the adapter into firmware-upgrade mode", Dfu);
  table.Add("slower", "Slow the SPI clock down by about a quarter", Slower);
}

}  // namespace spitool
