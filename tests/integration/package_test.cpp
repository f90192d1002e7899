// The Debian package as an operator receives it: built by scripts/package.sh,
// unpacked with dpkg-deb, its program run from where the package puts it, its
// systemd unit and man page checked, lintian run over it, and (as root on a
// machine where no tovalo is installed) installed with dpkg -i, run as its
// unit runs it, removed with dpkg -r and purged with dpkg -P.
//
// Building the package is a release build of its own (build/package), so
// these tests only run when asked:
//
//   TOVALO_PACKAGE_TEST=1 build/test/tests/integration_test --gtest_filter='PackageTest.*'
//
// The unit under a real systemd is one more opt-in (TOVALO_SYSTEMD_TEST=1,
// see UnitUnderSystemd... below): it makes a Debian 12 root with mmdebstrap
// and boots it with systemd-nspawn.
//
// Run the executable directly (or run scripts/package.sh once first): a
// release build from nothing takes longer than ctest's per-test limit. Later
// runs rebuild nothing and take seconds. TOVALO_PACKAGE_BUILD_DIR=build/release
// packages an existing release build instead (see scripts/package.sh).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"

// Options are written with designated initialisers that leave the others'
// defaults in place.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovalo::testing {
namespace {

namespace fs = std::filesystem;

bool PackageTestsWanted() {
  const char* wanted = std::getenv("TOVALO_PACKAGE_TEST");
  return wanted != nullptr && std::string(wanted) == "1";
}

// Finds `program` on PATH; empty when it is not there.
std::string FindProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return "";
  for (absl::string_view dir : absl::StrSplit(path, ':')) {
    fs::path candidate = fs::path(std::string(dir)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// Builds the package once per test program and unpacks it into a folder that
// lives as long as the program.
class PackageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!PackageTestsWanted()) return;
    root_ = std::make_unique<TempDir>();
    // ctest may run these tests as parallel processes over one build/package:
    // one at a time builds, and takes its own copy of the .deb before the next
    // may build (and replace) it.
    fs::create_directories(SourceDir() + "/build");
    RunOptions options;
    options.timeout = std::chrono::minutes(50);
    ProcessResult built = RunProcess(
        {"flock", SourceDir() + "/build/.package.lock", "sh", "-c",
         R"sh(deb="$(bash "$1/scripts/package.sh" | tail -n 1)" && cp "$deb" "$2/" && echo "$deb")sh",
         "sh", SourceDir(), root_->path()},
        options);
    if (built.exitCode != 0) {
      setupError_ = "scripts/package.sh failed with status " + std::to_string(built.exitCode) +
                    ":\n" + built.out + built.err;
      return;
    }
    const std::string name =
        fs::path(std::string(absl::StripTrailingAsciiWhitespace(built.out))).filename().string();
    deb_ = root_->File(name);
    if (!absl::EndsWith(deb_, ".deb") || !fs::is_regular_file(deb_)) {
      setupError_ = "scripts/package.sh named no .deb: " + built.out;
      return;
    }
    ProcessResult unpacked = RunProcess({"dpkg-deb", "-x", deb_, UnpackedRoot()});
    if (unpacked.exitCode != 0) setupError_ = "dpkg-deb -x failed: " + unpacked.err;
  }

  static void TearDownTestSuite() { root_.reset(); }

  void SetUp() override {
    if (!PackageTestsWanted()) {
      GTEST_SKIP() << "builds a release package in build/package; set TOVALO_PACKAGE_TEST=1 to run";
    }
    ASSERT_EQ(setupError_, "");
  }

  // The folder the package is unpacked into, and a path inside it.
  static std::string UnpackedRoot() { return root_->File("unpacked"); }
  static std::string Installed(const std::string& relative) {
    return UnpackedRoot() + "/" + relative;
  }

  static inline std::string setupError_;
  static inline std::string deb_;
  static inline std::unique_ptr<TempDir> root_;
};

