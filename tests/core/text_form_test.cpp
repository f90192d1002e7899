/*
 * Pins down the exact text that TextForm gives for a Value. Numbers go through a table of inputs
 * and wanted texts, which covers the switch to exponents, the limits of double and the values that
 * are not finite. Lists, maps, null and absent values are then built and compared one by one,
 * nested ones included.
 */
#include "core/text_form.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tovalo::core {
namespace {

struct Case {
  double in;
  const char* want;
};

// Exponents start at 1000000, while 999999 is written out, and below 0.0001, so 0.00001 gives
// "1e-05". The exponent has at least two digits.
TEST(TextFormTest, NumberNotation) {
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {3.0, "3"},
      {12.5, "12.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.00015, "0.00015"},
      {99999, "99999"},
      {100000, "100000"},
      {999999, "999999"},
      {1000000, "1e+06"},
      {1234567, "1.234567e+06"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {1.2345e-7, "1.2345e-07"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-2.5, "-2.5"},
      {-1000000, "-1e+06"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TextForm(Value::Number(c.in)), c.want) << "want " << c.want;
  }
}

TEST(TextFormTest, Structures) {
  std::vector<Value::Entry> e;
  // Given as b, a but written as a, b: the text follows the map's sorted keys.
  e.emplace_back("b", Value::Number(2));
  e.emplace_back("a", Value::Bool(true));
  EXPECT_EQ(TextForm(Value::Map(std::move(e))), "map[a:true b:2]");

  std::vector<Value::Entry> e2;
  e2.emplace_back("x", Value::List({Value::Number(1), Value::Number(2)}));
  e2.emplace_back("y", Value::Null());
  EXPECT_EQ(TextForm(Value::Map(std::move(e2))), "map[x:[1 2] y:<nil>]");

  EXPECT_EQ(TextForm(Value::List({Value::Text("a"), Value::Text("b")})), "[a b]");
  EXPECT_EQ(TextForm(Value::List({})), "[]");
  EXPECT_EQ(TextForm(Value::EmptyMap()), "map[]");
  EXPECT_EQ(TextForm(Value::Absent()), "map[]");
  EXPECT_EQ(TextForm(Value::Null()), "<nil>");
  // The cast gives the null pointer a type, which selects the overload taking a pointer.
  EXPECT_EQ(TextForm(static_cast<const Value*>(nullptr)), "<nil>");
  EXPECT_EQ(TextForm(Value::Text("a b")), "a b");
  EXPECT_EQ(TextForm(Value::List({Value::EmptyMap(), Value::List({Value::Bool(false)})})),
            "[map[] [false]]");
}

}  // namespace
}  // namespace tovalo::core
