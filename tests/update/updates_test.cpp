#include "update/updates.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <thread>

#include "cli/startup_checks.h"
#include "core/build_info.h"
#include "core/logger.h"
#include "net/http_client.h"
#include "support/app_service.h"
#include "support/process.h"

namespace tovalo::update {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The cases rely on this version weighing more than 0.0.1-alpha.2 and less than 1.2.0; a version
// outside that range turns their expected answers round.
constexpr const char* kRunning = core::kVersion;
constexpr const char* kInstructions =
    "Successfully downloaded version 1.2.0 to this folder.\n"
    "- Delete 'tovalo'\n"
    "- Rename 'tovalo_v1.2.0' to 'tovalo'\n"
    "then run the app as usual\n";
constexpr const char* kCheckTarget =
    "GET /product/versions/Tovalo/view-latest/?architecture=amd64&operating_system=linux\n";
constexpr const char* kDownloadTarget =
    "GET /product/versions/Tovalo/download-latest/?architecture=amd64&operating_system=linux\n";

// Short limits, so that the stall cases end quickly.
AppServiceLimits QuickLimits() {
  // Two of these values appear in expected messages: checkTimeout as "within 1.5s" and
  // downloadStallTimeout as "nothing received for 1s". Change them together with those texts.
  AppServiceLimits limits;
  limits.connectTimeout = 5s;
  limits.checkTimeout = 1500ms;
  limits.downloadStallTimeout = 1s;
  limits.downloadTimeout = 20s;
  return limits;
}

// Runs each test in a fresh working directory: downloads land there.
class InTempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = fs::current_path();
    fs::current_path(dir_.path());
  }
  // Leaves the directory while dir_ still exists, since the fixture's members are destroyed after
  // TearDown.
  void TearDown() override { fs::current_path(previous_); }
  // Bare names of what lies directly in the test's directory; an empty result means a failed
  // download cleaned up after itself.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testing::TempDir dir_;
  fs::path previous_;
};

TEST(GetLatestUpdateVersionTest, Answers) {
  struct Case {
    const char* name;
    std::vector<std::string> service;
    std::string want;       // the newer version, or "" for none
    std::string wantError;  // a prefix of the error, "" when none
  };
  // Some rows depend on how versions are parsed. A missing name is read as an empty text, hence
  // the error for "". In 1.2.300 the last number exceeds 127, the largest a part can hold. In
  // 9.9.9.x/../../evil the parser would ignore what follows the third number, so it takes a
  // separate check of the name to refuse it.
  const Case cases[] = {
      {"the running version", {"--name", kRunning}, "", ""},
      {"a newer version", {"--name", "1.2.0"}, "1.2.0", ""},
      {"an older version", {"--name", "0.0.1-alpha.2"}, "", ""},
      {"member name in another case",
       {"--check-body", R"({"NAME": "1.2.0", "x": [1]})"},
       "1.2.0",
       ""},
      {"status 500",
       {"--check-status", "500"},
       "",
       "latest version check failed with status code: 500"},
      {"status 404",
       {"--check-status", "404"},
       "",
       "latest version check failed with status code: 404"},
      {"JSON without name",
       {"--check-body", R"({"version": "1.2.0"})"},
       "",
       "parsing \"\": invalid syntax"},
      {"not JSON", {"--check-body", "<html>"}, "", "cannot decode the latest version: "},
      {"name not a string",
       {"--check-body", R"({"name": 12})"},
       "",
       "cannot decode the latest version: \"name\" is not a string"},
      {"name out of range", {"--name", "1.2.300"}, "", "parsing \"300\": value out of range"},
      {"a name that leaves the folder",
       {"--name", "9.9.9.x/../../evil"},
       "",
       "the app service named the version \"9.9.9.x/../../evil\", which is not a plain version"},
  };
  for (const Case& c : cases) {
    testing::StandInAppService service(c.service);
    auto got = GetLatestUpdateVersion(service.baseUrl(), kRunning, "Tovalo", QuickLimits());
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      // Comparing just the beginning leaves the JSON decoder's own wording, after "cannot decode
      // the latest version: ", free to change.
      EXPECT_EQ(got.error().message().substr(0, c.wantError.size()), c.wantError)
          << c.name << ": " << got.error().message();
    }
    // Holds for the failing rows too: an error status or an unreadable body leads to no second
    // attempt.
    EXPECT_EQ(service.Requests(), kCheckTarget) << c.name;
  }
}