TEST_F(PackageTest, HoldsTheProgramUnitExamplesAndDocs) {
  struct Case {
    std::string name;
    std::string path;
    bool executable;
  };
  const Case cases[] = {
      {"program", "usr/bin/tovalo", true},
      {"systemd unit", "usr/lib/systemd/system/tovalo.service", false},
      {"example pipeline file", "usr/share/doc/tovalo/examples/pipelines.json", false},
      {"demo data", "usr/share/doc/tovalo/examples/demo-data/orders.json", false},
      {"README", "usr/share/doc/tovalo/README.md", false},
      {"deployment guide", "usr/share/doc/tovalo/deploy.md", false},
      {"message format", "usr/share/doc/tovalo/message-format.md", false},
      {"pipeline file the service starts with", "etc/tovalo/tovaloConfig.json", false},
      {"commented example beside it", "etc/tovalo/tovaloConfig.example.jsonc", false},
      {"copyright", "usr/share/doc/tovalo/copyright", false},
      {"changelog", "usr/share/doc/tovalo/changelog.Debian.gz", false},
      {"man page", "usr/share/man/man1/tovalo.1.gz", false},
      {"bash completion", "usr/share/bash-completion/completions/tovalo", false},
      {"alert rules", "usr/share/doc/tovalo/prometheus/tovalo-rules.yml", false},
  };
  for (const Case& c : cases) {
    const std::string path = Installed(c.path);
    EXPECT_TRUE(fs::is_regular_file(path)) << c.name << ": " << c.path;
    if (c.executable) {
      EXPECT_EQ(::access(path.c_str(), X_OK), 0) << c.name;
    }
  }
}

TEST_F(PackageTest, DependsOnTheLibrariesItLinksAndNoSanitizer) {
  ProcessResult fields = RunProcess({"dpkg-deb", "-f", deb_, "Package", "Depends"});
  ASSERT_EQ(fields.exitCode, 0) << fields.err;
  EXPECT_TRUE(absl::StrContains(fields.out, "Package: tovalo")) << fields.out;
  for (const char* wanted : {"libcurl", "libssl", "libre2", "libexpat", "tzdata", "ca-certificates",
                             "adduser", "procps"}) {
    EXPECT_TRUE(absl::StrContains(fields.out, wanted)) << wanted << " in " << fields.out;
  }
  EXPECT_FALSE(absl::StrContains(fields.out, "libasan")) << fields.out;
  EXPECT_FALSE(absl::StrContains(fields.out, "libubsan")) << fields.out;
}

// Each command is run with the installed program; `{root}` in an argument or
// a wanted fragment stands for the folder the package was unpacked into.
TEST_F(PackageTest, InstalledProgramAnswersItsCommands) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int wantExit;
    std::vector<std::string> wantOut;  // fragments of standard output
  };
  const Case cases[] = {
      {"help", {"--help"}, 0, {"Tovalo v", "run"}},
      // The packaged program's defaults are the system's folders.
      {"help of run",
       {"run", "--help"},
       0,
       {"--config", "(default: \"/etc/tovalo/tovaloConfig.json\")",
        "log to '/var/log/tovalo/tovalo.log'", "--log"}},
      {"check of the shipped pipeline file",
       {"check", "--config", "{root}/etc/tovalo/tovaloConfig.json", "--strict"},
       0,
       {"1 pipelines, valid: run would start"}},
      {"version", {"version"}, 0, {"Tovalo v", "compiler: "}},
      {"--version", {"--version"}, 0, {"Tovalo v", "build type: Release"}},
      {"check of the installed example",
       {"check", "--config", "{root}/usr/share/doc/tovalo/examples/json_orders.json"},
       0,
       {"valid: run would start"}},
      {"check of one shard of the installed examples",
       {"check", "--config", "{root}/usr/share/doc/tovalo/examples/pipelines.json", "--shard",
        "0/1"},
       0,
       {"valid: run would start", "\nshard 0/1: 3 of 3 pipelines run here\n"}},
  };
  const std::string program = Installed("usr/bin/tovalo");
  for (const Case& c : cases) {
    std::vector<std::string> argv = {program};
    for (const std::string& arg : c.args) {
      argv.push_back(absl::StrReplaceAll(arg, {{"{root}", UnpackedRoot()}}));
    }
    ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.exitCode, c.wantExit) << c.name << "\n" << result.out << result.err;
    for (const std::string& fragment : c.wantOut) {
      // The program finds its folder through the system, links resolved.
      const std::string want = absl::StrReplaceAll(
          fragment, {{"{root}", fs::weakly_canonical(UnpackedRoot()).string()}});
      EXPECT_TRUE(absl::StrContains(result.out, want)) << c.name << ": " << want << " in\n"
                                                       << result.out;
    }
  }
}

