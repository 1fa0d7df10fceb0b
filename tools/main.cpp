// spitool: reads, writes and controls the memory and processor of a Halvane
// chip through a Tovik adapter, from the command line. Run `spitool --help`.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli.h"
#include "files.h"
#include "interrupt.h"
#include "output.h"
#include "session.h"

int main(int argc, char** argv) {
  using namespace spitool;
  // Before anything opens a file (the library's lock files among them).
  const bool stdout_closed = OpenStandardDescriptors();
  CommandLine command(false);
  std::string error;
  const std::vector<std::string> words(argv + 1, argv + argc);
  if (const auto status = command.Parse(words, error)) {
    if (*status != 0) {
      Message(error);
      // --json asks for the failure as a document too, even when the rest of
      // the command line could not be read.
      if (std::find(words.begin(), words.end(), "--json") != words.end()) {
        std::printf("{\"error\":%s}\n", JsonFailure({std::nullopt, error, "command line"}).c_str());
      }
    }
    return *status;
  }
  const Options& options = command.options();
  SessionOptions session_options;
  session_options.emulate = options.emulate;
  session_options.emulate_spec = options.emulate_spec;
  session_options.trace = options.trace;
  session_options.quiet = options.quiet;
  if (options.emulate && !CompleteEmulatedAdapter(session_options.emulate_spec, error)) {
    Complain("--emulate" + (options.emulate_spec.empty() ? "" : "=" + options.emulate_spec) + ": " +
             error);
    if (options.json) std::printf("{\"error\":%s}\n", JsonFailure(*TakeFailure()).c_str());
    return kExitUsage;
  }

  InstallInterruptHandler();
  int status;
  {
    Session session(session_options);
    Context context{session};
    status = command.Run(context);
    if (session.refused()) status = kExitUsage;
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
      if (BrokenPipe(errno)) {
        // The reader went away: the end of the output, as for cat in a pipe.
        if (status == 0) status = kExitBrokenPipe;
      } else if (status == 0 || status == kExitBrokenPipe) {
        Message(stdout_closed
                    ? "standard output is closed; the output was lost"
                    : std::string("cannot write to standard output: ") + std::strerror(errno));
        status = kExitFailure;
      }
    }
  }
  if (status == kExitFailure && stdout_closed) {
    Message("(standard output was closed when spitool started)");
  }
  // The first Ctrl-C lets the command stop in order; it still ends the run
  // as an interrupt does.
  if (Interrupted()) status = kExitInterrupted;
  return status;
}
