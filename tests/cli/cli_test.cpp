#include "cli/cli.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "cli/file_structure.h"
#include "platform/platform.h"
#include "support/matchers.h"

namespace tovalo::cli {
namespace {

using ::tovalo::testing::ErrorIs;
using ::tovalo::testing::IsOk;

// The start a run ended in. kDaemon is inferred from the run command having been chosen without
// the interactive callback being called.
enum class Started { kNo, kDaemon, kInteractive };

// One run of the command line with the interactive start replaced by a stand-in
// that records its call and succeeds.
struct Outcome {
  Status status;
  std::string out;
  std::string err;
  int exitCode = -1;  // -1: the exit handler was not called
  Started started = Started::kNo;
  Config config;
};

// Runs one command line to its end and gathers what it left behind. The callbacks capture local
// variables by reference, so the app must not be used outside this function.
Outcome RunCli(const std::vector<std::string>& args) {
  Outcome o;
  bool interactive = false;
  Cli cli = GenerateCliApp("0.0.1-alpha.3", "http://127.0.0.1:1", "Tovalo", [&](const Config&) {
    interactive = true;
    return Status{};
  });
  std::ostringstream out, err;
  cli.App.Out = &out;
  cli.App.Err = &err;
  // The handler returns instead of ending the process, so after an exit request the app goes on to
  // return a status, and both can be checked.
  cli.App.Exit = [&](int code) { o.exitCode = code; };
  std::vector<std::string> argv{"/somewhere/tovalo"};
  argv.insert(argv.end(), args.begin(), args.end());
  o.status = cli.App.Run(argv);
  o.out = out.str();
  o.err = err.str();
  o.config = *cli.Config;
  // ChosenCommand shows that the run action got through; the flag then tells which start it was.
  // With `--no-update-check` no interactive start happens although IsDaemon is false, so that case
  // counts as kDaemon.
  if (o.config.ChosenCommand == "run") {
    o.started = interactive ? Started::kInteractive : Started::kDaemon;
  }
  return o;
}

// Built by the same generator as the app under test, so the default paths in it, which depend on
// where the test executable lies, match those in the real output.
std::string AppHelp() {
  Cli cli = GenerateCliApp("0.0.1-alpha.3", "http://127.0.0.1:1", "Tovalo");
  return cli.App.AppHelp();
}

std::string RunHelp() {
  Cli cli = GenerateCliApp("0.0.1-alpha.3", "http://127.0.0.1:1", "Tovalo");
  return cli.App.CommandHelp(*cli.App.FindCommand("run"));
}

TEST(CliTest, ParsesTheCommandLine) {
  const std::string appHelp = AppHelp();
  const std::string runHelp = RunHelp();
  const std::string defConfig = defaultConfigFilePath();
  const std::string defLog = defaultLogFilePath();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantOut;         // exact standard output
    std::string wantError = "";  // empty: success
    Started wantStarted = Started::kNo;
    std::string wantConfigPath = "";  // checked when the action ran
    bool wantDaemon = false;
    std::string wantLogPath = "";
  };
  const Case cases[] = {
      {.name = "no arguments", .args = {}, .wantOut = appHelp},
      {.name = "--help", .args = {"--help"}, .wantOut = appHelp},
      {.name = "-h before a command", .args = {"-h", "run", "-d"}, .wantOut = appHelp},
      {.name = "help", .args = {"help"}, .wantOut = appHelp},
      {.name = "h", .args = {"h"}, .wantOut = appHelp},
      {.name = "help run", .args = {"help", "run"}, .wantOut = runHelp},
      {.name = "h run", .args = {"h", "run"}, .wantOut = runHelp},
      {.name = "run --help", .args = {"run", "--help"}, .wantOut = runHelp},
      {.name = "run -h after options", .args = {"run", "-d", "-h"}, .wantOut = runHelp},
      {.name = "run -help=false runs",
       .args = {"run", "-help=false", "-d"},
       .wantOut = "",
       .wantStarted = Started::kDaemon,
       .wantConfigPath = defConfig,
       .wantDaemon = true,
       .wantLogPath = defLog},
      {.name = "run -x",
       .args = {"run", "-x"},
       .wantOut = "Incorrect Usage: flag provided but not defined: -x\n\n" + runHelp,
       .wantError = "flag provided but not defined: -x"},
      {.name = "undefined long option keeps its name",
       .args = {"run", "--verbose=1"},
       .wantOut = "Incorrect Usage: flag provided but not defined: -verbose\n\n" + runHelp,
       .wantError = "flag provided but not defined: -verbose"},
      {.name = "run --config without value",
       .args = {"run", "--config"},
       .wantOut = "Incorrect Usage: flag needs an argument: -config\n\n" + runHelp,
       .wantError = "flag needs an argument: -config"},
      {.name = "run -l without value",
       .args = {"run", "-d", "-l"},
       .wantOut = "Incorrect Usage: flag needs an argument: -l\n\n" + runHelp,
       .wantError = "flag needs an argument: -l"},
      {.name = "--daemon before the command",
       .args = {"--daemon", "run"},
       .wantOut = "Incorrect Usage. flag provided but not defined: -daemon\n\n" + appHelp,
       .wantError = "flag provided but not defined: -daemon"},
      {.name = "switch with a bad value",
       .args = {"run", "-d=maybe"},
       .wantOut =
           "Incorrect Usage: invalid boolean value \"maybe\" for -d: parse error\n\n" + runHelp,
       .wantError = "invalid boolean value \"maybe\" for -d: parse error"},
      {.name = "three dashes",
       .args = {"run", "---d"},
       .wantOut = "Incorrect Usage: bad flag syntax: ---d\n\n" + runHelp,
       .wantError = "bad flag syntax: ---d"},
      {.name = "run -d completes the log path",
       .args = {"run", "-d"},
       .wantOut = "",
       .wantStarted = Started::kDaemon,
       .wantConfigPath = defConfig,
       .wantDaemon = true,
       .wantLogPath = defLog},
      {.name = "empty --log in daemon mode",
       .args = {"run", "--daemon", "--log="},
       .wantOut = "",
       .wantStarted = Started::kDaemon,
       .wantConfigPath = defConfig,
       .wantDaemon = true,
       .wantLogPath = defLog},
      {.name = "--log - in daemon mode is standard error",
       .args = {"run", "--daemon", "--log", "-"},
       .wantOut = "",
       .wantStarted = Started::kDaemon,
       .wantConfigPath = defConfig,
       .wantDaemon = true,
       .wantLogPath = ""},
      {.name = "--log as next argument",
       .args = {"run", "-daemon", "-l", "x.log"},
       .wantOut = "",
       .wantStarted = Started::kDaemon,
       .wantConfigPath = defConfig,
       .wantDaemon = true,
       .wantLogPath = "x.log"},
      {.name = "-c=path",
       .args = {"run", "-c=conf.json", "-d"},
       .wantOut = "",
       .wantStarted = Started::kDaemon,
       .wantConfigPath = "conf.json",
       .wantDaemon = true,
       .wantLogPath = defLog},
      {.name = "--config path",
       .args = {"run", "--config", "a b/conf.json", "--daemon=true"},
       .wantOut = "",
       .wantStarted = Started::kDaemon,
       .wantConfigPath = "a b/conf.json",
       .wantDaemon = true,
       .wantLogPath = defLog},
      {.name = "value may start with a dash",
       .args = {"run", "-c", "-d"},
       .wantOut = "",
       .wantStarted = Started::kInteractive,
       .wantConfigPath = "-d"},
      {.name = "later value wins",
       .args = {"run", "-c=a", "-config=b", "-d=T", "-d=0", "-d=1"},
       .wantOut = "",
       .wantStarted = Started::kDaemon,
       .wantConfigPath = "b",
       .wantDaemon = true,
       .wantLogPath = defLog},
      {.name = "--daemon=false",
       .args = {"run", "--daemon=false"},
       .wantOut = "",
       .wantStarted = Started::kInteractive,
       .wantConfigPath = defConfig},
      {.name = "interactive keeps --log",
       .args = {"run", "--log", "x.log"},
       .wantOut = "",
       .wantStarted = Started::kInteractive,
       .wantConfigPath = defConfig,
       .wantLogPath = "x.log"},
      {.name = "plain argument stops options",
       .args = {"run", "plain", "-d"},
       .wantOut = "",
       .wantStarted = Started::kInteractive,
       .wantConfigPath = defConfig},
      {.name = "lone -- stops options",
       .args = {"run", "--", "-d"},
       .wantOut = "",
       .wantStarted = Started::kInteractive,
       .wantConfigPath = defConfig},
      {.name = "without the update check nothing is asked",
       .args = {"run", "--no-update-check"},
       .wantOut = "",
       .wantStarted = Started::kDaemon,
       .wantConfigPath = defConfig},
      {.name = "lone - stops options",
       .args = {"run", "-", "-d"},
       .wantOut = "",
       .wantStarted = Started::kInteractive,
       .wantConfigPath = defConfig},
  };
  for (const Case& c : cases) {
    Outcome o = RunCli(c.args);
    EXPECT_EQ(o.out, c.wantOut) << c.name;
    EXPECT_EQ(o.err, "") << c.name;
    EXPECT_EQ(o.exitCode, -1) << c.name;
    if (c.wantError.empty()) {
      EXPECT_THAT(o.status, IsOk()) << c.name;
    } else {
      EXPECT_THAT(o.status, ErrorIs(c.wantError)) << c.name;
    }
    EXPECT_EQ(o.started, c.wantStarted) << c.name;
    if (c.wantStarted == Started::kNo) {
      EXPECT_EQ(o.config.ChosenCommand, "") << c.name << ": the service must not start";
      continue;
    }
    EXPECT_EQ(o.config.ConfigPath, c.wantConfigPath) << c.name;
    EXPECT_EQ(o.config.IsDaemon, c.wantDaemon) << c.name;
    EXPECT_EQ(o.config.LogFilePath, c.wantLogPath) << c.name;
    EXPECT_EQ(o.config.ProductName, "Tovalo") << c.name;
    EXPECT_EQ(o.config.Version, "0.0.1-alpha.3") << c.name;
    EXPECT_EQ(o.config.AppServiceBaseUrl, "http://127.0.0.1:1") << c.name;
  }
}

// An unknown name is reported in three ways at once: a line on the error stream, a request to exit
// with 3, and an error status. Standard output stays empty, so no help is printed.
TEST(CliTest, UnknownCommandExitsWithStatus3) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;
  };
  // The name looked up is the first argument left after the app's own options: `-h=false` switches
  // help off and is consumed, so `x` is the name. With `help bogus` it is the topic that is looked
  // up.
  const Case cases[] = {
      {"bogus", {"bogus", "-d"}, "No help topic for 'bogus'\n"},
      {"help bogus", {"help", "bogus"}, "No help topic for 'bogus'\n"},
      {"options are read before the command", {"-h=false", "x"}, "No help topic for 'x'\n"},
      {"a lone dash is a name", {"-"}, "No help topic for '-'\n"},
  };
  for (const Case& c : cases) {
    Outcome o = RunCli(c.args);
    EXPECT_EQ(o.exitCode, 3) << c.name;
    EXPECT_EQ(o.err, c.wantErr) << c.name;
    EXPECT_EQ(o.out, "") << c.name;
    EXPECT_FALSE(o.status.has_value()) << c.name;
    EXPECT_EQ(o.config.ChosenCommand, "") << c.name;
  }
}