TEST(GetLatestUpdateVersionTest, TransportFaultsAndStallsEnd) {
  const int port = testing::FreeTcpPort();  // nothing listens there
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto refused = GetLatestUpdateVersion(base, kRunning, "Tovalo", QuickLimits());
  ASSERT_FALSE(refused.has_value());
  // rfind with position 0 can match at the very start and nowhere else, so this is a prefix test.
  // The system's text for the refused connection follows the prefix and is not compared.
  EXPECT_EQ(refused.error().message().rfind("Get \"" + base +
                                                "/product/versions/Tovalo/view-latest/"
                                                "?architecture=amd64&operating_system=linux\": ",
                                            0),
            0u)
      << refused.error().message();

  // The service takes the connection but holds back its answer, so it is checkTimeout that ends
  // the call, not connectTimeout.
  testing::StandInAppService stalled({"--stall", "check"});
  auto timedOut = GetLatestUpdateVersion(stalled.baseUrl(), kRunning, "Tovalo", QuickLimits());
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_NE(timedOut.error().message().find("no complete response within 1.5s"), std::string::npos)
      << timedOut.error().message();
}

using DownloadLatestUpdateTest = InTempDir;

TEST_F(DownloadLatestUpdateTest, DownloadsIntoTheWorkingDirectory) {
  // This text is longer than the "executable of version 1.2.0" line that arrives, so writing over
  // it without truncating would leave its tail and fail the exact comparison below.
  testing::WriteFile("tovalo_v1.2.0", "an older and longer download that must be replaced");
  testing::StandInAppService service({"--name", "1.2.0"});
  auto got = DownloadLatestUpdate(service.baseUrl(), "1.2.0", "Tovalo", QuickLimits());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, kInstructions);
  EXPECT_EQ(testing::ReadFile("tovalo_v1.2.0"), "executable of version 1.2.0\n");
  EXPECT_EQ(service.Requests(), kDownloadTarget);
  EXPECT_NE(fs::status("tovalo_v1.2.0").permissions() & fs::perms::owner_exec, fs::perms::none)
      << "the complete download is executable for its owner";
}

TEST(PlatformTest, TheTableNamesEachTarget) {
  struct Case {
    const char* name;
    Platform platform;
    const char* query;
    const char* newFile;
    const char* oldFile;
  };
  // The platform is passed as a value, so the Windows rows run on a Linux build as well. Both
  // architectures of a system share their file names and differ in the query alone.
  const Case cases[] = {
      {"windows amd64", kWindowsAmd64, "architecture=amd64&operating_system=windows",
       "tovalo_v1.2.0.exe", "tovalo.exe"},
      {"windows arm64", kWindowsArm64, "architecture=arm64&operating_system=windows",
       "tovalo_v1.2.0.exe", "tovalo.exe"},
      {"linux amd64", kLinuxAmd64, "architecture=amd64&operating_system=linux", "tovalo_v1.2.0",
       "tovalo"},
      {"linux arm64", kLinuxArm64, "architecture=arm64&operating_system=linux", "tovalo_v1.2.0",
       "tovalo"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PlatformQuery(c.platform), c.query) << c.name;
    EXPECT_EQ(NewAppFileName("Tovalo", "1.2.0", c.platform), c.newFile) << c.name;
    EXPECT_EQ(OldAppFileName("Tovalo", c.platform), c.oldFile) << c.name;
  }
  EXPECT_FALSE(kWindowsAmd64.needsExecutableMode);
  EXPECT_TRUE(kLinuxAmd64.needsExecutableMode);
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(PlatformQuery(kBuildPlatform), "architecture=amd64&operating_system=linux");
#endif
}

