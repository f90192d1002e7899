// The interactive start as a user meets it: the built binary on a real
// (pseudo-)terminal, asking about the version that the stand-in app service
// announces at the build's app-service base URL.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/build_info.h"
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
  const std::string base = build::kAppServiceBaseUrl;
  const std::string prefix = "http://127.0.0.1:";
  if (base.rfind(prefix, 0) != 0) return 0;
  return std::stoi(base.substr(prefix.size()));
}

// The binary running with the pseudo-terminal as its console (standard input,
// output and error) in `workingDir`; killed when destroyed.
class TovaloOnTerminal {
 public:
  TovaloOnTerminal(PseudoTerminal& pty, const std::vector<std::string>& args,
                   const std::string& workingDir, const std::vector<std::string>& extraEnv = {}) {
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
    std::vector<std::string> env(extraEnv);
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, cargv[0], &actions, &attr, cargv.data(), cenv.data()) != 0) pid_ = -1;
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

// One test for all cases on a terminal: they share the build's fixed
// app-service port, so they must not run side by side.
TEST(InteractiveStartBinaryTest, OnATerminal) {
  if (AppServicePort() == 0) GTEST_SKIP() << "the build's app service is not on 127.0.0.1";
  struct Case {
    const char* name;
    std::vector<std::string> service;
    std::string keys;                 // typed once the question shows; "" for no question
    std::vector<std::string> screen;  // shown, in this order
    bool wantFile;
    bool startsTheService;  // else it ends with exit status 1
  };
  const std::string question = kQuestion;
  const Case cases[] = {
      {"answered y",
       {"--name", "1.2.0"},
       "y\r",
       {question + "y\r\nUpdate Download started.\r\n",
        // The fatal line comes after the console is back in its own mode,
        // which turns line feeds into CR LF again.
        " Error running CLI App: Successfully downloaded version 1.2.0 to this folder.\r\n"
        "- Delete 'tovalo'\r\n- Rename 'tovalo_v1.2.0' to 'tovalo'\r\n"
        "then run the app as usual\r\n"},
       true,
       false},
      {"answered n after a retry",
       {"--name", "1.2.0"},
       "x\rn\r",
       {question + "x\r\nYour answer is not among those provided. Try Again.\r\n" + question +
        "n\r\n"},
       false,
       true},
      {"no newer version", {"--name", "0.0.1-alpha.3"}, "", {}, false, true},
      {"ctrl-c at the question",
       {"--name", "1.2.0"},
       "\x03",
       {question + "\r\n", " Error running CLI App: EOF\r\n"},
       false,
       false},
      {"the check fails",
       {"--check-status", "503"},
       "",
       {" Error running CLI App: latest version check failed with status code: 503\r\n"},
       false,
       false},
  };
  for (const Case& c : cases) {
    PseudoTerminal pty;
    TempDir dir;
    const termios original = pty.Mode();
    StandInAppService service(c.service, AppServicePort());
    TovaloOnTerminal tovalo(pty, {"run", "-c", dir.File("none.json")}, dir.path());
    if (!c.keys.empty()) {
      ASSERT_TRUE(pty.WaitForScreen(kQuestion)) << c.name << "\n" << pty.Screen();
      EXPECT_FALSE(SameMode(pty.Mode(), original)) << c.name << ": raw while asking";
      pty.Type(c.keys);
    }
    const int exitCode = tovalo.Wait();
    const std::string screen = pty.Screen();
    size_t at = 0;
    for (const std::string& part : c.screen) {
      at = screen.find(part, at);
      ASSERT_NE(at, std::string::npos) << c.name << ": missing\n" << part << "\nin\n" << screen;
    }
    if (c.startsTheService) {
      // Past the start-up checks the service goes on with its settings: here
      // it meets the missing pipeline file (or, in a build without the
      // service, ends at once).
      EXPECT_EQ(screen.find("Error running CLI App"), std::string::npos) << c.name << "\n"
                                                                         << screen;
      EXPECT_TRUE(exitCode == 0 ||
                  screen.find("error loading pipeline configuration") != std::string::npos)
          << c.name << ": " << exitCode << "\n"
          << screen;
    } else {
      EXPECT_EQ(exitCode, 1) << c.name;
    }
    if (c.wantFile) {
      EXPECT_EQ(ReadFile(dir.File("tovalo_v1.2.0")), "executable of version 1.2.0\n") << c.name;
    } else {
      EXPECT_FALSE(std::filesystem::exists(dir.File("tovalo_v1.2.0"))) << c.name;
    }
    EXPECT_TRUE(SameMode(pty.Mode(), original)) << c.name << ": console mode restored";
  }
}

