#include "net/io_context_lease.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "boost/asio/post.hpp"

namespace tovalo::net {
namespace {

TEST(IoContextLeaseTest, AThreadKeepsOneSpareAndLendsItAgain) {
  const size_t before = IoContextLease::Spares();
  std::thread([before] {
    boost::asio::io_context* first = nullptr;
    {
      auto lease = IoContextLease::Take();
      ASSERT_TRUE(lease.has_value()) << lease.error().message();
      first = &lease->get();
      // A second connection while the first is open gets one of its own.
      auto second = IoContextLease::Take();
      ASSERT_TRUE(second.has_value());
      EXPECT_NE(&second->get(), first);
    }
    EXPECT_EQ(IoContextLease::Spares(), before + 1) << "one spare per thread, the other destroyed";
    auto again = IoContextLease::Take();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(IoContextLease::Spares(), before);
    // A spare comes back ready to run, even though its last run stopped.
    bool ran = false;
    boost::asio::post(again->get(), [&] { ran = true; });
    again->get().run();
    EXPECT_TRUE(ran);
  }).join();
  EXPECT_EQ(IoContextLease::Spares(), before) << "a thread's spare ends with it";
}

TEST(IoContextLeaseTest, ALeaseEndedOnAnotherThreadIsNotKeptThere) {
  const size_t before = IoContextLease::Spares();
  std::optional<IoContextLease> lease;
  std::thread([&] {
    auto taken = IoContextLease::Take();
    ASSERT_TRUE(taken.has_value());
    lease.emplace(std::move(*taken));
  }).join();
  ASSERT_TRUE(lease.has_value());
  std::thread([&] { lease.reset(); }).join();
  EXPECT_EQ(IoContextLease::Spares(), before);
}

}  // namespace
}  // namespace tovalo::net