TEST_F(PackageTest, UnitRunsTheInstalledProgramSupervisedAndConfined) {
  const std::string unit = ReadFile(Installed("usr/lib/systemd/system/tovalo.service"));
  const char* wantLines[] = {
      "Type=simple",
      "ExecStart=/usr/bin/tovalo run --daemon --no-update-check --config "
      "/etc/tovalo/tovaloConfig.json --log -",
      "Restart=on-failure",
      "StartLimitIntervalSec=5min",
      "StartLimitBurst=5",
      "User=tovalo",
      "Group=tovalo",
      "StateDirectory=tovalo",
      "NoNewPrivileges=yes",
      "ProtectSystem=strict",
      "ProtectHome=yes",
      "PrivateTmp=yes",
      "CapabilityBoundingSet=",
      "RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK",
      "WantedBy=multi-user.target",
  };
  std::vector<std::string> lines = absl::StrSplit(unit, '\n');
  for (const char* want : wantLines) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
  }
}

TEST_F(PackageTest, UnitPassesSystemdAnalyzeVerify) {
  const std::string analyze = FindProgram("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed on this machine";
  // verify insists that the program exists, so the copy names the unpacked one;
  // nothing else in the unit changes.
  const std::string unit = ReadFile(Installed("usr/lib/systemd/system/tovalo.service"));
  TempDir dir;
  const std::string copy = dir.File("tovalo.service");
  WriteFile(copy, absl::StrReplaceAll(unit, {{"ExecStart=/usr/bin/tovalo ",
                                              "ExecStart=" + Installed("usr/bin/tovalo") + " "}}));
  // It also asks man for the page the unit names: the unpacked one.
  ProcessResult verified = RunProcess({analyze, "verify", copy},
                                      RunOptions{.env = {{"MANPATH", Installed("usr/share/man")}}});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.err, "");
}

// The commented example shipped beside the pipeline file is a file `run`
// takes once its comments are gone.
TEST_F(PackageTest, TheCommentedExampleChecksWithoutItsComments) {
  std::string plain;
  for (absl::string_view line :
       absl::StrSplit(ReadFile(Installed("etc/tovalo/tovaloConfig.example.jsonc")), '\n')) {
    if (!absl::StartsWith(absl::StripLeadingAsciiWhitespace(line), "//")) {
      absl::StrAppend(&plain, line, "\n");
    }
  }
  TempDir dir;
  WriteFile(dir.File("example.json"), plain);
  ProcessResult checked = RunProcess(
      {Installed("usr/bin/tovalo"), "check", "--config", dir.File("example.json")},
      RunOptions{.env = {{"ORDERS_TOKEN", "orders-token"}, {"SENDARO_TOKEN", "sendaro-token"}}});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_FALSE(absl::StrContains(checked.out, "warning")) << checked.out;
}