TEST(InteractiveStartBinaryNoConsoleTest, StandardInputFromAFile) {
  RunOptions options;
  options.stdinText = "y\n";
  ProcessResult r = RunProcess({TovaloExe(), "run"}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find(" Error running CLI App: error setting up terminal: Inappropriate ioctl for "
                       "device (no terminal: start with --daemon)\n"),
            std::string::npos)
      << r.err;

  // Without the update offer there is nothing to ask: the start goes on to
  // the pipeline file, and the app service is never asked.
  StandInAppService service({"--name", "1.2.0"});
  TempDir dir;
  ProcessResult quiet = RunProcess({TovaloExe(), "run", "--no-update-check", "--app-service-url",
                                    service.baseUrl(), "-c", dir.File("none.json")},
                                   options);
  EXPECT_EQ(quiet.exitCode, 1);
  EXPECT_EQ(quiet.err.find("Error running CLI App"), std::string::npos) << quiet.err;
  EXPECT_NE(quiet.err.find("error loading pipeline configuration"), std::string::npos) << quiet.err;
  EXPECT_EQ(service.Requests(), "");
}

// The operator chooses the app service at run time: the environment's
// TOVALO_APP_SERVICE_URL over the build's, --app-service-url over both; and
// --no-update-check asks nothing at all, on a terminal too.
TEST(InteractiveStartBinaryTest, TheOperatorChoosesTheAppService) {
  StandInAppService chosen({"--name", "1.2.0"});
  StandInAppService other({"--name", "1.2.0"});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    bool wantQuestion;  // from `chosen`; `other` is never asked
  };
  const std::string byEnv = "TOVALO_APP_SERVICE_URL=" + chosen.baseUrl() + "/";
  const Case cases[] = {
      {"environment", {}, {byEnv}, true},
      {"option over environment",
       {"--app-service-url", chosen.baseUrl()},
       {"TOVALO_APP_SERVICE_URL=" + other.baseUrl()},
       true},
      {"no update check", {"--no-update-check"}, {byEnv}, false},
  };
  int asked = 0;
  for (const Case& c : cases) {
    PseudoTerminal pty;
    TempDir dir;
    std::vector<std::string> args = {"run", "-c", dir.File("none.json")};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TovaloOnTerminal tovalo(pty, args, dir.path(), c.env);
    if (c.wantQuestion) {
      ASSERT_TRUE(pty.WaitForScreen(kQuestion)) << c.name << "\n" << pty.Screen();
      pty.Type("n\r");
      ++asked;
    }
    EXPECT_EQ(tovalo.Wait(), 1) << c.name;
    const std::string screen = pty.Screen();
    EXPECT_EQ(screen.find("Do you wish") != std::string::npos, c.wantQuestion) << c.name << "\n"
                                                                               << screen;
    EXPECT_NE(screen.find("error loading pipeline configuration"), std::string::npos)
        << c.name << "\n"
        << screen;
  }
  const std::string requests = chosen.Requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), '\n'), asked) << requests;
  EXPECT_EQ(other.Requests(), "");
}

}  // namespace
}  // namespace tovalo::testing
