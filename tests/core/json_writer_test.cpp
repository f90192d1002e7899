/*
 * Turns values into JSON text by several routes and checks that they agree: appending to a string,
 * handing pieces to a sink, and a check that only looks for numbers JSON cannot hold. ToJson's
 * text is the reference for the pieces, and its error has to match the check's. Most texts are
 * compared byte for byte, which fixes key order, escapes and number notation.
 */
#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/json_reader.h"
#include "support/matchers.h"

namespace tovalo::core {
namespace {

using testing::ErrorIs;
using testing::IsOk;

struct NumberCase {
  double in;
  const char* want;
};

TEST(JsonWriterTest, NumbersUseShortestDigitsAndSwitchNotationAt1e21And1eMinus6) {
  // Nonzero numbers have plain digits from 1e-6 up to just below 1e21 and an exponent outside
  // that, unpadded and with its sign, as in 1e+21 and 9.99e-7. The digits are the fewest that read
  // back as the same double: 0.5 needs one, 0.1 + 0.2 seventeen.
  const NumberCase cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {0.5, "0.5"},
      {1234567, "1234567"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {12345678901234567890.0, "12345678901234567000"},
      {0.1 + 0.2, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendJsonNumber(out, c.in)) << c.want;
    EXPECT_EQ(out, c.want) << "input " << c.want;
  }
}

TEST(JsonWriterTest, NonFiniteNumberFailsAndWritesNothing) {
  for (double d : {std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), std::nan("")}) {
    std::string out = "keep";
    // The 1 before the bad number could be written, so an unchanged out shows that a failure
    // leaves no partial list behind.
    Value list = Value::List({Value::Number(1), Value::Number(d)});
    Status s = AppendJson(out, list);
    ASSERT_FALSE(s);
    EXPECT_EQ(out, "keep");
    EXPECT_NE(s.error().message().find("unsupported value"), std::string::npos);
  }
}

struct StringCase {
  const char* name;
  std::string in;
  std::string want;
};

TEST(JsonWriterTest, StringEscapes) {
  const StringCase cases[] = {
      {"plain", "abc", R"("abc")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\n\r\t", R"("\n\r\t")"},
      {"other controls lower-case hex", std::string("\x01\x1f\b\f", 4),
       R"("\u0001\u001f\u0008\u000c")"},
      {"html", "<a>&", R"("\u003ca\u003e\u0026")"},
      {"line separators", "\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"valid utf-8 kept", "h\xC3\xA9 \xF0\x9F\x98\x80", "\"h\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"invalid byte",
       "a\xFF"
       "b",
       R"("a\ufffdb")"},
      {"cut sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"surrogate bytes", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"slash kept", "a/b", R"("a/b")"},
      {"nul", std::string("\0", 1), R"("\u0000")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.name;
  }
}

TEST(JsonWriterTest, NestedValuesAreCompactWithSortedKeys) {
  std::vector<Value::Entry> inner;
  inner.emplace_back("z", Value::Null());
  inner.emplace_back("a", Value::List({Value::Bool(true), Value::Number(2), Value::Text("x")}));
  std::vector<Value::Entry> outer;
  outer.emplace_back("b", Value::Map(std::move(inner)));
  // An absent value in a map keeps its key and is written as null.
  outer.emplace_back("a", Value::Absent());
  outer.emplace_back("c", Value::List({}));
  outer.emplace_back("d", Value::EmptyMap());
  auto json = ToJson(Value::Map(std::move(outer)));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"a":null,"b":{"a":[true,2,"x"],"z":null},"c":[],"d":{}})");
}

TEST(JsonWriterTest, ReaderAndWriterRoundTrip) {
  const char* docs[] = {
      R"({"a":[1,2.5,-0.001,1e+100],"b":{"c":null,"d":false},"e":"\u003c\n"})",
      R"([{"k":"v"},null,[],{}])",
  };
  for (const char* doc : docs) {
    auto value = ParseJson(doc);
    ASSERT_TRUE(value) << value.error().message();
    auto again = ToJson(*value);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, doc);
  }
}

// A string whose every kind of escape and every character length falls on
// each slice boundary somewhere: long plain runs, multibyte characters, the
// line separators, invalid and cut sequences, controls and HTML characters.
std::string MixedText(size_t length) {
  const std::string parts[] = {"abcdefg", "h\xC3\xA9",   "\xF0\x9F\x98\x80", "\xE2\x80\xA8",
                               "<&>",     "\xFF",        "\xE2\x82",         "\n\"\\",
                               "\x01",    "\xED\xA0\x80"};
  std::string text;
  // Whole parts are added until the length is reached, so none is cut and the result may run over:
  // length 8 takes the first two parts, 10 bytes.
  for (size_t i = 0; text.size() < length; ++i) text += parts[i % std::size(parts)];
  return text;
}