// A file that is still being written is never executable: the mode comes
// only with the last byte.
TEST_F(DownloadLatestUpdateTest, AnIncompleteDownloadIsNeverExecutable) {
  testing::StandInAppService service({"--name", "1.2.0", "--stall", "download"});
  // The watcher polls every 10 ms while the download waits out its one-second stall, which leaves
  // it many chances to see the partial file. `seen` needs no lock because it is read after the
  // join.
  std::atomic<bool> done = false;
  std::optional<fs::perms> seen;
  std::thread watcher([&] {
    while (!done) {
      std::error_code ec;
      auto status = fs::status("tovalo_v1.2.0", ec);
      // The file is missing before it is created and again once the failed download removes it.
      // Those polls change nothing, so `seen` keeps the last permissions found.
      if (!ec && fs::exists(status)) seen = status.permissions();
      std::this_thread::sleep_for(10ms);
    }
  });
  auto got = DownloadLatestUpdate(service.baseUrl(), "1.2.0", "Tovalo", QuickLimits());
  // Stop and join the watcher before the first ASSERT: a failed ASSERT returns from the test, and
  // destroying a thread that is still joinable ends the process.
  done = true;
  watcher.join();
  ASSERT_FALSE(got.has_value());
  ASSERT_TRUE(seen.has_value()) << "the file existed while the download waited";
  EXPECT_EQ(*seen & fs::perms::owner_exec, fs::perms::none);
}

TEST_F(DownloadLatestUpdateTest, FollowsARedirectWithTheDecodedPath) {
  testing::StandInAppService service({"--name", "1.2.0", "--download-redirect",
                                      "/files/tovalo%20v1.2.0%2Bbuild%7E1.exe?sig=a%2Fb"});
  auto got = DownloadLatestUpdate(service.baseUrl(), "1.2.0", "Tovalo", QuickLimits());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // The local name comes from the version asked for, not from the file name in the redirect.
  EXPECT_EQ(testing::ReadFile("tovalo_v1.2.0"), "executable of version 1.2.0\n");
  // Decoded, except what cannot stand on a request line (the space); the
  // query as it was.
  EXPECT_EQ(service.Requests(),
            std::string(kDownloadTarget) + "GET /files/tovalo%20v1.2.0+build~1.exe?sig=a%2Fb\n");
}

TEST_F(DownloadLatestUpdateTest, FailuresLeaveNoFileBehind) {
  struct Case {
    const char* name;
    std::vector<std::string> service;
    std::string wantError;  // a prefix, or a part after "..." at the start
  };
  const Case cases[] = {
      {"status 404",
       {"--download-status", "404"},
       "1.2.0 update download failed with status code 404"},
      {"status 500",
       {"--download-status", "500"},
       "1.2.0 update download failed with status code 500"},
      {"a redirect loop", {"--redirect-loop"}, "...stopped after 10 redirects"},
      {"a download that stalls",
       {"--stall", "download"},
       "...transfer stalled: nothing received for 1s"},
  };
  for (const Case& c : cases) {
    testing::StandInAppService service(c.service);
    auto got = DownloadLatestUpdate(service.baseUrl(), "1.2.0", "Tovalo", QuickLimits());
    ASSERT_FALSE(got.has_value()) << c.name;
    // A text after "..." may stand anywhere in the message, which suits errors that begin with the
    // request's address. Without the dots the whole message has to match.
    if (c.wantError.starts_with("...")) {
      EXPECT_NE(got.error().message().find(c.wantError.substr(3)), std::string::npos)
          << c.name << ": " << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.wantError) << c.name;
    }
    // The rows share one directory, so a file left by one row would also fail the rows after it.
    EXPECT_TRUE(Files().empty()) << c.name << ": the failed download left a file";
  }
}

TEST_F(DownloadLatestUpdateTest, RedirectLoopIsBounded) {
  testing::StandInAppService service({"--redirect-loop"});
  auto got = DownloadLatestUpdate(service.baseUrl(), "1.2.0", "Tovalo", QuickLimits());
  ASSERT_FALSE(got.has_value());
  const std::string requests = service.Requests();
  size_t loops = 0;
  // Counts the /loop/ requests and leaves out the first one, to download-latest. Ten of them agree
  // with the error "stopped after 10 redirects": the eleventh redirect is not followed.
  for (size_t at = requests.find("GET /loop/"); at != std::string::npos;
       at = requests.find("GET /loop/", at + 1)) {
    ++loops;
  }
  EXPECT_EQ(loops, 10u) << requests;
}

