// The bytes the spool leaves on disk: its folder names and a whole message
// file, fixed here byte for byte so that a spool written by one version is
// read by the next.
#include <gtest/gtest.h>

#include <string>

#include "spool/spool_store.h"

namespace tovalo::spool {
namespace {

TEST(SpoolFileFormatTest, FolderNamesByteForByte) {
  struct Case {
    const char* name;
    std::string pipeline;
    std::string want;
  };
  const Case cases[] = {
      {"kept bytes", "orders-eu_1", "p_orders-eu_1"},
      {"capitals, dots, separators escaped", "Orders.EU/1", "p_%4frders%2e%45%55%2f1"},
      {"longest name kept whole", std::string(98, 'a'), "p_" + std::string(98, 'a')},
      {"one byte more is shortened and hashed", std::string(99, 'a'),
       "p_" + std::string(62, 'a') + "~48cb4a8d0c771642"},
      {"cut before an escape that would be split after its percent",
       std::string(61, 'a') + "/" + std::string(40, 'b'),
       "p_" + std::string(61, 'a') + "~c9d6207931eccced"},
      {"cut before an escape that would be split after its first digit",
       std::string(60, 'a') + "/" + std::string(40, 'b'),
       "p_" + std::string(60, 'a') + "~ddd9b590933e8a0a"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapePipelineName(c.pipeline), c.want) << c.name;
}

TEST(SpoolFileFormatTest, AMessageFileByteForByte) {
  EXPECT_EQ(EncodeStoredMessage("hello"), "tovalo-spool 1 5 3610a686\nhello");
  EXPECT_EQ(EncodeStoredMessage(""), "tovalo-spool 1 0 00000000\n");
  Result<std::string> back = DecodeStoredMessage("tovalo-spool 1 5 3610a686\nhello");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, "hello");
  EXPECT_FALSE(DecodeStoredMessage("tovalo-spool 1 5 3610a686\nhellO"));
}

}  // namespace
}  // namespace tovalo::spool