// The man page renders without a warning of man or groff, and the bash
// completion offers every option each command's help lists.
TEST_F(PackageTest, ManPageRendersAndCompletionKnowsEveryOption) {
  if (FindProgram("man").empty()) GTEST_SKIP() << "man is not installed on this machine";
  ProcessResult rendered =
      RunProcess({"man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z",
                  Installed("usr/share/man/man1/tovalo.1.gz")},
                 RunOptions{.env = {{"LC_ALL", "C.UTF-8"}, {"MANWIDTH", "80"}}});
  EXPECT_EQ(rendered.exitCode, 0) << rendered.err;
  EXPECT_EQ(rendered.err, "");
  ProcessResult page = RunProcess({"man", "-l", Installed("usr/share/man/man1/tovalo.1.gz")},
                                  RunOptions{.env = {{"LC_ALL", "C.UTF-8"}, {"MANWIDTH", "80"}}});
  for (const char* section : {"NAME", "SYNOPSIS", "DESCRIPTION", "SIGNALS", "SEE ALSO"}) {
    EXPECT_TRUE(absl::StrContains(page.out, std::string("\n") + section + "\n")) << section;
  }

  const std::string completion =
      ReadFile(Installed("usr/share/bash-completion/completions/tovalo"));
  const std::string program = Installed("usr/bin/tovalo");
  for (const char* command : {"run", "check", "once", "schema", "version", "state"}) {
    EXPECT_TRUE(absl::StrContains(completion, command)) << command;
    ProcessResult help = RunProcess({program, command, "--help"});
    // Each option's line of the help starts with its name: "   --config ...".
    for (absl::string_view line : absl::StrSplit(help.out, '\n')) {
      line = absl::StripLeadingAsciiWhitespace(line);
      if (!absl::StartsWith(line, "--")) continue;
      const std::string option(line.substr(0, line.find_first_of(" ,=")));
      EXPECT_TRUE(absl::StrContains(completion, option + " ") ||
                  absl::StrContains(completion, option + "\n") ||
                  absl::StrContains(completion, option + "\""))
          << command << " " << option;
    }
  }
}

// lintian finds no error, and every warning it gives is one docs/deploy.md
// justifies.
TEST_F(PackageTest, LintianFindsNoErrorAndOnlyJustifiedWarnings) {
  const std::string lintian = FindProgram("lintian");
  if (lintian.empty()) GTEST_SKIP() << "lintian is not installed (Debian package lintian)";
  RunOptions options;
  options.timeout = std::chrono::minutes(5);
  ProcessResult linted = RunProcess({lintian, "--fail-on", "error", deb_}, options);
  EXPECT_EQ(linted.exitCode, 0) << linted.out << linted.err;
  const std::string deploy = ReadFile(SourceDir() + "/docs/deploy.md");
  for (absl::string_view line : absl::StrSplit(linted.out, '\n', absl::SkipEmpty())) {
    EXPECT_FALSE(absl::StartsWith(line, "E: ")) << line;
    if (!absl::StartsWith(line, "W: ")) continue;
    // "W: tovalo: TAG [details]"
    std::vector<std::string> parts = absl::StrSplit(line, ' ');
    ASSERT_GE(parts.size(), 3u) << line;
    EXPECT_TRUE(absl::StrContains(deploy, "`" + parts[2] + "`"))
        << "lintian warning not justified in docs/deploy.md: " << line;
  }
}

// `cmake --install --prefix P` writes a unit whose ExecStart names P; the
// package's own files in /etc follow DESTDIR and nothing else.
TEST_F(PackageTest, InstallingUnderAPrefixWritesAUnitNamingIt) {
  const std::string build = SourceDir() + "/" +
                            (std::getenv("TOVALO_PACKAGE_BUILD_DIR") != nullptr
                                 ? std::string(std::getenv("TOVALO_PACKAGE_BUILD_DIR"))
                                 : std::string("build/package"));
  TempDir dir;
  RunOptions options;
  options.env = {{"DESTDIR", dir.File("root")}};
  ProcessResult installed =
      RunProcess({"cmake", "--install", build, "--prefix", "/opt/tovalo"}, options);
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  const std::string unit = ReadFile(dir.File("root/opt/tovalo/lib/systemd/system/tovalo.service"));
  EXPECT_TRUE(absl::StrContains(unit, "\nExecStart=/opt/tovalo/bin/tovalo run ")) << unit;
  EXPECT_TRUE(absl::StrContains(unit, "file:/opt/tovalo/share/doc/tovalo/deploy.md")) << unit;
  EXPECT_TRUE(fs::is_regular_file(dir.File("root/opt/tovalo/bin/tovalo")));
  EXPECT_TRUE(fs::is_regular_file(dir.File("root/etc/tovalo/tovaloConfig.json")));
}

