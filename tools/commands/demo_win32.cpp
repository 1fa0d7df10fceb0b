// demo on Windows: the tour runs on the emulated adapter inside spitool,
// which exists only on POSIX systems. The help does not list it; the command
// stays, so that a script written for POSIX is told why it cannot run.
#include <memory>
#include <string>

#include "cli.h"
#include "output.h"

namespace spitool {

void AddDemoCommand(CommandTable& table) {
  auto dir = std::make_shared<std::string>();
  auto* demo = table.Add("demo", "A short tour on the emulated adapter (spitool --emulate demo)",
                         [](Context&) {
                           return Complain(
                               "demo runs only on the emulated adapter, which spitool has on "
                               "POSIX systems only, not on Windows",
                               kExitUsage);
                         });
  demo->add_option("--dir", *dir, "Keep the tour's files in DIR")->type_name("DIR");
  demo->group("");
}

}  // namespace spitool
