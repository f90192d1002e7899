/*
 * Exercises a cache of resolved endpoints, keyed by host and port, whose entries expire a fixed
 * time after they were kept. Each test passes its own fake clock to the cache and advances it
 * between Keep and Find, so expiry is checked to the nanosecond without sleeping. The later tests
 * cover separate keys, forgetting, and the bound on the number of entries.
 */
#include "net/host_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_clock.h"

namespace tovalo::net {
namespace {

using tcp = boost::asio::ip::tcp;

// make_address throws on text that is not an IP address, so no name lookup happens here.
tcp::endpoint At(const char* address, unsigned short port = 80) {
  return {boost::asio::ip::make_address(address), port};
}

const absl::Time kStart = absl::FromUnixSeconds(1'700'000'000);

TEST(HostCacheTest, KeptAddressesLiveForTheirTimeToLive) {
  struct Case {
    std::string name;
    absl::Duration after;
    bool found;
  };
  // The boundary is exclusive: an entry is found up to one nanosecond before 60 s and gone at 60 s
  // exactly.
  const std::vector<Case> cases = {
      {"at once", absl::ZeroDuration(), true},
      {"just inside the time to live", absl::Seconds(60) - absl::Nanoseconds(1), true},
      {"at the end of the time to live", absl::Seconds(60), false},
      {"long after", absl::Hours(1), false},
  };
  for (const auto& c : cases) {
    testing::FakeClock clock(kStart);
    HostCache cache(clock, absl::Seconds(60), 8);
    cache.Keep("queue.example", "80", {At("192.0.2.1")});
    clock.Advance(c.after);
    auto found = cache.Find("queue.example", "80");
    ASSERT_EQ(found.has_value(), c.found) << c.name;
    if (c.found) {
      EXPECT_EQ(*found, HostCache::Endpoints{At("192.0.2.1")}) << c.name;
    } else {
      EXPECT_EQ(cache.Size(), 0u) << c.name << ": an expired entry is dropped";
    }
  }
}

TEST(HostCacheTest, AHostWhoseAddressChangesIsReachedAtItsNewOneAfterTheTimeToLive) {
  testing::FakeClock clock(kStart);
  HostCache cache(clock, absl::Seconds(60), 8);
  // What a lookup gives: the old address, then (after the host moved) the new.
  std::string address = "192.0.2.1";
  // Plays a caller that looks in the cache first and keeps a fresh lookup only on a miss.
  auto connectAddress = [&]() {
    if (auto kept = cache.Find("queue.example", "443")) return kept->front();
    cache.Keep("queue.example", "443", {At(address.c_str(), 443)});
    return At(address.c_str(), 443);
  };
  EXPECT_EQ(connectAddress(), At("192.0.2.1", 443));
  address = "192.0.2.7";
  clock.Advance(absl::Seconds(30));
  EXPECT_EQ(connectAddress(), At("192.0.2.1", 443)) << "within the time to live: no lookup";
  // Now 60 s after the Keep. The hit at 30 s did not renew the entry, or the old address would
  // live on for as long as it was used.
  clock.Advance(absl::Seconds(30));
  EXPECT_EQ(connectAddress(), At("192.0.2.7", 443)) << "looked up again after it";
  // 119 s in all, but only 59 s since the new address was kept.
  clock.Advance(absl::Seconds(59));
  EXPECT_EQ(connectAddress(), At("192.0.2.7", 443));
}

TEST(HostCacheTest, NamesAndPortsAreKeptApartAndForgotten) {
  testing::FakeClock clock(kStart);
  HostCache cache(clock, absl::Seconds(60), 8);
  cache.Keep("a", "80", {At("192.0.2.1")});
  cache.Keep("a", "81", {At("192.0.2.2", 81)});
  // An empty list leaves no entry, so a later Find is a miss and never yields a list without a
  // front.
  cache.Keep("b", "80", {});  // nothing to keep
  EXPECT_EQ(cache.Find("a", "80")->front(), At("192.0.2.1"));
  EXPECT_EQ(cache.Find("a", "81")->front(), At("192.0.2.2", 81));
  EXPECT_FALSE(cache.Find("b", "80").has_value());
  cache.Forget("a", "80");
  EXPECT_FALSE(cache.Find("a", "80").has_value());
  EXPECT_TRUE(cache.Find("a", "81").has_value());
}

TEST(HostCacheTest, AFullCacheDropsExpiredNamesFirstAndNeverGrowsPastItsBound) {
  testing::FakeClock clock(kStart);
  HostCache cache(clock, absl::Seconds(60), 3);
  cache.Keep("old", "80", {At("192.0.2.1")});
  clock.Advance(absl::Seconds(45));
  cache.Keep("b", "80", {At("192.0.2.2")});
  cache.Keep("c", "80", {At("192.0.2.3")});
  // "old" is now 65 s old, "b" and "c" 20 s, so dropping "old" alone makes room for "d".
  clock.Advance(absl::Seconds(20));  // "old" has expired, the others not
  cache.Keep("d", "80", {At("192.0.2.4")});
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_TRUE(cache.Find("b", "80").has_value());
  EXPECT_TRUE(cache.Find("d", "80").has_value());
  // Which live names survive is left open; only the bound and the new entry are checked.
  cache.Keep("e", "80", {At("192.0.2.5")});  // full of live names: start again
  EXPECT_LE(cache.Size(), 3u);
  EXPECT_TRUE(cache.Find("e", "80").has_value());
  cache.Keep("e", "80", {At("192.0.2.6")});  // the same name replaces its entry
  EXPECT_EQ(cache.Find("e", "80")->front(), At("192.0.2.6"));
}

}  // namespace
}  // namespace tovalo::net
