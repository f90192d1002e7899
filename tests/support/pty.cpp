/*
 * Opens both ends of a pseudo-terminal, writes keys to the master and gathers what comes back in
 * `screen_`. Nothing reads in the background: output moves from the master to `screen_` only in
 * Drain, which Screen and WaitForScreen call. The text is never cleared, so searches cover
 * everything since construction.
 */
#include "support/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tovalo::testing {

PseudoTerminal::PseudoTerminal() {
  // O_NOCTTY keeps the terminal from becoming the test process's controlling terminal. grantpt and
  // unlockpt must come before the slave is opened.
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    throw std::runtime_error(std::string("posix_openpt: ") + std::strerror(errno));
  }
  slaveName_ = ::ptsname(master_);
  slave_ = ::open(slaveName_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_ < 0) throw std::runtime_error("open " + slaveName_ + ": " + std::strerror(errno));
}

PseudoTerminal::~PseudoTerminal() {
  CloseSlave();
  CloseMaster();
}

// The -1 makes a second close do nothing, so a test may close an end early and still leave the
// rest to the destructor.
void PseudoTerminal::CloseSlave() {
  if (slave_ >= 0) ::close(slave_);
  slave_ = -1;
}

void PseudoTerminal::CloseMaster() {
  if (master_ >= 0) ::close(master_);
  master_ = -1;
}

void PseudoTerminal::Type(const std::string& keys) const {
  size_t done = 0;
  while (done < keys.size()) {
    // write may take only part of the keys; the loop goes on from `done`.
    ssize_t n = ::write(master_, keys.data() + done, keys.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error(std::string("typing: ") + std::strerror(errno));
    done += static_cast<size_t>(n);
  }
}

// Only the first poll waits: Drain(100) allows up to 100 ms for the first bytes, then takes
// whatever is ready without waiting further. A closed slave ends the loop through a failed read or
// a poll without POLLIN.
void PseudoTerminal::Drain(int waitMs) {
  pollfd p{master_, POLLIN, 0};
  while (::poll(&p, 1, waitMs) > 0 && (p.revents & POLLIN) != 0) {
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) break;
    screen_.append(buf, static_cast<size_t>(n));
    waitMs = 0;
  }
}

const std::string& PseudoTerminal::Screen() {
  Drain(0);
  return screen_;
}

// Matches do not overlap: "aa" is found twice in "aaaa". `text` must not be empty, or the search
// would never advance.
bool PseudoTerminal::WaitForScreen(const std::string& text, int times,
                                   std::chrono::milliseconds timeout) {
  auto count = [&] {
    int found = 0;
    for (size_t at = screen_.find(text); at != std::string::npos;
         at = screen_.find(text, at + text.size())) {
      ++found;
    }
    return found;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (count() < times) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    // Drain returns once output has arrived, and after 100 ms at the latest, so the count is
    // renewed often; with 30 ms left it waits only 30.
    Drain(static_cast<int>(std::min<long>(left, 100)));
  }
  return true;
}

// Asks through the slave, which must therefore still be open.
termios PseudoTerminal::Mode() const {
  termios mode{};
  ::tcgetattr(slave_, &mode);
  return mode;
}

bool SameMode(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

}  // namespace tovalo::testing
