// The Debian package as an operator receives it: built by scripts/package.sh,
// unpacked with dpkg-deb, its program run from where the package puts it and
// its systemd unit checked.
//
// Building the package is a release build of its own (build/package), so
// these tests only run when asked:
//
//   TOVALO_PACKAGE_TEST=1 build/test/tests/integration_test --gtest_filter='PackageTest.*'
//
// Run the executable directly (or run scripts/package.sh once first): a
// release build from nothing takes longer than ctest's per-test limit. Later
// runs rebuild nothing and take seconds. TOVALO_PACKAGE_BUILD_DIR=build/release
// packages an existing release build instead (see scripts/package.sh).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "support/process.h"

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
  for (const char* wanted :
       {"libcurl", "libssl", "libre2", "libexpat", "tzdata", "ca-certificates"}) {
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
      // The default pipeline file lies beside the program, wherever it was put.
      {"help of run",
       {"run", "--help"},
       0,
       {"--config", "{root}/usr/bin/tovaloConfig.json", "--daemon", "--log"}},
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
      "/etc/tovalo/tovaloConfig.json --log "
      "/var/lib/tovalo/tovalo.log",
      "Restart=on-failure",
      "DynamicUser=yes",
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
  ProcessResult verified = RunProcess({analyze, "verify", copy});
  EXPECT_EQ(verified.exitCode, 0) << verified.out << verified.err;
  EXPECT_EQ(verified.err, "");
}

}  // namespace
}  // namespace tovalo::testing