TEST(CliTest, HelpShowsNamesUsagesPlaceholdersAndDefaults) {
  const std::string app = AppHelp();
  // Fragments are compared with their line breaks and indentation, so they fix the layout as well
  // as the words. The temporary vector lives until the loop ends, because the range binds it
  // directly.
  for (const std::string& want : std::vector<std::string>{
           "Tovalo v0.0.1-alpha.3 - A new cli application\n",
           "A Command Line Application to Extract Data and REST API and push it over to a "
           "Sendaro instance",
           "run      Get data from a REST API and push it over to a Sendaro instance\n",
           "help, h  Shows a list of commands or help for one command\n",
           "--help, -h\n         show help\n",
           "tovalo run --daemon",
       }) {
    EXPECT_TRUE(absl::StrContains(app, want)) << "app help lacks: " << want << "\n" << app;
  }
  EXPECT_TRUE(absl::StartsWith(app, "Tovalo v0.0.1-alpha.3")) << app;
  EXPECT_FALSE(absl::StrContains(app, "--version")) << "no version option: " << app;

  const std::string run = RunHelp();
  for (const std::string& want : std::vector<std::string>{
           "--config CONFIG_FILE_PATH, -c CONFIG_FILE_PATH\n"
           "         The CONFIG_FILE_PATH for the JSON file where the pipelines are to be found. "
           "(default: \"" +
               defaultConfigFilePath() + "\")\n",
           "--daemon, -d\n         Run in the background. It will log to '" + defaultLogFilePath() +
               "' by default if running as daemon (default: false)\n",
           "--log LOG_FILE_PATH, -l LOG_FILE_PATH\n",
           "--help, -h\n         show help\n",
       }) {
    EXPECT_TRUE(absl::StrContains(run, want)) << "run help lacks: " << want << "\n" << run;
  }
  EXPECT_FALSE(absl::StrContains(run, "`")) << run;
  // Cuts out the text of `--log` alone, relying on `--max-runs` being listed after it. A search of
  // the whole help would find the defaults of `--config` and `--daemon` and fail the last check.
  const size_t logLine = run.find("--log LOG_FILE_PATH");
  const std::string logUsage = run.substr(logLine, run.find("--max-runs") - logLine);
  EXPECT_TRUE(absl::StrContains(logUsage, "LOG_FILE_PATH instead")) << logUsage;
  EXPECT_FALSE(absl::StrContains(logUsage, "default:")) << logUsage;
}

