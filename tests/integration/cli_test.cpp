// The command line as a user meets it: the built binary, its exit statuses and
// what it writes to standard output and standard error.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/build_info.h"
#include "support/process.h"

namespace tovalo::testing {
namespace {

const std::string kAppHelpHead =
    absl::StrCat("Tovalo v", core::kVersion, " - A new cli application\n");
constexpr const char* kRunHelpHead =
    "tovalo run - Get data from a REST API and push it over to a Sendaro instance\n";

// A fatal log line: local date and time, a blank, the text.
bool IsFatalCliLine(const std::string& err, const std::string& reason) {
  return RE2::FullMatch(err, R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error running CLI App: )" +
                                 RE2::QuoteMeta(reason) + "\n");
}

TEST(CliBinaryTest, ExitStatusesAndStreams) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int wantExit;
    std::string wantOutPrefix;  // "" means standard output stays empty
    std::string wantErr;        // exact, unless wantFatal
    std::string wantFatal;      // reason of the fatal line; "" for none
  };
  const Case cases[] = {
      {"no arguments", {}, 0, kAppHelpHead, "", ""},
      {"--help", {"--help"}, 0, kAppHelpHead, "", ""},
      {"h", {"h"}, 0, kAppHelpHead, "", ""},
      {"run --help", {"run", "--help"}, 0, kRunHelpHead, "", ""},
      {"help run", {"help", "run"}, 0, kRunHelpHead, "", ""},
      {"bogus", {"bogus"}, 3, "", "No help topic for 'bogus'\n", ""},
      {"help bogus", {"help", "bogus"}, 3, "", "No help topic for 'bogus'\n", ""},
      {"run -x",
       {"run", "-x"},
       1,
       std::string("Incorrect Usage: flag provided but not defined: -x\n\n") + kRunHelpHead,
       "",
       "flag provided but not defined: -x"},
      {"run --config without value",
       {"run", "--config"},
       1,
       std::string("Incorrect Usage: flag needs an argument: -config\n\n") + kRunHelpHead,
       "",
       "flag needs an argument: -config"},
      {"--daemon run",
       {"--daemon", "run"},
       1,
       std::string("Incorrect Usage. flag provided but not defined: -daemon\n\n") + kAppHelpHead,
       "",
       "flag provided but not defined: -daemon"},
      // Daemon runs get as far as loading the pipeline file, which is missing
      // here; the fatal line goes to the log file, not to standard error.
      // A start-up failure with the log in a file also reaches standard error.
      {"run -d",
       {"run", "-d", "-l", "/dev/null"},
       1,
       "",
       "error loading pipeline configurationopen " + BinaryDir() +
           "/tovaloConfig.json: No such file or directory\n",
       ""},
      {"run -c=path -d",
       {"run", "-c=missing.json", "-d", "--log=/dev/null"},
       1,
       "",
       "error loading pipeline configurationopen missing.json: No such file or directory\n",
       ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{TovaloExe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exitCode, c.wantExit) << c.name << "\nstdout:\n" << r.out << "stderr:\n" << r.err;
    if (c.wantOutPrefix.empty()) {
      EXPECT_EQ(r.out, "") << c.name;
    } else {
      EXPECT_TRUE(absl::StartsWith(r.out, c.wantOutPrefix)) << c.name << "\n" << r.out;
    }
    if (c.wantFatal.empty()) {
      EXPECT_EQ(r.err, c.wantErr) << c.name;
    } else {
      EXPECT_TRUE(IsFatalCliLine(r.err, c.wantFatal)) << c.name << "\n" << r.err;
    }
  }
}

// Without --daemon (or with a plain argument before it) the run is
// interactive; with standard input from a pipe the start-up fails through the
// CLI error, and the service does not start.
TEST(CliBinaryTest, InteractiveRunsFailWithoutAConsole) {
  const std::vector<std::vector<std::string>> cases = {
      {"run"}, {"run", "--daemon=false"}, {"run", "plain", "-d"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv{TovaloExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = RunProcess(argv);
    const std::string name = argv.back();
    EXPECT_EQ(r.exitCode, 1) << name;
    EXPECT_EQ(r.out, "") << name;
    EXPECT_TRUE(
        RE2::PartialMatch(r.err, R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} Error running CLI App: )"))
        << name << "\n"
        << r.err;
  }
}

TEST(CliBinaryTest, HelpNamesProductVersionAndHowToStart) {
  ProcessResult r = RunProcess({TovaloExe(), "--help"});
  ASSERT_EQ(r.exitCode, 0);
  for (const std::string& want : std::vector<std::string>{
           absl::StrCat("Tovalo v", core::kVersion), "\n   run ", "tovalo run --daemon",
           "tovalo help run", "help, h", "--help, -h"}) {
    EXPECT_TRUE(absl::StrContains(r.out, want)) << want << "\n" << r.out;
  }
}

// The defaults follow the executable, not the working directory.
TEST(CliBinaryTest, DefaultsLieBesideACopiedBinary) {
  TempDir home, elsewhere;
  const std::string dir = std::filesystem::canonical(home.path()).string();
  const std::string exe = dir + "/tovalo";
  std::filesystem::copy_file(TovaloExe(), exe);

  RunOptions options;
  options.workingDir = elsewhere.path();
  ProcessResult r = RunProcess({exe, "run", "--help"}, options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(absl::StrContains(r.out, "(default: \"" + dir + "/tovaloConfig.json\")")) << r.out;
  EXPECT_TRUE(absl::StrContains(r.out, "It will log to '" + dir + "/tovalo.log'")) << r.out;
}

}  // namespace
}  // namespace tovalo::testing
