/*
 * Checks how a shard, an index paired with a count, is read from text and how names are divided
 * among the shards. ParseShard takes "I/N" directly, or "auto/N" together with a host name that
 * supplies the index. InShard is then asked about a name and one such pair, and across the indexes
 * of a count exactly one must say yes. Rows that expect a refusal leave index and count at 0, and
 * those values are not compared.
 */
#include "config/shard.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/matchers.h"

namespace tovalo::config {
using ::tovalo::testing::IsOk;
namespace {

TEST(ShardTest, ParseAcceptsOnlyIndexBelowCount) {
  struct Case {
    std::string text;
    bool ok;
    int index = 0;
    int count = 0;
  };
  // Indexes run from 0 to N-1, so "2/3" is the last shard of three and "3/3" is already outside.
  // "1/0" fails as no index lies below a count of 0.
  const Case cases[] = {
      {"0/1", true, 0, 1}, {"2/3", true, 2, 3}, {"3/3", false},   {"-1/3", false}, {"1/0", false},
      {"1", false},        {"a/b", false},      {"1/2/3", false}, {"", false},     {" 1/2", false},
  };
  for (const Case& c : cases) {
    Result<Shard> shard = ParseShard(c.text);
    if (!c.ok) {
      EXPECT_FALSE(shard.has_value()) << c.text;
      continue;
    }
    // An assertion that ends the test, because the lines below read through the result and need a
    // value there.
    ASSERT_THAT(shard, IsOk()) << c.text;
    EXPECT_EQ(shard->index, c.index) << c.text;
    EXPECT_EQ(shard->count, c.count) << c.text;
  }
}

TEST(ShardTest, AutoTakesTheIndexFromTheHostNamesOrdinal) {
  struct Case {
    std::string text;
    std::string host;
    bool ok;
    int index = 0;
    int count = 0;
  };
  // The ordinal is the number after the last hyphen, so "my-app-tovalo-0" gives 0, and it is read
  // whole: "tovalo-11" gives 11, which fits below 12.
  const Case cases[] = {
      {"auto/3", "tovalo-2", true, 2, 3},
      {"auto/3", "tovalo-0", true, 0, 3},
      {"auto/1", "my-app-tovalo-0", true, 0, 1},
      {"auto/12", "tovalo-11", true, 11, 12},
      // Refused: no ordinal, an ordinal past N-1, a bad N.
      {"auto/3", "tovalo", false},
      {"auto/3", "tovalo-", false},
      {"auto/3", "tovalo-2a", false},
      {"auto/3", "tovalo-3", false},
      {"auto/0", "tovalo-0", false},
      {"auto/x", "tovalo-0", false},
      {"auto/", "tovalo-0", false},
      {"auto/3", "", false},
  };
  for (const Case& c : cases) {
    Result<Shard> shard = ParseShard(c.text, c.host);
    if (!c.ok) {
      ASSERT_FALSE(shard.has_value()) << c.text << " on " << c.host;
      // The host name must be quoted even when the count is at fault, as in "auto/0", and when it
      // is empty, where the text searched for is host name "".
      EXPECT_NE(shard.error().message().find("host name \"" + c.host + "\""), std::string::npos)
          << shard.error().message();
      continue;
    }
    ASSERT_THAT(shard, IsOk()) << c.text << " on " << c.host;
    EXPECT_EQ(shard->index, c.index) << c.text << " on " << c.host;
    EXPECT_EQ(shard->count, c.count) << c.text << " on " << c.host;
  }
  // Named in the words of the pods: a name without an ordinal says what is wanted.
  EXPECT_EQ(ParseShard("auto/3", "web").error().message(),
            "invalid shard \"auto/3\": the host name \"web\" ends in no ordinal; want NAME-I, as a "
            "StatefulSet names its pods (tovalo-2 runs shard 2)");
}

TEST(ShardTest, EveryNameFallsToExactlyOneShard) {
  const std::vector<std::string> names = {"orders", "prices", "stations", "readings", "a", ""};
  // The empty name is included: it too must have an owner.
  for (const std::string& name : names) {
    for (int count = 1; count <= 5; ++count) {
      int owners = 0;
      for (int index = 0; index < count; ++index) owners += InShard(name, {index, count}) ? 1 : 0;
      // A sum of 0 would leave the name with no shard, and a sum of 2 would give it to two at
      // once.
      EXPECT_EQ(owners, 1) << name << " of " << count;
    }
  }
  // The worked example of docs/deploy.md.
  struct Example {
    std::string name;
    int shardOfThree;
  };
  // The loop above would pass for any rule that picks one owner. These fixed answers also fail
  // when the rule itself changes and names move between shards. Two of the four fall to shard 0,
  // so shares need not be equal.
  const Example examples[] = {{"orders", 1}, {"prices", 2}, {"stations", 0}, {"readings", 0}};
  for (const Example& e : examples) EXPECT_TRUE(InShard(e.name, {e.shardOfThree, 3})) << e.name;
}

}  // namespace
}  // namespace tovalo::config