// Leaves out the interactive callback. A run without `-d` is then refused with an error of its
// own, the command is not recorded as chosen, and nothing is printed.
TEST(CliTest, WithoutAnInteractiveStartOnlyTheDaemonStarts) {
  Cli cli = GenerateCliApp("0.0.1-alpha.3", "", "Tovalo");
  std::ostringstream out, err;
  cli.App.Out = &out;
  cli.App.Err = &err;
  Status status = cli.App.Run({"tovalo", "run", "-l", "x.log"});
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(),
            "interactive start is not available in this build; start with --daemon");
  EXPECT_EQ(cli.Config->ChosenCommand, "");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "");
}

// Compares with the real path of the running test binary. Cutting at the last slash drops the
// slash and the file name, so `/a/b/prog` gives `/a/b`, to which the two file names are joined.
TEST(CliTest, DefaultsLieBesideTheExecutable) {
  Result<std::string> exe = platform::ExecutablePath();
  ASSERT_TRUE(exe.has_value());
  const std::string dir = exe->substr(0, exe->rfind('/'));
  Result<std::string> root = GetRootDirectory();
  ASSERT_TRUE(root.has_value());
  EXPECT_EQ(*root, dir);
  EXPECT_EQ(defaultConfigFilePath(), dir + "/tovaloConfig.json");
  EXPECT_EQ(defaultLogFilePath(), dir + "/tovalo.log");
}