TEST_F(DownloadLatestUpdateTest, RefusesNamesThatAreNotPlainVersions) {
  testing::StandInAppService service;
  // Path separators of both kinds, a bare "..", a blank, a line break and the empty name are
  // refused. The name becomes part of a file name and of the request, so the refusal has to come
  // before either is made.
  for (const char* name : {"1.0.0/../../x", "..", "1.0.0\\evil", "1.0.0 x", "", "1.0.0\n"}) {
    auto got = DownloadLatestUpdate(service.baseUrl(), name, "Tovalo", QuickLimits());
    ASSERT_FALSE(got.has_value()) << name;
    EXPECT_EQ(got.error().message().rfind("the app service named the version ", 0), 0u)
        << got.error().message();
  }
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(service.Requests(), "") << "no request for a refused name";
  // The plain form still admits letters of both cases, digits, dots, hyphens, plus signs and
  // underscores, so pre-release and build suffixes pass.
  for (const char* name : {"1.2.0", "1.0.0-rc.1+build_7", "V2.0.0"}) {
    EXPECT_TRUE(CheckPlainVersionName(name).has_value()) << name;
  }
}

TEST_F(DownloadLatestUpdateTest, FileThatCannotBeCreatedSendsNoRequest) {
  // A directory under the target name makes opening the file for writing fail. The empty record of
  // requests then shows that the file is opened before the service is asked for anything.
  fs::create_directory("tovalo_v1.2.0");
  testing::StandInAppService service;
  auto got = DownloadLatestUpdate(service.baseUrl(), "1.2.0", "Tovalo", QuickLimits());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "open tovalo_v1.2.0: Is a directory");
  EXPECT_EQ(service.Requests(), "");
}

// ---------------------------------------------------------------------------
// The start-up step, with a scripted terminal.

class ScriptedTerminal : public cli::CustomTerminal {
 public:
  explicit ScriptedTerminal(std::deque<std::string> lines) : lines_(std::move(lines)) {}
  Result<std::string> ReadLine() override {
    // Running out of scripted lines stands for the end of input. StartupChecks hands this error on
    // unchanged, as the "end of input" row in Flows expects.
    if (lines_.empty()) return Fail("EOF");
    std::string line = lines_.front();
    lines_.pop_front();
    return line;
  }
  Result<size_t> Write(std::string_view bytes) override {
    // Collects the output in one string, so that a test can compare the whole screen, including
    // the order of question and progress line.
    written_.append(bytes);
    return bytes.size();
  }
  const std::string& written() const { return written_; }

 private:
  std::deque<std::string> lines_;
  std::string written_;
};

using StartupChecksTest = InTempDir;

TEST_F(StartupChecksTest, Flows) {
  const std::string question =
      "A new version 1.2.0 is available for download. Do you wish to download it? "
      "[Type in any of:  N, Y]\nN) No\nY) Yes\n";
  struct Case {
    const char* name;
    std::vector<std::string> service;
    std::deque<std::string> answers;
    std::string wantError;  // "" for success
    std::string wantScreen;
    bool wantFile;
  };
  // A successful download is reported as an error whose message is the instructions, so
  // StartupChecks succeeds only when no update was fetched: nothing newer, or the answer no. The
  // answers " n ", "y" and "Y" show that surrounding blanks and letter case do not matter.
  const Case cases[] = {
      {"no newer version", {"--name", kRunning}, {}, "", "", false},
      {"newer, answered n", {"--name", "1.2.0"}, {" n "}, "", question, false},
      {"newer, answered y",
       {"--name", "1.2.0"},
       {"y"},
       kInstructions,
       question + "Update Download started.\n",
       true},
      {"newer, end of input", {"--name", "1.2.0"}, {}, "EOF", question, false},
      {"newer, y, download fails",
       {"--name", "1.2.0", "--download-status", "404"},
       {"Y"},
       "1.2.0 update download failed with status code 404",
       question + "Update Download started.\n",
       false},
      {"check fails",
       {"--check-status", "500"},
       {},
       "latest version check failed with status code: 500",
       "",
       false},
  };
  for (const Case& c : cases) {
    testing::StandInAppService service(c.service);
    ScriptedTerminal terminal(c.answers);
    const cli::QuillonexArgs args{
        .Version = kRunning, .ProductName = "Tovalo", .AppServiceBaseUrl = service.baseUrl()};
    Status got = cli::StartupChecks(&terminal, args, QuickLimits());
    if (c.wantError.empty()) {
      EXPECT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.wantError) << c.name;
    }
    EXPECT_EQ(terminal.written(), c.wantScreen) << c.name;
    EXPECT_EQ(fs::exists("tovalo_v1.2.0"), c.wantFile) << c.name;
    // Clears the way for the next row, since the rows share a directory and later ones expect no
    // file. Removing a file that does not exist is not an error here.
    fs::remove("tovalo_v1.2.0");
  }
}

