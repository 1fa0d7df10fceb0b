// spitool: reads, writes and controls the memory and processor of a Halvane
// chip through a Tovik adapter, from the command line. Run `spitool --help`.
#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "interrupt.h"
#include "output.h"
#include "session.h"

int main(int argc, char** argv) {
  using namespace spitool;
  CommandLine command(false);
  std::string error;
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (const auto status = command.Parse(words, error)) {
    if (*status != 0) Message(error);
    return *status;
  }
  const Options& options = command.options();
  SessionOptions session_options;
  session_options.emulate = options.emulate;
  session_options.emulate_spec = options.emulate_spec;
  session_options.trace = options.trace;
  session_options.quiet = options.quiet;
  if (options.emulate && !CompleteEmulatedAdapter(session_options.emulate_spec, error)) {
    return Complain("--emulate=" + session_options.emulate_spec + ": " + error, kExitUsage);
  }

  InstallInterruptHandler();
  int status;
  {
    Session session(session_options);
    Context context{session};
    status = command.Run(context);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      if (status == 0) {
        Message("cannot write to standard output");
        status = kExitFailure;
      }
    }
  }
  // The first Ctrl-C lets the command stop in order; it still ends the run
  // as an interrupt does.
  if (Interrupted()) status = kExitInterrupted;
  return status;
}