// A bound that was not given stays 0 in the settings, with or without a spool directory. Values
// may follow `=` or come as the next argument.
TEST(CliTest, SpoolOptionsFillTheRunSettings) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantDir;
    uint64_t wantMaxBytes;
  };
  const Case cases[] = {
      {"no spool", {}, "", 0},
      {"spool with the default bound", {"--spool", "/var/spool/tovalo"}, "/var/spool/tovalo", 0},
      {"spool and bound", {"-spool=s", "--spool-max-bytes", "4096"}, "s", 4096},
  };
  for (const Case& c : cases) {
    Cli cli = GenerateCliApp("0.0.1-alpha.3", "", "Tovalo");
    std::ostringstream out, err;
    cli.App.Out = &out;
    cli.App.Err = &err;
    // Daemon mode is needed because this app has no interactive start and would refuse the run.
    std::vector<std::string> argv{"tovalo", "run", "-d", "-l", "x.log"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_THAT(cli.App.Run(argv), IsOk()) << c.name;
    EXPECT_EQ(cli.Config->SpoolDir, c.wantDir) << c.name;
    EXPECT_EQ(cli.Config->SpoolMaxBytes, c.wantMaxBytes) << c.name;
  }
}

TEST(CliTest, MaxDecodeMemoryTakesBytesMiBAndGiB) {
  struct Case {
    std::string value;
    uint64_t want;  // 0: refused
  };
  const Case cases[] = {
      {"1048576", uint64_t{1} << 20},
      {"512MiB", uint64_t{512} << 20},
      {"4GiB", uint64_t{4} << 30},
      {"0", 0},
      {"-1", 0},
      {"4GB", 0},
      {"MiB", 0},
      {"99999999999999GiB", 0},
  };
  for (const Case& c : cases) {
    Cli cli = GenerateCliApp("0.0.1-alpha.3", "", "Tovalo");
    std::ostringstream out, err;
    cli.App.Out = &out;
    cli.App.Err = &err;
    Status ran =
        cli.App.Run({"tovalo", "run", "-d", "-l", "x.log", "--max-decode-memory", c.value});
    if (c.want == 0) {
      EXPECT_THAT(ran, ErrorIs("invalid value \"" + c.value +
                               "\" for --max-decode-memory: want a whole number of bytes, at "
                               "least 1, or of MiB or GiB such as 4GiB"))
          << c.value;
      continue;
    }
    ASSERT_THAT(ran, IsOk()) << c.value;
    EXPECT_EQ(cli.Config->MaxDecodeMemory, c.want) << c.value;
  }
}

