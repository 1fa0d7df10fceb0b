// The adapter and its processor: ports, info, xap, dfu, slower.
#include <cstdio>
#include <memory>
#include <string>

#include "cli.h"
#include "numbers.h"
#include "output.h"

namespace spitool {
namespace {

// An adapter whose id is below 32, or repeats another's, is given its port
// number as id by the library; its own id is not known to the host.
constexpr const char* kKnownByPort =
    "known by its port number: its own id is below 32 or another adapter's too";

int Ports(Context& context) {
  Session& session = context.session;
  if (!session.Open()) return kExitFailure;
  const auto ports = session.Ports();
  // An adapter that did not answer its id request is listed, by the
  // library, under its port number; the error it left says why.
  std::string why = "it did not answer";
  if (session.discovery_code() != 0) {
    why = "error " + std::to_string(session.discovery_code()) + ": " + session.discovery_message();
  }
  // A lock that cannot be had (its place refused, or its holder keeping it)
  // stopped discovery before the adapter was asked.
  const FailureCause cause =
      session.discovery_code() != 0
          ? ClassifyFailure(session.discovery_code(), session.discovery_message())
          : FailureCause::kTimedOut;
  const bool unasked = cause == FailureCause::kLockUnavailable;
  std::size_t answering = 0;
  for (const auto& port : ports) answering += port.answering ? 1 : 0;
  if (context.json) {
    std::string json = "{\"ports\":[";
    for (std::size_t i = 0; i < ports.size(); ++i) {
      const Port& port = ports[i];
      json += std::string(i == 0 ? "" : ",") + "{\"port\":" + std::to_string(port.number) +
              ",\"name\":" + JsonString(port.name) +
              ",\"adapter_id\":" + (port.known_by_port ? "null" : std::to_string(port.id)) +
              ",\"known_by_port\":" + (port.known_by_port ? "true" : "false") +
              ",\"answering\":" + (port.answering ? "true" : "false");
      if (!port.answering) {
        json += ",\"error\":" +
                JsonFailure({session.discovery_code() != 0
                                 ? std::optional<int>(session.discovery_code())
                                 : std::nullopt,
                             session.discovery_code() != 0 ? session.discovery_message()
                                                           : "no answer to the id request",
                             "discovering the adapters"});
      }
      json += "}";
    }
    json += "]";
    if (answering == 0) {
      json += ",\"error\":" +
              JsonFailure({std::nullopt, ports.empty() ? "no adapter found" : "no adapter answers",
                           "ports"});
    }
    std::printf("%s}\n", json.c_str());
    context.json_printed = true;
  } else {
    for (const auto& port : ports) {
      if (port.answering && port.known_by_port) {
        std::printf("%-4d %s, %s\n", port.number, port.name.c_str(), kKnownByPort);
      } else if (port.answering) {
        std::printf("%-4d %s\n", port.number, port.name.c_str());
      } else {
        std::printf(
            unasked ? "%-4d not asked: its lock cannot be had (%s)\n" : "%-4d not answering (%s)\n",
            port.number, why.c_str());
      }
    }
  }
  if (ports.empty()) {
    Message("no adapter found");
    session.NoAdapterHint();
    return kExitFailure;
  }
  if (answering == 0) {
    switch (cause) {
      case FailureCause::kLockUnavailable:
        return Complain(
            "no adapter answers: the adapter's lock cannot be had, so it was not asked; the "
            "error beside it says why and what to do");
      case FailureCause::kTimedOut:
        return Complain(
            "no adapter answers: each was found but did not answer its id request "
            "within the time-out (a stopped or hung driver does that)");
      default:
        return Complain(
            "no adapter answers: each was found but its id request failed (the error beside "
            "it says how)");
    }
  }
  return 0;
}

// The failed state shares the final return with any value outside the enumeration, so the result
// is never null.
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
  bool known_by_port = false;
  for (const auto& p : session.RawPorts()) {
    if (std::to_string(p.number) == port) {
      port_name = p.name;
      known_by_port = p.known_by_port;
    }
  }
  const std::string mode = session.SettingValue("TOVIKMODE").value_or("SPI");
  const auto firmware = ParseNumber("0x" + version, 0xFFFF).value_or(0);
  const spifns_xap_state state = spifns_stream_halvane_xap_stopped(session.stream());
  if (state == SPIFNS_XAP_FAILED && context.json) {
    return session.Fail("cannot read the processor state");
  }
  if (context.json) {
    context.json_printed = true;
    std::printf(
        "{\"port\":%s,\"port_name\":%s,\"device_id\":%s,\"firmware\":%u,"
        "\"firmware_version\":\"%u.%u\",\"delay\":%s,\"clock_khz\":%s,\"max_clock_khz\":%s,"
        "\"device\":%s,\"mode\":%s,\"known_by_port\":%s,\"processor\":\"%s\"}\n",
        port.c_str(), JsonString(port_name).c_str(), JsonString(id).c_str(), firmware,
        firmware >> 8, firmware & 0xFF, delay.c_str(), JsonNumber(std::stod(clock)).c_str(),
        JsonNumber(std::stod(maxclock)).c_str(), mul.c_str(), JsonString(mode).c_str(),
        known_by_port ? "true" : "false", StateName(state));
  } else {
    std::printf("port:        %s%s\n", port.c_str(),
                port_name.empty() ? "" : (" (" + port_name + ")").c_str());
    std::printf("device id:   %s%s\n", id,
                known_by_port ? (std::string(" (") + kKnownByPort + ")").c_str() : "");
    std::printf("firmware:    %s (%u.%u)\n", Hex4(firmware).c_str(), firmware >> 8,
                firmware & 0xFF);
    std::printf("delay:       %s\n", delay.c_str());
    std::printf("clock:       %s kHz (limit %s kHz)\n", clock.c_str(), maxclock.c_str());
    std::printf("device:      %s (SPIMUL)\n", mul.c_str());
    std::printf("mode:        %s\n", mode.c_str());
    std::printf("processor:   %s\n", StateName(state));
  }
  if (state == SPIFNS_XAP_FAILED) {
    std::fflush(stdout);
    return session.Fail("cannot read the processor state");
  }
  return 0;
}

// xap --exit-status: the state as the exit status, for scripts.
constexpr int kExitStopped = 3;

int Xap(Context& context, bool exit_status) {
  Session& session = context.session;
  // With --json the document names the state, failed, with the reason.
  const auto failed = [&context] {
    if (context.json) {
      const auto failure = TakeFailure().value_or(Failure{std::nullopt, "failed", "xap"});
      std::printf("{\"processor\":\"failed\",\"error\":%s}\n", JsonFailure(failure).c_str());
      context.json_printed = true;
    }
    return kExitFailure;
  };
  if (!session.Select()) return failed();
  const spifns_xap_state state = spifns_stream_halvane_xap_stopped(session.stream());
  if (state == SPIFNS_XAP_FAILED) {
    if (!context.json) std::printf("%s\n", StateName(state));
    std::fflush(stdout);
    // Fail has to come before failed(), which reports what TakeFailure then returns. Its status is
    // not needed, since failed() gives the exit status.
    session.Fail("xap");
    return failed();
  }
  if (context.json) {
    std::printf("{\"processor\":\"%s\"}\n", StateName(state));
    context.json_printed = true;
  } else {
    std::printf("%s\n", StateName(state));
  }
  // Without --exit-status a stopped processor also gives 0, so a script has to read the printed
  // word. With it, 3 stays distinct from the statuses of a failure and of a usage error.
  return exit_status && state == SPIFNS_XAP_STOPPED ? kExitStopped : 0;
}

// The adapter commands return no result of their own; a failure shows only
// as a new last error.
bool AdapterCommand(Session& session, const char* command) {
  // The error is cleared first, since one left by an earlier call would make a successful command
  // look failed.
  spifns_clear_last_error();
  spifns_stream_command(session.stream(), command);
  // The null pointers stand for details that are not wanted; the code alone decides.
  return spifns_get_last_error32(nullptr, nullptr) == 0;
}

int Dfu(Context& context) {
  Session& session = context.session;
  if (!session.Select()) return kExitFailure;
  // Success means that the command left no error, not that the adapter has arrived in the new
  // mode, hence "switching" in the document.
  if (!AdapterCommand(session, "DFU")) return session.Fail("dfu");
  if (context.json) {
    std::printf("{\"dfu\":\"switching\"}\n");
    context.json_printed = true;
  }
  Info(context.quiet, "the adapter is switching to firmware-upgrade mode; it leaves the port list");
  return 0;
}

// The library slows the clock only up to this delay (a quarter more would
// pass the adapter's slowest); the slowest is 65535.
constexpr unsigned kMostDelaySlowed = 413;
constexpr unsigned kSlowestDelay = 65535;

// Reads delay and clock on both sides of the command, because SPISLOWER returns nothing that says
// what it did. The first pair must be read before it is sent.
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
  if (context.json) {
    std::printf(
        "{\"delay_before\":%s,\"delay_after\":%s,\"clock_before_khz\":%s,"
        "\"clock_after_khz\":%s,\"changed\":%s}\n",
        before_delay.c_str(), after_delay.c_str(), before_clock.c_str(), after_clock.c_str(),
        before_delay == after_delay ? "false" : "true");
    context.json_printed = true;
    return 0;
  }
  // An unchanged delay is no failure. The two limits merely choose the explanation and do not stop
  // the command from being sent: 65535 is called the slowest, 500 is above what slower changes,
  // and 413 or less gets the plain sentence.
  if (before_delay == after_delay) {
    // A delay that does not parse counts as 0 and so also gets the plain sentence.
    const auto delay = ParseNumber(before_delay, 0xFFFFFFFFu).value_or(0);
    if (delay >= kSlowestDelay) {
      std::printf("delay %s: the clock is already at its slowest setting; nothing changed\n",
                  before_delay.c_str());
    } else if (delay > kMostDelaySlowed) {
      std::printf(
          "delay %s: slower leaves delays above %u as they are; nothing changed (the slowest "
          "is %u: --delay or set SPI_DELAY=N goes there)\n",
          before_delay.c_str(), kMostDelaySlowed, kSlowestDelay);
    } else {
      std::printf("delay %s: nothing changed\n", before_delay.c_str());
    }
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
  // CLI11 keeps a reference to this flag and writes it during the parse, after this function has
  // returned. The command's function holds the shared pointer, which keeps the flag alive, and
  // reads it when the command runs.
  auto exit_status = std::make_shared<bool>(false);
  auto* xap = table.Add("xap", "Print the XAP processor state: running or stopped",
                        [exit_status](Context& context) { return Xap(context, *exit_status); });
  xap->add_flag("--exit-status", *exit_status,
                "Exit with 3 when the processor is stopped (0 when running, 1 on failure)");
  table.Add("dfu", "Switch the adapter into firmware-upgrade mode", Dfu);
  table.Add("slower", "Slow the SPI clock down by about a quarter", Slower);
}

}  // namespace spitool
