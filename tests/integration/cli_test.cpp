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

// Every command has its help, from `help NAME` and from `NAME --help`, and
// the application's help lists them all after the lines it always had.
TEST(CliBinaryTest, EveryCommandHasHelp) {
  ProcessResult app = RunProcess({TovaloExe(), "--help"});
  ASSERT_EQ(app.exitCode, 0);
  const size_t helpLine =
      app.out.find("\n   help, h  Shows a list of commands or help for one command\n");
  ASSERT_NE(helpLine, std::string::npos) << app.out;
  EXPECT_NE(app.out.find("\n   run      Get data from a REST API"), std::string::npos) << app.out;
  for (const std::string name : {"run", "check", "once", "schema", "state", "version", "help"}) {
    if (name != "run" && name != "help") {
      const size_t listed = app.out.find("\n   " + name + " ");
      EXPECT_TRUE(listed != std::string::npos && listed > helpLine) << name << "\n" << app.out;
    }
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"help", name}, std::vector<std::string>{name, "--help"}}) {
      std::vector<std::string> argv{TovaloExe()};
      argv.insert(argv.end(), args.begin(), args.end());
      ProcessResult r = RunProcess(argv);
      EXPECT_EQ(r.exitCode, 0) << args[0] << " " << args[1] << "\n" << r.err;
      EXPECT_TRUE(absl::StartsWith(r.out, "tovalo " + name + " "))
          << args[0] << " " << args[1] << "\n"
          << r.out;
      EXPECT_EQ(r.err, "") << args[0] << " " << args[1];
    }
  }
}

// One parser reads every command's options, with one set of rules: a switch
// takes the same spellings everywhere, and an unknown option is refused in
// the same words (an operator's command on standard error, with status 2, as
// its standard output is its report).
TEST(CliBinaryTest, OneSetOfOptionRules) {
  TempDir dir;
  const std::string missing = dir.File("missing.json");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int wantExit;
    std::string wantErr;  // a fragment of standard error
  };
  const Case cases[] = {
      {"run --daemon=1",
       {"run", "--daemon=1", "-l", "/dev/null", "-c", missing},
       1,
       "error loading pipeline configurationopen " + missing},
      {"once --dry-run=1",
       {"once", "x", "--dry-run=1", "-c", missing},
       1,
       "error loading pipeline configurationopen " + missing},
      {"once options before the name",
       {"once", "--dry-run=T", "-c", missing, "x"},
       1,
       "error loading pipeline configurationopen " + missing},
      {"once --dry-run=maybe",
       {"once", "x", "--dry-run=maybe"},
       2,
       "Incorrect Usage: invalid boolean value \"maybe\" for -dry-run: parse error\n\ntovalo "
       "once "},
      {"check -x",
       {"check", "-x"},
       2,
       "Incorrect Usage: flag provided but not defined: -x\n\ntovalo check "},
      {"check --next many",
       {"check", "--next", "many"},
       2,
       "Incorrect Usage: --next must be a number from 0 to 1000, given: many\n\ntovalo check "},
      {"--version", {"--version"}, 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{TovaloExe()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exitCode, c.wantExit) << c.name << "\n" << r.out << r.err;
    EXPECT_TRUE(absl::StrContains(r.err, c.wantErr)) << c.name << "\n" << r.err;
    if (c.wantExit == 2) {
      EXPECT_EQ(r.out, "") << c.name;
    }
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
