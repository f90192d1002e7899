// Pipeline names that could forge a log line or climb out of the queue path
// are refused when the file is loaded, without echoing them.
#include "config/pipeline_name.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "absl/strings/str_replace.h"
#include "config/pipeline_file.h"
#include "support/matchers.h"
#include "support/process.h"

namespace tovalo::config {
namespace {

using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOk;

// Two of the accepted names look risky but must pass: "../../admin/delete" and "...". Among dot
// names only the exact "." and ".." are refused, so a check that searched for ".." anywhere would
// break both rows.
TEST(PipelineNameTest, ControlCharactersAndDotSegmentsAreRefused) {
  struct Case {
    std::string name;
    std::string pipelineName;
    std::string want;  // empty: accepted
  };
  // Offsets count bytes from zero, at the first byte of the refused character: in "ab\xC2\x85" the
  // two-byte U+0085 starts at byte 2. The NUL row passes the length 3, because a string built from
  // the literal alone would end before the NUL and hold just "a".
  const Case cases[] = {
      {"plain", "orders feed", ""},
      {"non-ASCII", "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC", ""},
      {"slashes are escaped on the wire", "../../admin/delete", ""},
      {"three dots", "...", ""},
      {"line feed", "a\nerror: forged", "U+000A at byte 1"},
      {"carriage return", "a\rb", "U+000D at byte 1"},
      {"tab", "\ta", "U+0009 at byte 0"},
      {"NUL", std::string("a\0b", 3), "U+0000 at byte 1"},
      {"escape", "a\x1B[2Jb", "U+001B at byte 1"},
      {"DEL", "a\x7F", "U+007F at byte 1"},
      {"C1 next line", "ab\xC2\x85", "U+0085 at byte 2"},
      {"C1 last", "\xC2\x9F", "U+009F at byte 0"},
      {"line separator", "a\xE2\x80\xA8", "U+2028 at byte 1"},
      {"paragraph separator", "a\xE2\x80\xA9", "U+2029 at byte 1"},
      {"parent", "..", "must not be \"..\""},
      {"current", ".", "must not be \".\""},
  };
  for (const Case& c : cases) {
    auto got = CheckPipelineName(c.pipelineName);
    if (c.want.empty()) {
      EXPECT_THAT(got, IsOk()) << c.name;
      continue;
    }
    EXPECT_THAT(got, ErrorIs(HasSubstr(c.want))) << c.name;
    // A failed EXPECT_THAT does not end the test, so a name accepted by mistake gets here with no
    // error to read.
    if (got) continue;
    // Unsigned, so that a byte such as 0xE2 is reported as 226 and not as a negative number.
    for (unsigned char b : got.error().message()) {
      EXPECT_TRUE(b >= 0x20 && b < 0x7F) << c.name << ": raw byte " << int(b) << " in the error";
    }
  }
}

TEST(PipelineNameTest, LoadingRefusesTheFileNamingThePipelinesPosition) {
  const std::string file = testing::ReadFile(
      testing::SourceDir() + "/tests/fixtures/config/valid/same_name_different_schedule.json");
  // The untouched fixture has to load first; otherwise the failure below could come from something
  // other than the inserted name.
  ASSERT_THAT(GetPipelinesFromText("p.json", file), IsOk());
  // The second pipeline's name gets a line separator, written as a JSON escape.
  const std::string broken = absl::StrReplaceAll(file, {{"\"cronPattern\": \"@every 1h30m\"",
                                                         "\"cronPattern\": \"@every 1h30m\", "
                                                         "\"name\": \"feed\\u2028forged\""}});
  // StrReplaceAll returns its input unchanged when the pattern is not found, so a reworded fixture
  // stops the test here.
  ASSERT_NE(broken, file);
  // Positions start at zero, so pipelines.1 is the second. The byte is counted in the decoded
  // name, not in the JSON text: "feed" fills bytes 0 to 3, which puts U+2028 at byte 4.
  EXPECT_THAT(GetPipelinesFromText("p.json", broken),
              ErrorIs("p.json: pipelines.1.name: a pipeline name must not hold control "
                      "characters or line separators; this one holds U+2028 at byte 4"));
}

}  // namespace
}  // namespace tovalo::config