TEST(StartupChecksWithoutTerminalTest, NeedsAConsoleOnStandardInput) {
  // Standard input is pointed at a temporary file, which is not a terminal, and restored before
  // the first ASSERT so that a failure cannot leave later tests reading from it.
  const int saved = ::dup(STDIN_FILENO);
  std::FILE* file = std::tmpfile();
  ::dup2(::fileno(file), STDIN_FILENO);
  // With no terminal given, the real standard input is used. The expected message is the system's
  // text for ENOTTY, not a connection error for the address passed in, so the missing console
  // decides the outcome.
  Status got =
      cli::StartupChecks(nullptr, cli::QuillonexArgs{kRunning, "Tovalo", "http://127.0.0.1:1"});
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  std::fclose(file);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "Inappropriate ioctl for device");
}

// ---------------------------------------------------------------------------
// The periodic check.

TEST(NewVersionCheckTaskTest, LogsEachCheck) {
  struct Case {
    const char* name;
    std::vector<std::string> service;
    std::string wantBetween;  // what the check logs between its two fixed lines
  };
  const Case cases[] = {
      {"newer version",
       {"--name", "1.2.0"},
       "=======\n\nA new version 1.2.0 is available for download\n\n==========\n"},
      {"no newer version", {"--name", kRunning}, ""},
      {"check fails",
       {"--check-status", "500"},
       "latest version check failed with status code: 500\n"},
  };
  for (const Case& c : cases) {
    testing::StandInAppService service(c.service);
    testing::TempDir dir;
    std::FILE* logFile = std::fopen(dir.File("log").c_str(), "w+");
    core::SetLogOutput(logFile);
    {
      // The inner block ends the task before the log output is reset and the file closed;
      // otherwise a check still running could write to a closed file.
      BackgroundTask task(
          MakeNewVersionCheckTask(service.baseUrl(), kRunning, "Tovalo", 50ms, QuickLimits()));
      EXPECT_TRUE(testing::WaitUntil([&] {
        return testing::ReadFile(dir.File("log")).find("Done checking new version") !=
               std::string::npos;
      })) << c.name;
    }
    core::SetLogOutput(nullptr);
    std::fclose(logFile);

    // The first check: each log call starts with the date and time.
    std::string log = testing::ReadFile(dir.File("log"));
    // At an interval of 50 ms further checks may have been logged by now, so the log is cut after
    // the first one. 26 is the length of "Done checking new version" with its line break.
    log = log.substr(0, log.find("Done checking new version\n") + 26);
    // A log call may span several lines with a stamp on the first alone, so lines such as
    // "==========" and blank ones pass through as they are. The stamp and the blank after it take
    // 10 + 1 + 8 + 1 = 20 characters.
    auto stripStamps = [](std::string text) {
      std::string out;
      size_t at = 0;
      while (at < text.size()) {
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at + 1);
        // "YYYY/MM/DD hh:mm:ss " on the lines that start a log call.
        if (line.size() > 20 && line[4] == '/' && line[7] == '/' && line[13] == ':') {
          line = line.substr(20);
        }
        out += line;
        at = end + 1;
      }
      return out;
    };
    EXPECT_EQ(stripStamps(log),
              "Checking For new version\n" + c.wantBetween + "Done checking new version\n")
        << c.name << ":\n"
        << log;
  }
}

