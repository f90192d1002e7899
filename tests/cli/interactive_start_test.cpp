#include "cli/interactive_start.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "support/app_service.h"
#include "support/matchers.h"
#include "support/process.h"
#include "support/pty.h"

namespace tovalo::lib {
namespace {

using ::tovalo::testing::ErrorIs;
using ::tovalo::testing::IsOk;

namespace fs = std::filesystem;

// Has CR LF because raw mode leaves line ends alone; the last `>` is the prompt, and the typed
// answer follows it on the same line.
constexpr const char* kQuestion =
    "A new version 1.2.0 is available for download. Do you wish to download it? "
    "[Type in any of:  N, Y]\r\nN) No\r\nY) Yes\r\n>";

// Runs the interactive start with a pseudo-terminal as standard input, in a
// fresh working directory.
class InteractiveStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousDir_ = fs::current_path();
    fs::current_path(dir_.path());
    // The old standard input is kept as a duplicate before it is replaced, because dup2 closes the
    // descriptor it overwrites.
    savedStdin_ = ::dup(STDIN_FILENO);
    ::dup2(pty_.slave(), STDIN_FILENO);
    original_ = pty_.Mode();
  }
  // The thread is still running here when an assertion has left the test early. It has to be
  // joined before the fixture goes away, since destroying a joinable std::thread ends the program.
  void TearDown() override {
    if (start_.joinable()) {
      pty_.Type("\x03");  // a start still waiting for an answer ends
      start_.join();
    }
    ::dup2(savedStdin_, STDIN_FILENO);
    ::close(savedStdin_);
    fs::current_path(previousDir_);
  }

  void Start(const std::string& appServiceBaseUrl) {
    config_.ProductName = "Tovalo";
    config_.Version = "0.0.1-alpha.3";
    config_.AppServiceBaseUrl = appServiceBaseUrl;
    // The settings are filled before the thread exists and result_ is read only after the join, so
    // neither needs a lock.
    start_ = std::thread([this] { result_ = RunInteractiveStart(config_); });
  }
  Status Finish() {
    start_.join();
    return result_;
  }
  bool Restored() { return testing::SameMode(pty_.Mode(), original_); }

  testing::TempDir dir_;
  testing::PseudoTerminal pty_;
  fs::path previousDir_;
  int savedStdin_ = -1;
  termios original_{};
  Config config_;
  std::thread start_;
  Status result_;
};

TEST_F(InteractiveStartTest, NoNewerVersionStartsWithoutAQuestion) {
  testing::StandInAppService service({"--name", "0.0.1-alpha.3"});
  Start(service.baseUrl());
  Status got = Finish();
  EXPECT_THAT(got, IsOk());
  EXPECT_EQ(pty_.Screen(), "");
  EXPECT_TRUE(Restored());
}

TEST_F(InteractiveStartTest, AnsweredNoAfterARetry) {
  testing::StandInAppService service({"--name", "1.2.0"});
  Start(service.baseUrl());
  ASSERT_TRUE(pty_.WaitForScreen(kQuestion)) << pty_.Screen();
  // Read while the start waits for the answer. With ISIG off, ctrl-c arrives as a plain byte
  // instead of raising a signal, which the `\x03` keys in these tests depend on.
  const termios during = pty_.Mode();
  EXPECT_EQ(during.c_lflag & (ECHO | ICANON | ISIG), 0u) << "raw while asking";
  pty_.Type("x\r");
  ASSERT_TRUE(pty_.WaitForScreen(kQuestion, 2)) << pty_.Screen();
  pty_.Type("n\r");
  Status got = Finish();
  EXPECT_THAT(got, IsOk());
  EXPECT_EQ(pty_.Screen(), std::string(kQuestion) +
                               "x\r\nYour answer is not among those provided. Try Again.\r\n" +
                               kQuestion + "n\r\n");
  EXPECT_TRUE(Restored());
  EXPECT_FALSE(fs::exists("tovalo_v1.2.0"));
}

TEST_F(InteractiveStartTest, AnsweredYesDownloadsAndStops) {
  testing::StandInAppService service({"--name", "1.2.0"});
  Start(service.baseUrl());
  ASSERT_TRUE(pty_.WaitForScreen(kQuestion)) << pty_.Screen();
  pty_.Type("y\r");
  Status got = Finish();
  // A finished download comes back as an error, unlike a No, so the caller can tell that the app
  // should not go on.
  EXPECT_THAT(got, ErrorIs("Successfully downloaded version 1.2.0 to this folder.\n"
                           "- Delete 'tovalo'\n"
                           "- Rename 'tovalo_v1.2.0' to 'tovalo'\n"
                           "then run the app as usual\n"));
  EXPECT_EQ(pty_.Screen(), std::string(kQuestion) + "y\r\nUpdate Download started.\r\n");
  EXPECT_EQ(testing::ReadFile("tovalo_v1.2.0"), "executable of version 1.2.0\n");
  EXPECT_TRUE(Restored());
}

TEST_F(InteractiveStartTest, FailuresAreReturnedUnchanged) {
  struct Case {
    const char* name;
    std::vector<std::string> service;
    std::string keys;  // typed at the question; "" when none is asked
    std::string wantError;
  };
  const Case cases[] = {
      {"ctrl-c at the question", {"--name", "1.2.0"}, "\x03", "EOF"},
      {"ctrl-d at the question", {"--name", "1.2.0"}, "\x04", "EOF"},
      {"check fails",
       {"--check-status", "500"},
       "",
       "latest version check failed with status code: 500"},
      {"download fails",
       {"--name", "1.2.0", "--download-status", "404"},
       "y\r",
       "1.2.0 update download failed with status code 404"},
  };
  int asked = 0;  // the screen keeps what earlier cases showed
  for (const Case& c : cases) {
    testing::StandInAppService service(c.service);
    Start(service.baseUrl());
    if (!c.keys.empty()) {
      // Typing only once the question shows: the console is raw by then.
      ASSERT_TRUE(pty_.WaitForScreen(kQuestion, ++asked)) << c.name << ": " << pty_.Screen();
      pty_.Type(c.keys);
    }
    Status got = Finish();
    EXPECT_THAT(got, ErrorIs(c.wantError)) << c.name;
    EXPECT_TRUE(Restored()) << c.name;
    EXPECT_FALSE(fs::exists("tovalo_v1.2.0")) << c.name;
  }
}

// Uses a plain file, on which the terminal request fails with ENOTTY. Closing the file leaves
// standard input open, as dup2 made it a separate descriptor. The terminal's error comes back
// rather than one about the service.
TEST_F(InteractiveStartTest, StandardInputThatIsNoConsole) {
  std::FILE* file = std::tmpfile();
  ::dup2(::fileno(file), STDIN_FILENO);
  Start("http://127.0.0.1:1");
  Status got = Finish();
  std::fclose(file);
  EXPECT_THAT(got, ErrorIs("error setting up terminal: Inappropriate ioctl for device "
                           "(no terminal: start with --daemon)"));
}

}  // namespace
}  // namespace tovalo::lib
