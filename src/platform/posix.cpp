/*
 * Wraps the system's calls for paths, sockets, the console, signals and the end of the process,
 * with errno turned into the text of a failure. Console modes go in pairs: MakeRaw returns the
 * former mode as plain bytes and Restore puts it back. Signals need an order: a ServiceSignalScope
 * blocks them before other threads start, and WaitForServiceSignal then takes them one at a time.
 * Both use the set from ServiceSignals, so what is blocked is also what is waited for.
 */
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <wctype.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace tovalo::platform {

Result<std::string> ExecutablePath() {
  std::vector<char> buf(4096);
  while (true) {
    // readlink cuts a long path off silently and adds no terminator, so a count equal to the
    // buffer's size may mean a cut. A path of exactly 4096 bytes therefore takes a second round
    // with 8192.
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0)
      return Fail(std::string("cannot find the executable's path: ") + std::strerror(errno));
    if (static_cast<size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Result<std::string> HostName() {
  // The last byte is kept out of the call and stays zero, so a name that was cut without a
  // terminator still ends.
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) {
    return Fail(std::string("cannot read the host name: ") + std::strerror(errno));
  }
  return std::string(name);
}

char PathSeparator() { return '/'; }

int StandardInput() { return STDIN_FILENO; }

Result<int> OpenSocket(int family, int type, int protocol) {
  const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
  if (fd >= 0) return fd;
  std::string reason = std::generic_category().message(errno);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return Fail(std::move(reason));
}

Status CanOpenDescriptor() {
  // A local datagram socket takes up a descriptor without needing an address or a peer.
  Result<int> fd = OpenSocket(AF_UNIX, SOCK_DGRAM, 0);
  if (!fd) return Fail(fd.error());
  ::close(*fd);
  return {};
}

Result<size_t> ReadConsole(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  // A console that went away (EIO on a closed pseudo-terminal) ends the input
  // like end of file does.
  if (n < 0 && errno == EIO) return size_t{0};
  if (n < 0) return Fail(std::strerror(errno));
  return static_cast<size_t>(n);
}

Status WriteConsole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::FILE*> OpenAppendFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::FILE* file = ::fdopen(fd, "a+");
  // A failed fdopen has not taken over the descriptor, so it is closed here, with errno saved
  // before that.
  if (file == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail("open " + path + ": " + std::strerror(err));
  }
  return file;
}

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<SavedMode> MakeRaw(int fd) {
  termios previous{};
  if (::tcgetattr(fd, &previous) != 0) return Fail(std::strerror(errno));
  termios raw = previous;
  raw.c_iflag &=
      ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
  raw.c_oflag &= ~static_cast<tcflag_t>(OPOST);
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB);
  raw.c_cflag |= CS8;
  // With these two values a read waits for one byte, without a timer, and then returns what is
  // there.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(fd, TCSANOW, &raw) != 0) return Fail(std::strerror(errno));
  SavedMode saved;
  saved.fd = fd;
  saved.state.resize(sizeof(termios));
  std::memcpy(saved.state.data(), &previous, sizeof(termios));
  return saved;
}

Status Restore(const SavedMode& mode) {
  // A default SavedMode has an empty state and is refused here, before the copy would read past
  // it.
  if (mode.state.size() != sizeof(termios)) return Fail("no saved console mode to restore");
  termios previous{};
  std::memcpy(&previous, mode.state.data(), sizeof(termios));
  if (::tcsetattr(mode.fd, TCSANOW, &previous) != 0) return Fail(std::strerror(errno));
  return {};
}

namespace {

sigset_t ServiceSignals() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  ::sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

// The mask belongs to the calling thread and is inherited when a thread starts: threads already
// running keep their own.
ServiceSignalScope::ServiceSignalScope() {
  const sigset_t held = ServiceSignals();
  sigset_t previous;
  ::pthread_sigmask(SIG_BLOCK, &held, &previous);
  previous_.resize(sizeof(sigset_t));
  std::memcpy(previous_.data(), &previous, sizeof(sigset_t));
}

// Has to run on the thread that ran the constructor, as it sets that thread's mask. A service
// signal still pending then acts as the restored mask allows.
ServiceSignalScope::~ServiceSignalScope() {
  sigset_t previous;
  std::memcpy(&previous, previous_.data(), sizeof(sigset_t));
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void IgnoreFileSizeLimitSignal() { ::signal(SIGXFSZ, SIG_IGN); }

void EndProcess(int status) {
  // _exit does not flush the stdio streams, so buffered output would be lost without this.
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  ::_exit(status);
}

ServiceSignal WaitForServiceSignal(std::chrono::milliseconds timeout) {
  const sigset_t held = ServiceSignals();
  // A negative timeout becomes 0, which only polls. 1500 ms splits into 1 s and 500000000 ns,
  // keeping tv_nsec below one second.
  const auto count = std::max<std::chrono::milliseconds::rep>(timeout.count(), 0);
  timespec wait{};
  wait.tv_sec = static_cast<time_t>(count / 1000);
  wait.tv_nsec = static_cast<long>((count % 1000) * 1000000);
  const int taken = ::sigtimedwait(&held, nullptr, &wait);
  if (taken == SIGHUP) return ServiceSignal::kReload;
  if (taken == SIGTERM || taken == SIGINT) return ServiceSignal::kStop;
  // Timed out or interrupted by another signal: nothing to act on.
  return ServiceSignal::kNone;
}

char32_t UpperCaseRune(char32_t rune) {
  // ASCII needs no locale: 'a' (0x61) less 0x20 is 'A' (0x41).
  if (rune < 0x80) return rune >= 'a' && rune <= 'z' ? rune - ('a' - 'A') : rune;
  // The C.UTF-8 locale carries the full Unicode case tables; the process's
  // own locale stays untouched.
  static const locale_t utf8 =
      ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // Where the locale cannot be had, runes beyond ASCII come back unchanged.
  if (utf8 == static_cast<locale_t>(nullptr)) return rune;
  return static_cast<char32_t>(::towupper_l(static_cast<wint_t>(rune), utf8));
}

}  // namespace tovalo::platform
