// The bytes a state store leaves on disk: its file names and a whole state
// file, fixed here byte for byte so that a store written by one version is
// read by the next.
#include <gtest/gtest.h>

#include <string>

#include "state/file_store.h"

namespace tovalo::state {
namespace {

// Any change to the escaping or the hash would give a key a different name from the one its file
// already has on disk.
TEST(StateFileFormatTest, FileNamesByteForByte) {
  struct Case {
    const char* name;
    std::string key;
    std::string want;
  };
  // With "s_" and ".state" around it, a 92-byte key makes a 100-byte name. A longer one keeps at
  // most 62 bytes of its escaped form, then "~" and 16 hex digits that tell apart keys with the
  // same beginning. In the last case 62 bytes would end in "%2", so the cut falls back to 60.
  const Case cases[] = {
      {"kept bytes", "orders-eu_1", "s_orders-eu_1.state"},
      {"capitals, separators and spaces escaped", "Orders/EU 1", "s_%4frders%2f%45%55%201.state"},
      {"non-ASCII escaped byte by byte", "caf\xC3\xA9", "s_caf%c3%a9.state"},
      {"longest name kept whole", std::string(92, 'x'), "s_" + std::string(92, 'x') + ".state"},
      {"one byte more is shortened and hashed", std::string(93, 'x'),
       "s_" + std::string(62, 'x') + "~8640d82cef39ef37.state"},
      {"never cut inside an escape",
       std::string("Daily.Orders ") + "Daily.Orders " + "Daily.Orders " + "Daily.Orders " +
           "Daily.Orders " + "Daily.Orders " + "Daily.Orders " + "Daily.Orders " + "Daily.Orders " +
           "Daily.Orders ",
       "s_%44aily%2e%4frders%20%44aily%2e%4frders%20%44aily%2e%4frders~c169ea64accd9249.state"},
  };
  for (const Case& c : cases) EXPECT_EQ(StateFileName(c.key), c.want) << c.name;
}

TEST(StateFileFormatTest, AStateFileByteForByte) {
  StateFile file;
  file.key = "orders/EU";
  file.generation = 3;
  file.saved = Saved{.mode = "window",
                     .fieldType = "time",
                     .watermark = "2026-12-14T05:59:30Z",
                     .savedAt = "2026-12-14T06:00:01.250Z",
                     .runDue = "2026-12-14T06:00:00Z"};
  // The 174 in the header counts the body with its closing newline. The body's fields stand in
  // alphabetical order, not in the order they were set above.
  const std::string want =
      "tovalo-state 1 174 1efdc0af\n"
      "{\"fieldType\":\"time\",\"generation\":3,\"key\":\"orders/EU\",\"mode\":\"window\","
      "\"runDue\":\"2026-12-14T06:00:00Z\",\"savedAt\":\"2026-12-14T06:00:01.250Z\","
      "\"watermark\":\"2026-12-14T05:59:30Z\"}\n";
  EXPECT_EQ(EncodeStateFile(file), want);
  Result<StateFile> back = DecodeStateFile(want);
  // ASSERT, because the lines below dereference the result.
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->key, "orders/EU");
  EXPECT_EQ(back->generation, 3u);
  EXPECT_EQ(back->saved.watermark, "2026-12-14T05:59:30Z");
  std::string flipped = want;
  // The header line takes 28 bytes, so index 40 is offset 12 of the body, and the length stays
  // 174.
  flipped[40] = 'X';
  EXPECT_FALSE(DecodeStateFile(flipped)) << "one changed byte fails the checksum";
}

}  // namespace
}  // namespace tovalo::state
