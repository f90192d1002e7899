// The process-wide ceiling on decoded memory: shares that fit are given at
// once, one that does not waits for others to end, gives up after its wait
// or on a stop, and one larger than the whole ceiling fails at once. A share
// that grows while another grown one waits fails at once, and runs without a
// share let the waiting one go first.
#include "core/decode_memory.h"

#include <gtest/gtest.h>

#include <optional>
#include <stop_token>
#include <thread>

#include "core/decode_budget.h"
#include "support/matchers.h"
#include "support/process.h"

namespace tovalo::core {
namespace {

using testing::ErrorIs;
using testing::IsOk;

constexpr size_t kMiB = size_t{1} << 20;

TEST(DecodeMemoryTest, SharesFitOrWaitOrFailNamingTheCeiling) {
  DecodeMemory memory(100 * kMiB);
  Result<DecodeMemory::Share> first = memory.Reserve(60 * kMiB, absl::ZeroDuration(), {});
  ASSERT_THAT(first, IsOk());
  Result<DecodeMemory::Share> second = memory.Reserve(40 * kMiB, absl::ZeroDuration(), {});
  ASSERT_THAT(second, IsOk());
  EXPECT_EQ(memory.held(), 100 * kMiB);

  // Full: a third share waits its wait out.
  EXPECT_THAT(memory.Reserve(kMiB, absl::Milliseconds(1), {}),
              ErrorIs("no room to decode the body within 1ms: 100 MiB of the decode memory "
                      "ceiling of 100 MiB (--max-decode-memory) are held by other runs"));
  // Larger than the whole ceiling: no wait could help.
  EXPECT_THAT(memory.Reserve(101 * kMiB, absl::Hours(1), {}),
              ErrorIs("decoding the body may take 101 MiB, more than the decode memory ceiling "
                      "of 100 MiB (--max-decode-memory)"));

  // A share given back makes room for one that waits.
  std::optional<Result<DecodeMemory::Share>> waited;
  std::thread waiter([&] { waited = memory.Reserve(50 * kMiB, absl::Hours(1), {}); });
  *first = DecodeMemory::Share();
  waiter.join();
  ASSERT_THAT(*waited, IsOk());
  EXPECT_EQ(memory.held(), 90 * kMiB);

  // A stop ends a wait.
  std::stop_source stop;
  std::optional<Result<DecodeMemory::Share>> stopped;
  std::thread stoppedWaiter(
      [&] { stopped = memory.Reserve(50 * kMiB, absl::Hours(1), stop.get_token()); });
  stop.request_stop();
  stoppedWaiter.join();
  EXPECT_THAT(*stopped, ErrorIs("run cancelled: the service is stopping"));

  // Moved shares are given back once.
  DecodeMemory::Share moved = std::move(*second);
  *waited = DecodeMemory::Share();
  moved = DecodeMemory::Share();
  EXPECT_EQ(memory.held(), 0u);
}

TEST(DecodeMemoryTest, OneGrowingShareWaitsAndGoesFirst) {
  DecodeMemory memory(100 * kMiB);
  Result<DecodeMemory::Share> first = memory.Reserve(60 * kMiB, absl::ZeroDuration(), {});
  Result<DecodeMemory::Share> second = memory.Reserve(30 * kMiB, absl::ZeroDuration(), {});
  ASSERT_THAT(first, IsOk());
  ASSERT_THAT(second, IsOk());
  // Growing within the room left, or to less than it holds, is at once.
  ASSERT_THAT(memory.Grow(*second, 35 * kMiB, absl::ZeroDuration(), {}), IsOk());
  ASSERT_THAT(memory.Grow(*second, 10 * kMiB, absl::ZeroDuration(), {}), IsOk());
  EXPECT_EQ(second->bytes(), 35 * kMiB);
  EXPECT_EQ(memory.held(), 95 * kMiB);

  // The second share needs 15 MiB more than there is: it waits.
  std::optional<Status> grown;
  std::thread grower([&] { grown = memory.Grow(*second, 50 * kMiB, absl::Hours(1), {}); });
  ASSERT_TRUE(testing::WaitUntil([&] { return memory.waiting() == 1; }));
  // Another share that grows does not queue behind it, and is left as it was.
  EXPECT_THAT(memory.Grow(*first, 66 * kMiB, absl::Hours(1), {}),
              ErrorIs("no room to decode the body: 35 MiB of the decode memory ceiling of 100 MiB "
                      "(--max-decode-memory) are held by other runs, and another run waits "
                      "already"));
  EXPECT_EQ(first->bytes(), 60 * kMiB);
  // A new share would fit in the 5 MiB left, but lets the waiting one go first.
  std::optional<Result<DecodeMemory::Share>> fresh;
  std::thread newcomer([&] { fresh = memory.Reserve(5 * kMiB, absl::Hours(1), {}); });
  ASSERT_TRUE(testing::WaitUntil([&] { return memory.waiting() == 2; }));

  *first = DecodeMemory::Share();
  grower.join();
  newcomer.join();
  ASSERT_THAT(*grown, IsOk());
  ASSERT_THAT(*fresh, IsOk());
  EXPECT_EQ(memory.held(), 55 * kMiB);
}

TEST(DecodeMemoryTest, ABodysShareIsTheBodyAndItsDecodeBound) {
  EXPECT_EQ(BodyShareBytes(0), DecodeBudget::ForBody(0).limit());
  EXPECT_EQ(BodyShareBytes(kMiB), kMiB + DecodeBudget::ForBody(kMiB).limit());
}

TEST(DecodeMemoryTest, TheDefaultIsHalfTheUsableMemoryAndAtLeast256MiB) {
  EXPECT_EQ(DefaultDecodeCeiling(8192 * kMiB), 4096 * kMiB);
  EXPECT_EQ(DefaultDecodeCeiling(300 * kMiB), 256 * kMiB);
  EXPECT_EQ(DefaultDecodeCeiling(0), 256 * kMiB);
}

}  // namespace
}  // namespace tovalo::core
