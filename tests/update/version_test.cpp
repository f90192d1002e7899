/*
 * Tests how version texts are parsed, weighed as a single number and compared. Parsing splits a
 * text into three numbers and an optional pre-release word with its number; GetHash folds these
 * into one weight, and IsNewer orders two versions by that weight. The tables also fix some
 * results that differ from the usual ordering of versions, so a change to the weights shows up
 * here.
 */
#include "update/version.h"

#include <gtest/gtest.h>

namespace tovalo::update {
namespace {

TEST(VersionTest, ParsesAndWeighs) {
  struct Case {
    const char* name;
    const char* text;
    Version want;
    // 0 means that the row does not check the weight.
    double weight;
  };
  // The weights are sums of powers of 127: major times 127^5, minor times 127^4, patch times
  // 127^3, a rank times 127^2 and the pre-release number times 127. The rank is 1 for alpha, 2 for
  // beta and 3 for a release or another word. So 0.0.1-alpha.3 gives 2048383 + 16129 + 381 =
  // 2064893, and rc.1 lands 127 above its release. A patch of 127 equals one minor step, hence the
  // overlap.
  const Case cases[] = {
      {"running version", "0.0.1-alpha.3", {0, 0, 1, "alpha", 3}, 2064893},
      {"release", "0.0.1", {0, 0, 1, "", 0}, 2096770},
      {"beta", "0.0.1-beta.1", {0, 0, 1, "beta", 1}, 2080768},
      {"next patch alpha", "0.0.2-alpha.1", {0, 0, 2, "alpha", 1}, 4113022},
      {"major", "1.0.0", {1, 0, 0, "", 0}, 33038417794},
      {"other word weighs above the release", "0.0.1-rc.1", {0, 0, 1, "rc", 1}, 2096897},
      {"word case ignored, kept as written", "0.0.1-ALPHA.3", {0, 0, 1, "ALPHA", 3}, 2064893},
      {"top of a position", "0.0.127", {0, 0, 127, "", 0}, 260193028},
      {"overlaps the next position", "0.1.0", {0, 1, 0, "", 0}, 260193028},
      {"last hyphen part is the pre-release", "1.2.3-x-beta.2", {1, 2, 3, "beta", 2}, 0},
      {"extra pieces ignored", "1.2.3.9-rc.4.7", {1, 2, 3, "rc", 4}, 0},
      {"plus signs", "+1.+0.+2", {1, 0, 2, "", 0}, 0},
  };
  for (const Case& c : cases) {
    auto got = ParseVersion(c.text);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Major, c.want.Major) << c.name;
    EXPECT_EQ(got->Minor, c.want.Minor) << c.name;
    EXPECT_EQ(got->Patch, c.want.Patch) << c.name;
    EXPECT_EQ(got->ExtrasIdentifier, c.want.ExtrasIdentifier) << c.name;
    EXPECT_EQ(got->ExtrasNumber, c.want.ExtrasNumber) << c.name;
    if (c.weight != 0) {
      // Exact comparison of doubles works because these weights are whole numbers far below 2^53.
      EXPECT_EQ(*got->GetHash(), c.weight) << c.name;
    }
  }
}

TEST(VersionTest, Errors) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;
  };
  // Digits are judged from left to right: 2560a is too large before its letter is reached, while
  // 25a meets the letter first. In 0.a.1-alpha.x both parts are bad, and the error names x because
  // the pre-release is read before the main part.
  const Case cases[] = {
      {"out of range", "0.0.300", "parsing \"300\": value out of range"},
      {"just out of range", "0.0.128", "parsing \"128\": value out of range"},
      {"invalid syntax", "0.a.1", "parsing \"a\": invalid syntax"},
      {"range found before a bad character", "0.0.2560a", "parsing \"2560a\": value out of range"},
      {"bad character before the range", "0.0.25a", "parsing \"25a\": invalid syntax"},
      {"sign alone", "0.0.+", "parsing \"+\": invalid syntax"},
      {"empty", "", "parsing \"\": invalid syntax"},
      {"blank inside", "0.0. 1", "parsing \" 1\": invalid syntax"},
      {"pre-release read first", "0.a.1-alpha.x", "parsing \"x\": invalid syntax"},
      {"pre-release out of range", "0.0.1-alpha.200", "parsing \"200\": value out of range"},
      {"pre-release without number", "1.0.0-beta",
       "version \"1.0.0-beta\": the pre-release part \"beta\" has no number after a \".\""},
      {"two numbers", "1.2",
       "version \"1.2\": the main part needs three numbers separated by \".\""},
      {"control characters shown escaped", "0.0.\x01", "parsing \"\\x01\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = ParseVersion(c.text);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), c.want) << c.name;
  }
}

TEST(VersionTest, NumberParserCoversTheSignedEightBitRange) {
  struct Case {
    const char* text;
    int want;  // 1000: an error
  };
  // 1000 can serve as the error mark because no eight-bit result reaches it. Leading zeros stay
  // decimal, while digit separators and a hexadecimal prefix are refused.
  const Case cases[] = {{"127", 127},  {"-128", -128}, {"+0", 0},   {"-0", 0},     {"007", 7},
                        {"128", 1000}, {"-129", 1000}, {"-", 1000}, {"1_0", 1000}, {"0x1", 1000}};
  for (const Case& c : cases) {
    auto got = ParseInt8(c.text);
    if (c.want == 1000) {
      EXPECT_FALSE(got.has_value()) << c.text;
    } else {
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
  EXPECT_EQ(ParseInt8("-129").error().message(), "parsing \"-129\": value out of range");
}

TEST(VersionTest, IsNewer) {
  struct Case {
    const char* name;
    const char* latest;
    const char* current;
    bool want;
    const char* wantError;  // nullptr: no error
  };
  // Versions of equal weight count as not newer in either direction, even when they differ, as
  // 0.0.127 and 0.1.0 do. When both texts are bad, the error is the one for the latest version.
  const Case cases[] = {
      {"rc above release", "0.0.1-rc.1", "0.0.1", true, nullptr},
      {"same version", "0.0.1-alpha.3", "0.0.1-alpha.3", false, nullptr},
      {"equal weights either way", "0.0.127", "0.1.0", false, nullptr},
      {"equal weights the other way", "0.1.0", "0.0.127", false, nullptr},
      {"release above alpha", "1.2.0", "0.0.1-alpha.3", true, nullptr},
      {"older", "0.0.1-alpha.2", "0.0.1-alpha.3", false, nullptr},
      {"latest parsed first", "bad", "worse", false, "parsing \"bad\": invalid syntax"},
      {"empty name", "", "0.0.1", false, "parsing \"\": invalid syntax"},
      {"bad current", "1.0.0", "1.x.0", false, "parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = LatestVersion{c.latest}.IsNewer(c.current);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.wantError) << c.name;
    } else {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

}  // namespace
}  // namespace tovalo::update
