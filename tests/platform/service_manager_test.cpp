/*
 * Points NOTIFY_SOCKET at different targets and checks which datagram, if any, a status message
 * produces. Two listeners, one on a filesystem path and one on an abstract name, stay bound for
 * the whole table. Each case sets the variable, sends, then drains the listener it names, so a
 * later case starts with an empty queue.
 */
#include "platform/service_manager.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "support/process.h"

namespace tovalo::platform {
namespace {

// A datagram socket bound at `name` (a path, or "@name" for an abstract one),
// as a service manager listens.
class ListeningSocket {
 public:
  explicit ListeningSocket(const std::string& name) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name.front() == '@') address.sun_path[0] = '\0';
    // The length stops at the last byte of the name. For an abstract name every counted byte is
    // significant, so passing the whole structure's size would bind a different, zero-padded name.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    bound_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) == 0;
  }
  ~ListeningSocket() { ::close(fd_); }
  bool bound() const { return bound_; }
  // The datagram waiting, or "" when none came.
  std::string Take() const {
    char buffer[4096];
    // Without MSG_DONTWAIT a case that expects silence would block forever; here an empty queue
    // gives -1, hence "".
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

TEST(ServiceManagerTest, TellsTheStatusToTheSocketNamedInTheEnvironment) {
  testing::TempDir dir;
  const std::string path = dir.File("notify");
  // Abstract names live outside the temporary folder, so the process id keeps test processes
  // running side by side from colliding.
  const std::string abstract = "@tovalo-notify-test-" + std::to_string(::getpid());
  ListeningSocket byPath(path);
  ListeningSocket byName(abstract);
  ASSERT_TRUE(byPath.bound());
  ASSERT_TRUE(byName.bound());
  struct Case {
    std::string name;
    const char* notifySocket;  // nullptr: unset
    const ListeningSocket* listener;
    std::string want;  // "" : nothing arrives
  };
  const Case cases[] = {
      {"a path", path.c_str(), &byPath, "STATUS=Tovalo stopped"},
      {"an abstract name", abstract.c_str(), &byName, "STATUS=Tovalo stopped"},
      {"not asked for", nullptr, &byPath, ""},
      {"empty", "", &byPath, ""},
      {"neither a path nor an abstract name", "notify", &byPath, ""},
      {"a socket that is not there", "/nonexistent/notify", &byPath, ""},
  };
  for (const Case& c : cases) {
    if (c.notifySocket == nullptr) {
      ::unsetenv("NOTIFY_SOCKET");
    } else {
      ::setenv("NOTIFY_SOCKET", c.notifySocket, 1);
    }
    TellServiceManagerStatus("Tovalo stopped");
    EXPECT_EQ(c.listener->Take(), c.want) << c.name;
  }
  ::unsetenv("NOTIFY_SOCKET");
}

}  // namespace
}  // namespace tovalo::platform
