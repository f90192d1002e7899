#pragma once

#include <termios.h>

#include <chrono>
#include <string>

namespace tovalo::testing {

// A pseudo-terminal: the test drives `master` like a user at a console, the
// code under test gets `slave` as its console. Both are closed when destroyed.
class PseudoTerminal {
 public:
  PseudoTerminal();
  ~PseudoTerminal();
  PseudoTerminal(const PseudoTerminal&) = delete;
  PseudoTerminal& operator=(const PseudoTerminal&) = delete;

  int master() const { return master_; }
  int slave() const { return slave_; }
  const std::string& slaveName() const { return slaveName_; }

  // Types `keys` on the console.
  void Type(const std::string& keys) const;
  // Everything shown on the console so far (what the program wrote).
  const std::string& Screen();
  // Waits until the screen contains `text` `times` times, or the timeout.
  bool WaitForScreen(const std::string& text, int times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The console's current mode.
  termios Mode() const;
  void CloseSlave();
  void CloseMaster();

 private:
  void Drain(int waitMs);

  int master_ = -1;
  int slave_ = -1;
  std::string slaveName_;
  std::string screen_;
};

// Whether two console modes are the same in every flag and control character.
bool SameMode(const termios& a, const termios& b);

}  // namespace tovalo::testing