// dpkg -i, the service as its unit runs it, dpkg -r and dpkg -P on this
// machine. Only as root, and only where no tovalo is installed: the test
// must not replace or remove an operator's.
TEST_F(PackageTest, InstallsRunsRemovesAndPurges) {
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  if (RunProcess({"dpkg-query", "-W", "tovalo"}).exitCode == 0 || fs::exists("/usr/bin/tovalo")) {
    GTEST_SKIP() << "a tovalo is installed on this machine already; not touching it";
  }
  const std::string wants = "/etc/systemd/system/multi-user.target.wants/tovalo.service";
  RunOptions slow;
  slow.timeout = std::chrono::minutes(3);
  ProcessResult installed = RunProcess({"dpkg", "-i", deb_}, slow);
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  // Whatever happens below, the machine is left as it was.
  struct Purge {
    ~Purge() { RunProcess({"dpkg", "-P", "tovalo"}); }
  } purgeAtEnd;

  EXPECT_EQ(RunProcess({"getent", "passwd", "tovalo"}).exitCode, 0) << "the system user";
  const fs::file_status config = fs::status("/etc/tovalo/tovaloConfig.json");
  EXPECT_EQ(config.permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_symlink(wants)) << "enabled as Debian's services are";
  EXPECT_TRUE(fs::is_directory("/var/log/tovalo"));

  // A bare `tovalo check` finds the packaged pipeline file.
  ProcessResult checked = RunProcess({"/usr/bin/tovalo", "check"});
  EXPECT_EQ(checked.exitCode, 0) << checked.out << checked.err;
  EXPECT_TRUE(absl::StrContains(checked.out, "/etc/tovalo/tovaloConfig.json: 1 pipelines, valid"))
      << checked.out;

  // The unit's command as its user: it starts, logs to standard error (the
  // journal), and stops on SIGTERM.
  const std::string unit = ReadFile("/usr/lib/systemd/system/tovalo.service");
  const size_t at = unit.find("\nExecStart=");
  ASSERT_NE(at, std::string::npos);
  const std::string command = unit.substr(at + 11, unit.find('\n', at + 1) - at - 11);
  std::vector<std::string> argv = {"setpriv", "--reuid=tovalo", "--regid=tovalo", "--clear-groups",
                                   "--"};
  for (absl::string_view word : absl::StrSplit(command, ' ')) argv.emplace_back(word);
  {
    ChildProcess service(argv, RunOptions{.workingDir = "/"});
    EXPECT_TRUE(service.WaitForOutput("Started Tovalo...Just sit and relax"))
        << service.Stdout() << service.Stderr();
    EXPECT_EQ(service.Stop(SIGTERM), 0) << service.Stderr();
    EXPECT_TRUE(absl::StrContains(service.Stderr(), "Tovalo stopped")) << service.Stderr();
  }

  ProcessResult removed = RunProcess({"dpkg", "-r", "tovalo"}, slow);
  ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  EXPECT_FALSE(fs::exists("/usr/bin/tovalo"));
  EXPECT_TRUE(fs::exists("/etc/tovalo/tovaloConfig.json")) << "conffiles stay until purge";

  ProcessResult purged = RunProcess({"dpkg", "-P", "tovalo"}, slow);
  ASSERT_EQ(purged.exitCode, 0) << purged.out << purged.err;
  for (const char* gone : {"/etc/tovalo", "/var/log/tovalo", "/var/lib/tovalo"}) {
    EXPECT_FALSE(fs::exists(gone)) << gone;
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(wants))) << "the enable link goes on purge";
  if (!fs::is_directory("/run/systemd/system")) {
    std::cout << "[ NOTE     ] systemd is not running on this machine: the unit was not "
                 "started by systemd, only its command as its user\n";
  }
}

