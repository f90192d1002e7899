/*
 * Renders a value as text by appending to one string, calling itself for the items of lists and
 * the members of maps. The functions that return a string wrap the appending ones, and every
 * number goes through AppendNumber, so a number reads the same alone as inside a map.
 */
#include "core/text_form.h"

#include <charconv>
#include <cmath>

#include "core/number_format.h"

namespace tovalo::core {
namespace {

void AppendNumber(std::string& out, double number) {
  if (std::isnan(number)) {
    out += "NaN";
    return;
  }
  if (std::isinf(number)) {
    out += number > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Whole numbers below 1e6 are written plainly with all their digits; they
  // are the usual record ids, so they skip the general conversion.
  if (std::fabs(number) >= 1 && std::fabs(number) < 1e6 && number == std::trunc(number)) {
    // The longest text here is "-999999", seven characters, so the buffer cannot run out.
    char buf[16];
    auto end = std::to_chars(buf, buf + sizeof buf, static_cast<int>(number)).ptr;
    out.append(buf, static_cast<size_t>(end - buf));
    return;
  }
  ShortestDigits digits = ShortestDigitsOf(number);
  // Zero comes this way, not through the whole-number path, whose cast to int would lose the sign
  // of -0. By exponent, 0.5 (-1) is written plainly and 1234567 (6) in exponent form.
  if (number == 0 || (digits.exponent >= -4 && digits.exponent <= 5)) {
    AppendPlainDecimal(out, digits);
  } else {
    AppendExponentForm(out, digits, 2);
  }
}

}  // namespace

void AppendTextForm(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::kNull:
      out += "<nil>";
      return;
    // Reads the same as a map without members.
    case Value::Kind::kAbsent:
      out += "map[]";
      return;
    case Value::Kind::kBool:
      out += value.asBool() ? "true" : "false";
      return;
    case Value::Kind::kNumber:
      AppendNumber(out, value.asNumber());
      return;
    case Value::Kind::kText:
      out += value.asText();
      return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.items()) {
        // Items are joined without quotes, so the one text "a b" and the two texts "a" and "b"
        // both give [a b].
        if (!first) out.push_back(' ');
        first = false;
        AppendTextForm(out, item);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kMap: {
      out += "map[";
      bool first = true;
      for (const auto& entry : value.entries()) {
        if (!first) out.push_back(' ');
        first = false;
        out += entry.key();
        out.push_back(':');
        AppendTextForm(out, entry.value());
      }
      out.push_back(']');
      return;
    }
  }
}

std::string TextForm(const Value& value) {
  std::string out;
  AppendTextForm(out, value);
  return out;
}

// Lets the result of a lookup be passed straight in: a null pointer reads like a null value.
void AppendTextForm(std::string& out, const Value* maybeValue) {
  if (maybeValue == nullptr) {
    out += "<nil>";
    return;
  }
  AppendTextForm(out, *maybeValue);
}

std::string TextForm(const Value* maybeValue) {
  std::string out;
  AppendTextForm(out, maybeValue);
  return out;
}

std::string NumberTextForm(double number) {
  std::string out;
  AppendNumber(out, number);
  return out;
}

}  // namespace tovalo::core