TEST(NewVersionCheckTaskTest, FirstCheckComesOneIntervalAfterMaking) {
  testing::StandInAppService service({"--name", "1.2.0"});
  {
    // The task is destroyed right after it is made. This also needs the destructor to cut the wait
    // short, or the test would last a whole interval.
    BackgroundTask task(
        MakeNewVersionCheckTask(service.baseUrl(), kRunning, "Tovalo", kNewVersionCheckInterval));
  }
  EXPECT_EQ(service.Requests(), "") << "stopped before its first interval ended";
}

// ---------------------------------------------------------------------------
// Proxy choice and request targets.

TEST(HttpGetTest, TheProxyOfTheEnvironmentCarriesTheRequest) {
  // The stand-in also answers requests in proxy form; the app-service host
  // is never resolved, since the proxy takes the request.
  testing::StandInAppService proxy({"--name", "1.2.0"});
  ::setenv("http_proxy", proxy.baseUrl().c_str(), 1);
  // The variable is set around this call alone and removed before the first ASSERT, because a
  // failed ASSERT would return with the proxy still in force for later tests.
  auto got =
      GetLatestUpdateVersion("http://app-service.invalid", kRunning, "Tovalo", QuickLimits());
  ::unsetenv("http_proxy");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, "1.2.0");
  EXPECT_EQ(proxy.Requests(),
            "GET http://app-service.invalid/product/versions/Tovalo/view-latest/"
            "?architecture=amd64&operating_system=linux\n");
}

TEST_F(DownloadLatestUpdateTest, RedirectThroughTheProxyOfTheEnvironment) {
  testing::StandInAppService proxy({"--name", "1.2.0", "--download-redirect", "/files/a%2Bb.exe"});
  ::setenv("http_proxy", proxy.baseUrl().c_str(), 1);
  // The redirect names a path without a host, which is resolved against the app service and not
  // the proxy. Both requests therefore carry app-service.invalid:81, with the port kept, and %2B
  // arrives as a plus sign.
  auto got =
      DownloadLatestUpdate("http://app-service.invalid:81", "1.2.0", "Tovalo", QuickLimits());
  ::unsetenv("http_proxy");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(proxy.Requests(),
            "GET http://app-service.invalid:81/product/versions/Tovalo/download-latest/"
            "?architecture=amd64&operating_system=linux\n"
            "GET http://app-service.invalid:81/files/a+b.exe\n");
}

TEST(HttpGetTest, DecodedRequestTarget) {
  struct Case {
    const char* path;
    const char* query;
    const char* want;
  };
  // Decoding goes character by character: %2F and %7E become "/" and "~", while blanks, line
  // breaks and bytes outside ASCII stay encoded. A decoded line break would end the request line
  // and start a header. The query is passed through untouched, and an empty path becomes "/".
  const Case cases[] = {
      {"/a%2Fb%7E", "", "/a/b~"},
      {"/x", "q=%2F", "/x?q=%2F"},
      {"/a%20b%0D%0AHost:%20evil", "", "/a%20b%0D%0AHost:%20evil"},
      {"/%C3%A9", "", "/%C3%A9"},
      {"", "", "/"},
  };
  for (const Case& c : cases) {
    // value_or turns a failure into the text "error", so a refused row shows up as an ordinary
    // mismatch.
    EXPECT_EQ(net::DecodedRequestTarget(c.path, c.query).value_or("error"), c.want) << c.path;
  }
  // An escape with a digit that is not hexadecimal, or one cut short, fails the whole call instead
  // of being passed on as written.
  EXPECT_FALSE(net::DecodedRequestTarget("/a%zz", "").has_value());
  EXPECT_FALSE(net::DecodedRequestTarget("/a%2", "").has_value());
}

}  // namespace
}  // namespace tovalo::update