TEST(PieceWriterTest, PiecesTogetherAreAppendJsonsTextInABoundedBuffer) {
  std::vector<Value::Entry> record;
  record.emplace_back(MixedText(300), Value::Text(MixedText(5000)));
  record.emplace_back("n", Value::Number(0.1 + 0.2));
  record.emplace_back("list", Value::List({Value::Null(), Value::Bool(false), Value::Absent(),
                                           Value::Text(MixedText(70)), Value::EmptyMap()}));
  std::vector<Value> many;
  for (int i = 0; i < 200; ++i) many.push_back(Value::Map(record));
  struct Case {
    std::string name;
    Value value;
  };
  const Case values[] = {
      {"null", Value::Null()},
      {"empty text", Value::Text("")},
      {"one long text", Value::Text(MixedText(100000))},
      {"records", Value::List(many)},
      {"nested", Value::Map({{"a", Value::List({Value::List({Value::List(many)})})}})},
  };
  // The smallest size is below the four bytes that the longest UTF-8 character takes, so the bound
  // further down counts with at least 4: it allows 96 bytes for size 1 and 576 for size 64.
  const size_t pieceSizes[] = {1, 4, 7, 64, 4096, kJsonPieceBytes};
  for (const auto& c : values) {
    Result<std::string> whole = ToJson(c.value);
    ASSERT_THAT(whole, IsOk()) << c.name;
    for (size_t pieceBytes : pieceSizes) {
      std::string joined;
      size_t largest = 0;
      PieceWriter out(
          [&](std::string_view piece) -> Status {
            joined += piece;
            largest = std::max(largest, piece.size());
            return {};
          },
          pieceBytes);
      ASSERT_THAT(out.Append("<"), IsOk()) << c.name;
      ASSERT_THAT(out.AppendJson(c.value), IsOk()) << c.name << " in pieces of " << pieceBytes;
      ASSERT_THAT(out.Append(">"), IsOk()) << c.name;
      // Text short of a full piece can still be waiting in the writer, so joined is compared only
      // after Finish.
      ASSERT_THAT(out.Finish(), IsOk()) << c.name;
      EXPECT_EQ(joined, "<" + *whole + ">") << c.name << " in pieces of " << pieceBytes;
      EXPECT_EQ(out.size(), joined.size()) << c.name << " in pieces of " << pieceBytes;
      // A piece passes its size by at most the escapes of one slice of a
      // string (six bytes a byte) and a number or a few marks.
      EXPECT_LE(largest, 8 * std::max<size_t>(pieceBytes, 4) + 64)
          << c.name << " in pieces of " << pieceBytes;
    }
  }
}

TEST(PieceWriterTest, TheSinksFailureEndsTheWritingAndIsReturnedUnchanged) {
  // Each item takes 13 bytes with its quotes and comma, about 130000 in all, so many pieces of
  // 1024 are still due when the third call fails.
  std::vector<Value> items(10000, Value::Text("0123456789"));
  int calls = 0;
  PieceWriter out(
      [&](std::string_view) -> Status {
        ++calls;
        if (calls == 3) return Fail("websocket: write: Broken pipe");
        return {};
      },
      1024);
  EXPECT_THAT(out.AppendJson(Value::List(items)), ErrorIs("websocket: write: Broken pipe"));
  EXPECT_EQ(calls, 3) << "no piece after the failure";
}

TEST(JsonWriterTest, CheckFindsTheFirstNumberTheWriterRefusesWithoutWriting) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string name;
    Value value;
    std::string want;  // empty: writable
  };
  // Keys are visited in sorted order, so the -Inf under a is named and not the +Inf under b.
  const Case cases[] = {
      {"plain", Value::Map({{"a", Value::List({Value::Number(1), Value::Text("x")})}}), ""},
      {"deep NaN",
       Value::Map({{"a", Value::List({Value::Map({{"b", Value::Number(std::nan(""))}})})}}),
       "json: unsupported value: NaN"},
      {"first in writing order",
       Value::Map({{"a", Value::Number(-inf)}, {"b", Value::Number(inf)}}),
       "json: unsupported value: -Inf"},
      {"in a list", Value::List({Value::Null(), Value::Number(inf)}),
       "json: unsupported value: +Inf"},
  };
  for (const auto& c : cases) {
    Status checked = CheckJsonWritable(c.value);
    Result<std::string> written = ToJson(c.value);
    if (c.want.empty()) {
      EXPECT_THAT(checked, IsOk()) << c.name;
      EXPECT_THAT(written, IsOk()) << c.name;
    } else {
      EXPECT_THAT(checked, ErrorIs(c.want)) << c.name;
      EXPECT_THAT(written, ErrorIs(c.want)) << c.name << ": the writer says the same";
    }
  }
}

}  // namespace
}  // namespace tovalo::core
