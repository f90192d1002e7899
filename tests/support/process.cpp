/*
 * Runs programs for tests through posix_spawnp and catches their output in files, so a child can
 * write any amount without the test reading along. RunProcess waits for the end under a deadline,
 * while ChildProcess leaves the child running and rereads its files on each call. Both start the
 * child through Spawn, which gives it its own process group, and kills go to that group through
 * the negative pid. Within ChildProcess, `reaped_` and `status_` let Running, Stop and the
 * destructor collect the exit status just once.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tovalo::testing {
namespace {

// Goes through a map so that `extra` replaces an inherited name instead of adding a second entry.
// The split is at the first '=', so "A=b=c" gives the name "A" and the value "b=c".
std::vector<std::string> BuildEnv(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// The pointers lead into `strings`, which must stay alive and unchanged while they are used. The
// closing null marks the end of the list for posix_spawnp.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

pid_t Spawn(const std::vector<std::string>& argv, const RunOptions& options, int stdinFd, int outFd,
            int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copies at 0, 1 and 2 stay open across exec, while the descriptors they come from were
  // opened with O_CLOEXEC and do not leak into the program.
  posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Own process group, so that Stop can signal the child and its children.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Group 0 stands for a new group whose id is the child's own pid, which is why kill(-pid)
  // reaches it.
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> args = argv;
  std::vector<std::string> env = BuildEnv(options.env);
  auto cargs = CStrings(args);
  auto cenv = CStrings(env);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargs[0], &actions, &attr, cargs.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so the message is made from `rc` and not from
  // errno.
  if (rc != 0) throw std::runtime_error("spawn " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

// An exit with 3 gives 3; death by a signal has no exit code and gives -1.
int ExitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

std::string TovaloExe() { return TOVALO_EXE; }
std::string ShortLimitsTovaloExe() { return TOVALO_SHORT_LIMITS_EXE; }
std::string SourceDir() { return TOVALO_SOURCE_DIR; }
std::string BinaryDir() { return TOVALO_BINARY_DIR; }

// The input is written in full before the start, so the child meets end of file right after the
// text. The output is read back before `dir` goes out of scope and removes the files.
ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  TempDir dir;
  std::string inPath = dir.File("stdin"), outPath = dir.File("stdout"),
              errPath = dir.File("stderr");
  WriteFile(inPath, options.stdinText);
  int in = ::open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_t pid = Spawn(argv, options, in, out, err);
  ::close(in);
  ::close(out);
  ::close(err);

  ProcessResult result;
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  int status = 0;
  // With WNOHANG waitpid returns 0 while the child still runs. The exit is checked before the
  // deadline, so a child that has just finished does not count as timed out.
  while (true) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      result.timedOut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The child may still exit by itself between the last check and the kill; -1 is set here so that
  // a timeout never carries an exit code.
  result.exitCode = result.timedOut ? -1 : ExitCodeOf(status);
  result.out = ReadFile(outPath);
  result.err = ReadFile(errPath);
  return result;
}

// The unique name from mkstemp serves as a stem: "/tmp/tovalo-child-abc123" leads to "abc123.out"
// and "abc123.err" beside it. Standard input is /dev/null, so the child reads end of file at once.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const RunOptions& options) {
  char tmpl[] = "/tmp/tovalo-child-XXXXXX";
  int fd = ::mkstemp(tmpl);
  ::close(fd);
  outPath_ = std::string(tmpl) + ".out";
  errPath_ = std::string(tmpl) + ".err";
  ::unlink(tmpl);
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  pid_ = Spawn(argv, options, in, out, err);
  ::close(in);
  ::close(out);
  ::close(err);
}

ChildProcess::~ChildProcess() {
  // Once reaped, the pid may belong to another process, so it must not be signalled again.
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

std::string ChildProcess::Stdout() const { return ReadFile(outPath_); }
std::string ChildProcess::Stderr() const { return ReadFile(errPath_); }

// Each poll rereads both files from the start, so text printed before the call counts too. The
// text must lie whole in one of the two.
bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) const {
  return WaitUntil(
      [&] {
        return Stdout().find(text) != std::string::npos || Stderr().find(text) != std::string::npos;
      },
      timeout);
}

// Reaps the child as soon as it has exited and keeps its status, so that a later Stop returns the
// real exit code without sending a signal.
bool ChildProcess::Running() {
  if (reaped_) return false;
  pid_t done = ::waitpid(pid_, &status_, WNOHANG);
  if (done == pid_) reaped_ = true;
  return !reaped_;
}

// The wait has no time limit, so `signal` must be one that ends the child. A second call returns
// the same code again.
int ChildProcess::Stop(int signal) {
  if (!reaped_) {
    ::kill(-pid_, signal);
    ::waitpid(pid_, &status_, 0);
    reaped_ = true;
  }
  return ExitCodeOf(status_);
}

// Binding to port 0 lets the kernel choose a free port, and getsockname tells which. The socket is
// closed before returning so that a server can bind the port.
int FreeTcpPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tovalo-test-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The overload with an error code does not throw when a file cannot be removed, which matters in
  // a destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFixture(const std::string& relativePath) {
  return ReadFile(SourceDir() + "/tests/fixtures/" + relativePath);
}

// A missing file reads as "", just like an empty one. A file still being written gives what it
// holds so far.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace tovalo::testing
