#include "core/value.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/arena.h"

namespace tovalo::core {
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

// Maps built in an arena share key tables with earlier maps of the same keys.
// Whatever shape the next map has, its own keys and values must come back,
// and copies (heap maps sharing or owning tables) must outlive the arena and
// each other.
TEST(ValueTest, ArenaMapsWithSharedKeyTablesReadBackTheirOwnMembers) {
  const std::string longKey(20, 'k');
  struct Shape {
    const char* name;
    std::vector<std::string> keys;  // in the order given; may repeat
  };
  const std::vector<Shape> shapes = {
      {"record", {"id", "code", longKey, "name"}},
      {"same keys, other order", {"name", longKey, "code", "id"}},
      {"one key fewer", {"id", "code", "name"}},
      {"a repeated key", {"id", "code", "id", longKey, "name"}},
      {"other keys of the same count", {"id", "code", "kind", "name"}},
      {"empty", {}},
  };
  std::vector<Value> copies;
  std::vector<Value> expected;
  {
    Arena arena;
    std::vector<Value> built;
    // Twice over, and more shapes than the arena remembers, so tables are
    // both reused and made anew.
    for (int round = 0; round < 2; ++round) {
      for (int extra = 0; extra < 10; ++extra) {
        std::vector<Value::Entry> entries;
        entries.emplace_back("extra" + std::to_string(extra), Value::Number(extra));
        built.push_back(Value::MoveMap(entries, arena));
        expected.push_back(
            Value::Map({Value::Entry("extra" + std::to_string(extra), Value::Number(extra))}));
      }
      for (const Shape& shape : shapes) {
        std::vector<Value::Entry> entries;
        std::vector<Value::Entry> heap;
        for (size_t i = 0; i < shape.keys.size(); ++i) {
          const std::string value = shape.name + std::to_string(round * 100 + i) + longKey;
          entries.emplace_back(Value::TextView(shape.keys[i]), Value::Text(value, arena));
          heap.emplace_back(shape.keys[i], Value::Text(value));
        }
        built.push_back(Value::MoveMap(entries, arena));
        expected.push_back(Value::Map(std::move(heap)));
      }
    }
    ASSERT_EQ(built.size(), expected.size());
    for (size_t i = 0; i < built.size(); ++i) {
      EXPECT_EQ(built[i], expected[i]) << i;
      ASSERT_EQ(built[i].entries().size(), expected[i].entries().size()) << i;
      for (const auto& entry : expected[i].entries()) {
        const Value* found = built[i].Find(entry.key());
        ASSERT_NE(found, nullptr) << i << " " << entry.key();
        EXPECT_EQ(*found, entry.value()) << i << " " << entry.key();
      }
      copies.push_back(built[i]);
    }
  }  // the arena and its tables are gone
  for (size_t i = 0; i < copies.size(); ++i) {
    Value second = copies[i];  // a heap copy shares the heap table
    copies[i] = Value::Null();
    EXPECT_EQ(second, expected[i]) << i;
  }
}

}  // namespace
}  // namespace tovalo::core
