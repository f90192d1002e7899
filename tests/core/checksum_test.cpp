// The checksum and the hash that stored files and names carry, against
// their published test vectors: a change here makes what is on disk
// unreadable and moves pipelines between shards.
#include "core/checksum.h"

#include <gtest/gtest.h>

#include <string>

#include "core/file_name.h"

namespace tovalo::core {
namespace {

TEST(ChecksumTest, Crc32) {
  struct Case {
    std::string name;
    std::string text;
    uint32_t want;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"check value", "123456789", 0xCBF43926u},
      {"hello", "hello", 0x3610a686u},
  };
  for (const Case& c : cases) EXPECT_EQ(Crc32(c.text), c.want) << c.name;
}

TEST(ChecksumTest, HashIsFnv1a64) {
  struct Case {
    std::string name;
    std::string text;
    uint64_t want;
  };
  const Case cases[] = {
      {"empty", "", 0xcbf29ce484222325ULL},
      {"a", "a", 0xaf63dc4c8601ec8cULL},
      {"foobar", "foobar", 0x85944171f73967e8ULL},
  };
  for (const Case& c : cases) EXPECT_EQ(Fnv1a64(c.text), c.want) << c.name;
}

TEST(FileNameTest, EscapedNamesReadBack) {
  for (const std::string name : {"orders", "Orders.EU/1", "100%", "caf\xC3\xA9", "a~b", ""}) {
    const std::string escaped = EscapeFileName("", name, 100);
    EXPECT_EQ(escaped.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-_%"),
              std::string::npos)
        << name;
    EXPECT_EQ(UnescapeFileName(escaped), name) << name;
  }
  // What is not an escape reads as written.
  EXPECT_EQ(UnescapeFileName("a%zz%4"), "a%zz%4");
}

}  // namespace
}  // namespace tovalo::core
