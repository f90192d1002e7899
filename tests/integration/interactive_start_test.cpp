// The interactive start as a user meets it: the built binary on a real
// (pseudo-)terminal, asking about the version that the stand-in app service
// announces at the build's app-service base URL.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "support/app_service.h"
#include "support/process.h"
#include "support/pty.h"

extern char** environ;

namespace tovalo::testing {
namespace {

constexpr const char* kQuestion =
    "A new version 1.2.0 is available for download. Do you wish to download it? "
    "[Type in any of:  N, Y]\r\nN) No\r\nY) Yes\r\n>";

// The port of the build's app-service base URL when it lies on 127.0.0.1,
// else 0.
int AppServicePort() {
  const std::string base = app::kAppServiceBaseUrl;
  const std::string prefix = "http://127.0.0.1:";
  if (base.rfind(prefix, 0) != 0) return 0;
  return std::stoi(base.substr(prefix.size()));
}

// The binary running with the pseudo-terminal as its console (standard input,
// output and error) in `workingDir`; killed when destroyed.
class TovaloOnTerminal {
 public:
  TovaloOnTerminal(PseudoTerminal& pty, const std::vector<std::string>& args,
                   const std::string& workingDir) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_adddup2(&actions, pty.slave(), fd);
    posix_spawn_file_actions_addchdir_np(&actions, workingDir.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    std::vector<std::string> argv = {TovaloExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  ~TovaloOnTerminal() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status_, 0);
    }
  }
  // Waits for the exit; its status, or -1 when it did not end in time or by
  // a signal.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    WaitUntil([&] { return exited_ || (exited_ = ::waitpid(pid_, &status_, WNOHANG) == pid_); },
              timeout);
    return exited_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
};

class InteractiveStartBinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (AppServicePort() == 0) GTEST_SKIP() << "the build's app service is not on 127.0.0.1";
    original_ = pty_.Mode();
  }

  PseudoTerminal pty_;
  TempDir dir_;
  termios original_{};
};

TEST_F(InteractiveStartBinaryTest, AnsweredYesDownloadsAndEndsWithTheInstructions) {
  StandInAppService service({"--name", "1.2.0"}, AppServicePort());
  TovaloOnTerminal tovalo(pty_, {"run", "-c", dir_.File("none.json")}, dir_.path());
  ASSERT_TRUE(pty_.WaitForScreen(kQuestion)) << pty_.Screen();
  pty_.Type("y\r");
  EXPECT_EQ(tovalo.Wait(), 1);
  const std::string screen = pty_.Screen();
  EXPECT_NE(screen.find(std::string(kQuestion) + "y\r\nUpdate Download started.\r\n"),
            std::string::npos)
      << screen;
  // The fatal line comes after the console is back in its own mode, which
  // turns line feeds into CR LF again.
  EXPECT_NE(screen.find(" Error running CLI App: Successfully downloaded version 1.2.0 to this "
                        "folder.\r\n- Delete 'tovalo.exe'\r\n- Rename 'tovalo_v1.2.0.exe' to "
                        "'tovalo.exe'\r\nthen run the app as usual\r\n"),
            std::string::npos)
      << screen;
  EXPECT_EQ(ReadFile(dir_.File("tovalo_v1.2.0.exe")), "executable of version 1.2.0\n");
  EXPECT_TRUE(SameMode(pty_.Mode(), original_));
}

TEST_F(InteractiveStartBinaryTest, AnsweredNoGoesOnToTheService) {
  StandInAppService service({"--name", "1.2.0"}, AppServicePort());
  TovaloOnTerminal tovalo(pty_, {"run", "-c", dir_.File("none.json")}, dir_.path());
  ASSERT_TRUE(pty_.WaitForScreen(kQuestion)) << pty_.Screen();
  EXPECT_FALSE(SameMode(pty_.Mode(), original_)) << "raw while asking";
  pty_.Type("n\r");
  // Past the start-up checks the service goes on with its settings: here it
  // meets the missing pipeline file (or, in a build without the service,
  // ends at once).
  const int exitCode = tovalo.Wait();
  const std::string screen = pty_.Screen();
  EXPECT_EQ(screen.find("Error running CLI App"), std::string::npos) << screen;
  EXPECT_TRUE(exitCode == 0 ||
              screen.find("error loading pipeline configuration") != std::string::npos)
      << exitCode << "\n"
      << screen;
  EXPECT_FALSE(std::filesystem::exists(dir_.File("tovalo_v1.2.0.exe")));
  EXPECT_TRUE(SameMode(pty_.Mode(), original_));
}

TEST_F(InteractiveStartBinaryTest, CtrlCAtTheQuestionEndsTheStart) {
  StandInAppService service({"--name", "1.2.0"}, AppServicePort());
  TovaloOnTerminal tovalo(pty_, {"run", "-c", dir_.File("none.json")}, dir_.path());
  ASSERT_TRUE(pty_.WaitForScreen(kQuestion)) << pty_.Screen();
  pty_.Type("\x03");
  EXPECT_EQ(tovalo.Wait(), 1);
  EXPECT_NE(pty_.Screen().find(" Error running CLI App: EOF\r\n"), std::string::npos)
      << pty_.Screen();
  EXPECT_TRUE(SameMode(pty_.Mode(), original_));
}

TEST(InteractiveStartBinaryNoConsoleTest, StandardInputFromAFile) {
  RunOptions options;
  options.stdinText = "y\n";
  ProcessResult r = RunProcess({TovaloExe(), "run"}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(" Error running CLI App: error setting up terminal: Inappropriate ioctl for "
                       "device\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tovalo::testing
