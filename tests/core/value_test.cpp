#include "core/value.h"

#include <gtest/gtest.h>

#include <cstring>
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

// A caller may give the memory of moved entries back to the system while the
// map is built: the pages come back as zeros. Zeroing each moved-out prefix
// as soon as it is told must leave the map whole, and the entries' own
// destruction harmless.
TEST(ValueTest, MoveMapTellsWhatItMovedAndNeedsNothingOfItAgain) {
  struct Case {
    std::string name;
    size_t count;
    bool repeats;  // every key twice: the later wins
    bool reversed;
  };
  const Case cases[] = {
      {"empty", 0, false, false},
      {"small", 5, false, false},
      {"many steps", 3 * Value::kMovedEvery + 17, false, false},
      {"unsorted with repeats", Value::kMovedEvery + 5, true, true},
  };
  for (const Case& c : cases) {
    std::vector<Value::Entry> entries;
    std::vector<Value::Entry> copies;
    for (size_t i = 0; i < c.count; ++i) {
      const size_t n = c.reversed ? c.count - 1 - i : i;
      const std::string key = "key " + std::to_string(c.repeats ? n / 2 : n);
      // Long texts own heap blocks: a value zeroed without being moved out
      // would leak them, one moved out twice would be freed twice.
      entries.emplace_back(key, Value::Text(std::string(20, 'v') + std::to_string(i)));
      copies.push_back(entries.back());
    }
    std::vector<size_t> told;
    Value map = Value::MoveMap(entries, [&](size_t moved) {
      const size_t from = told.empty() ? 0 : told.back();
      ASSERT_GE(moved, from) << c.name;
      if (moved > from) {
        std::memset(static_cast<void*>(entries.data() + from), 0,
                    (moved - from) * sizeof(Value::Entry));
      }
      told.push_back(moved);
    });
    ASSERT_FALSE(told.empty()) << c.name;
    EXPECT_EQ(told.back(), c.count) << c.name;
    for (const Value::Entry& entry : entries) EXPECT_TRUE(entry.value().isNull()) << c.name;
    EXPECT_EQ(map, Value::MoveMap(copies)) << c.name;
  }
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
