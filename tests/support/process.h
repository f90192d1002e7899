#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

// Helpers for tests that run real programs: the built binary, local servers.
namespace tovalo::testing {

// Path of the built `tovalo` executable.
std::string TovaloExe();
// Path of the same program built with short connection limits
// (support/short_limits_main.cpp).
std::string ShortLimitsTovaloExe();
// The source tree and the build tree.
std::string SourceDir();
std::string BinaryDir();

struct RunOptions {
  std::string stdinText;                     // fed to standard input, then closed
  std::map<std::string, std::string> env;    // added to (or replacing) the environment
  std::string workingDir;                    // empty: the test's own
  std::chrono::milliseconds timeout{60000};  // the child is killed after this
};

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or the timeout
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs `argv` to completion and collects its output.
ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options = {});

// A program started in the background, with its standard output and error
// written to files. It is killed (SIGKILL) and reaped when destroyed.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const RunOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until `text` appears in standard output or error, or the timeout.
  bool WaitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // True while the process has not exited.
  bool Running();
  // Sends `signal` and waits for the exit; returns the exit code, or -1.
  int Stop(int signal = 15);

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::string outPath_;
  std::string errPath_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeTcpPort();

// A fresh directory, removed with its contents when destroyed.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
// The text of tests/fixtures/<relativePath> in the source tree ("" when it
// cannot be read).
std::string ReadFixture(const std::string& relativePath);
void WriteFile(const std::string& path, const std::string& content);

// Polls `predicate` every 10 ms until it holds or the timeout passes.
template <typename Predicate>
bool WaitUntil(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace tovalo::testing

#include <thread>

template <typename Predicate>
bool tovalo::testing::WaitUntil(Predicate predicate, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return predicate();
}