// A Debian 12 system booted with systemd-nspawn on this machine, with
// systemd as its first process: the package installed there, the unit
// started by systemd itself, its runs in the journal, its start limit and
// its status line after failed starts, then removal and purge. The system
// shares this machine's network, so that the service reaches the test's
// servers on loopback. Opt-in (TOVALO_SYSTEMD_TEST=1 besides
// TOVALO_PACKAGE_TEST=1): it needs root, mmdebstrap and systemd-nspawn
// (apt-get install mmdebstrap systemd-container), fetches about 40 MB of
// packages from the machine's archive, and waits out the unit's restarts
// (about a minute).
TEST_F(PackageTest, UnitUnderSystemdStartsLogsGivesUpAndNamesTheCause) {
  const char* wanted = std::getenv("TOVALO_SYSTEMD_TEST");
  if (wanted == nullptr || std::string(wanted) != "1") {
    GTEST_SKIP() << "boots a Debian system with systemd-nspawn; set TOVALO_SYSTEMD_TEST=1";
  }
  if (::geteuid() != 0) GTEST_SKIP() << "booting a container needs root";
  for (const char* tool : {"mmdebstrap", "systemd-nspawn", "nsenter"}) {
    if (FindProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
  }

  // The system: systemd, and the package's dependencies so that dpkg -i
  // needs no network inside.
  ProcessResult depends = RunProcess({"dpkg-deb", "-f", deb_, "Depends"});
  ASSERT_EQ(depends.exitCode, 0) << depends.err;
  std::string include = "systemd,systemd-sysv,dbus,adduser";
  for (absl::string_view alternatives : absl::StrSplit(depends.out, ',')) {
    const absl::string_view first = absl::StripAsciiWhitespace(
        alternatives.substr(0, std::min(alternatives.find('|'), alternatives.find('('))));
    if (!first.empty()) absl::StrAppend(&include, ",", first);
  }
  TempDir dir;
  const std::string root = dir.File("root");
  std::string sources = "/etc/apt/sources.list.d/debian.sources";
  if (!fs::exists(sources)) sources = "/etc/apt/sources.list";
  RunOptions slow;
  slow.timeout = std::chrono::minutes(10);
  slow.stdinText = ReadFile(sources);
  ProcessResult made = RunProcess(
      {"mmdebstrap", "--variant=minbase", "--include=" + include, "bookworm", root}, slow);
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string debInside = "/var/tmp/" + fs::path(deb_).filename().string();
  fs::copy_file(deb_, root + debInside);

  ChildProcess container({"systemd-nspawn", "-D", root, "-b", "--register=no", "--keep-unit",
                          "--console=passive", "--machine", "tovalo-unit-test"});
  // Whatever happens below, the system is shut down (nspawn passes the stop
  // on to its systemd).
  struct PowerOff {
    ChildProcess& container;
    ~PowerOff() { container.Stop(SIGTERM); }
  } powerOff{container};
  // systemd, the first process of the container, is nspawn's child.
  std::string leader;
  ASSERT_TRUE(WaitUntil([&] {
    leader = std::string(absl::StripAsciiWhitespace(
        ReadFile(absl::StrCat("/proc/", container.pid(), "/task/", container.pid(), "/children"))));
    return !leader.empty();
  })) << container.Stderr();
  const auto inside = [&leader](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"nsenter", "-t", leader, "-a"});
    RunOptions options;
    options.timeout = std::chrono::minutes(3);
    return RunProcess(argv, options);
  };
  const auto property = [&inside](const std::string& name) {
    return std::string(absl::StripAsciiWhitespace(
        inside({"systemctl", "show", "tovalo", "-p", name, "--value"}).out));
  };
  const auto journal = [&inside] {
    return inside({"journalctl", "-u", "tovalo", "--no-pager", "-o", "cat"}).out;
  };
  const auto status = [&inside] {
    return inside({"systemctl", "status", "tovalo", "--no-pager", "-l"}).out;
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string state =
            std::string(absl::StripAsciiWhitespace(inside({"systemctl", "is-system-running"}).out));
        return state == "running" || state == "degraded";
      },
      std::chrono::seconds(60)))
      << container.Stdout() << container.Stderr();

  // dpkg -i starts the service at once, under systemd and the unit's
  // confinement, with the pipeline file the package ships.
  ProcessResult installed = inside({"dpkg", "-i", debInside});
  ASSERT_EQ(installed.exitCode, 0) << installed.out << installed.err;
  EXPECT_TRUE(WaitUntil([&] { return property("ActiveState") == "active"; })) << status();
  EXPECT_TRUE(WaitUntil([&] { return absl::StrContains(journal(), "Started Tovalo"); }))
      << journal();
  EXPECT_EQ(property("User"), "tovalo");

  // A pipeline that runs: every run's line is in the journal, and the
  // message reaches the queue.
  RecordingServer source(R"({"/orders.json": {"body": "[{\"id\": 1}, {\"id\": 2}]"}})");
  ASSERT_TRUE(source.started()) << source.error();
  Receiver receiver;
  ASSERT_TRUE(receiver.started());
  const std::string config = root + "/etc/tovalo/tovaloConfig.json";
  const std::string good = PipelineFile({{.name = "orders",
                                          .source = source.Url("/orders.json"),
                                          .sendaroUrl = receiver.Url(),
                                          .cronPattern = "@every 1s"}});
  // Written in place: the file keeps the owner and mode the package gave it.
  WriteFile(config, good);
  ASSERT_EQ(inside({"systemctl", "reload", "tovalo"}).exitCode, 0) << status();
  EXPECT_TRUE(WaitUntil([&] { return absl::StrContains(journal(), SuccessLine("orders")); }))
      << journal();
  EXPECT_TRUE(WaitUntil([&] { return !receiver.Messages().empty(); }));
  EXPECT_TRUE(absl::StrContains(status(), "Status: \"Started Tovalo...Just sit and relax\""))
      << status();

  // A pipeline file that cannot start: systemd tries 5 starts, 10 s apart,
  // then leaves the unit failed; the status still names the cause.
  WriteFile(config, "{\"pipelines\": [\n  {\"name\": \"x\",\n");
  ASSERT_EQ(inside({"systemctl", "restart", "tovalo"}).exitCode, 0) << status();
  EXPECT_TRUE(
      WaitUntil([&] { return property("ActiveState") == "failed"; }, std::chrono::seconds(120)))
      << status();
  EXPECT_EQ(property("NRestarts"), "4") << status();
  const std::string failed = status();
  EXPECT_TRUE(absl::StrContains(failed,
                                "Status: \"error loading pipeline "
                                "configuration/etc/tovalo/tovaloConfig.json: invalid JSON: "
                                "unexpected end of input at line 3, column 1\""))
      << failed;
  EXPECT_TRUE(absl::StrContains(journal(), "Start request repeated too quickly")) << journal();
  // It stays failed: no more starts.
  const std::string starts = property("NRestarts");
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_EQ(property("ActiveState"), "failed");
  EXPECT_EQ(property("NRestarts"), starts);

  // Mended and started again by hand; removing the package stops it, purging
  // takes its files and the enable link.
  WriteFile(config, good);
  inside({"systemctl", "reset-failed", "tovalo"});
  ASSERT_EQ(inside({"systemctl", "start", "tovalo"}).exitCode, 0) << status();
  EXPECT_TRUE(WaitUntil([&] { return property("ActiveState") == "active"; })) << status();
  ProcessResult removed = inside({"dpkg", "-r", "tovalo"});
  ASSERT_EQ(removed.exitCode, 0) << removed.out << removed.err;
  EXPECT_NE(inside({"systemctl", "is-active", "tovalo"}).out, "active\n");
  EXPECT_TRUE(absl::StrContains(journal(), "Tovalo stopped")) << journal();
  ProcessResult purged = inside({"dpkg", "-P", "tovalo"});
  ASSERT_EQ(purged.exitCode, 0) << purged.out << purged.err;
  EXPECT_FALSE(fs::exists(root + "/etc/tovalo"));
  EXPECT_FALSE(fs::exists(
      fs::symlink_status(root + "/etc/systemd/system/multi-user.target.wants/tovalo.service")));
}

}  // namespace
}  // namespace tovalo::testing