// The URL given to the generator applies until an option replaces it. Both trailing slashes of the
// chosen URL are dropped, not just one. Switching the check off leaves the URL in place, so the
// two settings are independent.
TEST(CliTest, UpdateOptionsFillTheRunSettings) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantUrl;
    bool wantNoCheck;
  };
  const Case cases[] = {
      {"the build's", {}, "http://127.0.0.1:1", false},
      {"chosen, without trailing slashes",
       {"--app-service-url", "https://updates.example/v1//"},
       "https://updates.example/v1",
       false},
      {"no update check", {"--no-update-check"}, "http://127.0.0.1:1", true},
  };
  for (const Case& c : cases) {
    Cli cli = GenerateCliApp("0.0.1-alpha.3", "http://127.0.0.1:1", "Tovalo");
    std::ostringstream out, err;
    cli.App.Out = &out;
    cli.App.Err = &err;
    std::vector<std::string> argv{"tovalo", "run", "-d", "-l", "x.log"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ASSERT_THAT(cli.App.Run(argv), IsOk()) << c.name;
    EXPECT_EQ(cli.Config->AppServiceBaseUrl, c.wantUrl) << c.name;
    EXPECT_EQ(cli.Config->NoUpdateCheck, c.wantNoCheck) << c.name;
  }
}

}  // namespace
}  // namespace tovalo::cli
