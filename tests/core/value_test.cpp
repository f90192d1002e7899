#include "core/value.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tovalo {
namespace {

TEST(ValueTest, ShortAndLongTextsSurviveCopyAndMove) {
  for (std::string text : {std::string(""), std::string("abc"), std::string(14, 'x'),
                           std::string(15, 'y'), std::string(1000, 'z')}) {
    Value v = Value::Text(text);
    Value copy = v;
    Value moved = std::move(v);
    EXPECT_EQ(copy.asText(), text);
    EXPECT_EQ(moved.asText(), text);
    EXPECT_TRUE(v.isNull());  // NOLINT: moved-from values are null
  }
}

TEST(ValueTest, SharedTextOutlivesEachOfItsUsers) {
  for (std::string text : {std::string("short"), std::string(15, 'k'), std::string(300, 'm')}) {
    auto key = std::make_unique<Value>(Value::SharedText(text));
    std::vector<Value::Entry> rows;
    for (int i = 0; i < 3; ++i) rows.emplace_back(*key, Value::Number(i));
    Value copy = *key;
    key.reset();  // the first user goes; the others still read the text
    EXPECT_EQ(copy.asText(), text);
    EXPECT_EQ(copy, Value::Text(text));
    Value map = Value::Map({rows[2]});
    rows.clear();
    ASSERT_NE(map.Find(text), nullptr) << text;
    EXPECT_EQ(map.Find(text)->asNumber(), 2) << text;
  }
}

TEST(ValueTest, MapSortsKeysAndLaterDuplicateWins) {
  std::vector<Value::Entry> entries;
  entries.emplace_back("b", Value::Number(1));
  entries.emplace_back("a", Value::Number(2));
  entries.emplace_back("b", Value::Number(3));
  entries.emplace_back("a long key beyond fourteen", Value::Bool(true));
  Value map = Value::Map(std::move(entries));
  ASSERT_EQ(map.entries().size(), 3u);
  EXPECT_EQ(map.entries()[0].key(), "a");
  EXPECT_EQ(map.entries()[1].key(), "a long key beyond fourteen");
  EXPECT_EQ(map.Find("b")->asNumber(), 3);
  EXPECT_EQ(map.Find("c"), nullptr);
}

TEST(ValueTest, AbsentRecordReadsAsEmptyMap) {
  Value absent = Value::Absent();
  EXPECT_TRUE(absent.isMap());
  EXPECT_TRUE(absent.entries().empty());
  EXPECT_EQ(absent.Find("x"), nullptr);
  EXPECT_NE(absent, Value::EmptyMap());
}

TEST(ValueTest, DeepCopyIsIndependent) {
  Value list = Value::List({Value::Text(std::string(40, 'q')), Value::EmptyMap()});
  Value copy = list;
  list.items()[0] = Value::Number(1);
  EXPECT_EQ(copy.items()[0].asText(), std::string(40, 'q'));
  EXPECT_EQ(copy, Value::List({Value::Text(std::string(40, 'q')), Value::EmptyMap()}));
}

}  // namespace
}  // namespace tovalo
