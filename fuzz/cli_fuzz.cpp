// The service's command line on any arguments (the input split at NUL bytes).
// Every outcome is one of: help printed, a usage error printed with the help,
// an unknown command reported with exit status 3, or the `run` action. A
// daemon run that succeeds has its log file, unless the log was given as "-"
// (standard error), and has released the start-up.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli.h"
#include "fuzz_check.h"

namespace {

constexpr size_t kMaxArgs = 32;

std::vector<std::string> SplitArgs(std::string_view input) {
  std::vector<std::string> argv = {"tovalo"};
  while (argv.size() <= kMaxArgs) {
    const size_t end = input.find('\0');
    argv.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) break;
    input.remove_prefix(end + 1);
  }
  return argv;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovalo;

  const std::vector<std::string> argv =
      SplitArgs(std::string_view(reinterpret_cast<const char*>(data), size));

  // The interactive start asks the terminal; here it only succeeds.
  cli::Cli cli = cli::GenerateCliApp("0.0.1", "http://127.0.0.1:1", "Tovalo",
                                     [](const cli::Config&) -> Status { return {}; });
  std::ostringstream out, err;
  cli.App.Out = &out;
  cli.App.Err = &err;
  int exitCode = -1;
  cli.App.Exit = [&exitCode](int code) { exitCode = code; };

  const Status result = cli.App.Run(argv);
  const bool released = cli.Config->ChosenCommand == "run";

  if (exitCode != -1) {
    FUZZ_CHECK(exitCode == 3, "an unknown command exits with status 3");
    FUZZ_CHECK(!result.has_value(), "an unknown command is an error");
    FUZZ_CHECK(err.str().starts_with("No help topic for '"), "an unknown command is reported");
    FUZZ_CHECK(!released, "an unknown command starts nothing");
    return 0;
  }
  FUZZ_CHECK(err.str().empty(), "only an unknown command writes to the error stream");
  if (!result) {
    // A value that `run` reads itself (--max-runs, --shutdown-timeout,
    // --shard, --metrics-address, --log-format) is refused by name, without
    // the help.
    const bool badValue = result.error().message().starts_with("invalid value ");
    FUZZ_CHECK(badValue || out.str().starts_with("Incorrect Usage"),
               "a usage error is shown with the help, a bad value is named");
    FUZZ_CHECK(!released, "a usage error starts nothing");
    return 0;
  }
  if (released) {
    FUZZ_CHECK(out.str().empty(), "a run prints no help");
    if (cli.Config->IsDaemon && cli.Config->LogFilePath.empty()) {
      // Only "-" asks for standard error: as a value of its own or after "=".
      const bool askedForStandardError =
          std::find_if(argv.begin(), argv.end(), [](const std::string& arg) {
            return arg == "-" || arg.ends_with("=-");
          }) != argv.end();
      FUZZ_CHECK(askedForStandardError, "a daemon has its log file unless it asked for \"-\"");
    }
  } else {
    FUZZ_CHECK(!out.str().empty(), "without a run, help is printed");
  }
  return 0;
}
