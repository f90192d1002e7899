#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/platform.h"

namespace tovalo::platform {
namespace {

// The probe opens nothing that stays open, and names the system's reason when
// the process may open nothing more: at a limit of 0, and at a limit just
// below the lowest free descriptor.
TEST(CanOpenDescriptorTest, SaysWhetherOneMoreCanBeOpened) {
  rlimit original{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
  // The lowest free descriptor, which the next one opened takes.
  Result<int> lowest = OpenSocket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_TRUE(lowest) << lowest.error().message();
  ::close(*lowest);
  struct Case {
    std::string name;
    rlim_t limit;
    std::string want;  // "" when one can be opened
  };
  const Case cases[] = {
      {"the process's own limit", original.rlim_cur, ""},
      {"room for exactly one more", static_cast<rlim_t>(*lowest) + 1, ""},
      {"none left", static_cast<rlim_t>(*lowest), "too many open files"},
      {"a limit of 0", 0, "too many open files"},
  };
  for (const Case& c : cases) {
    rlimit lowered = original;
    lowered.rlim_cur = c.limit;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0) << c.name;
    const Status probe = CanOpenDescriptor();
    const Status again = CanOpenDescriptor();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &original), 0) << c.name;
    EXPECT_EQ(probe ? "" : probe.error().message(), c.want) << c.name;
    // The probe's own descriptor was closed: the second finds the same room.
    EXPECT_EQ(again ? "" : again.error().message(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tovalo::platform
