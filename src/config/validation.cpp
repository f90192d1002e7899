/*
 * Compiles a JSON schema into a tree of nodes and checks documents against it, gathering
 * violations with their places. JsonSchema::Compile parses the text and builds the tree through
 * CompileNode and CompileKeyword, which call each other for nested schemas; a keyword outside the
 * supported set is an error. Validate then walks the tree and the document together through Check,
 * which hands each kind of value to its own function and the combining keywords to CheckCombined.
 * Results flow into a Collector, whose score also decides which failed "anyOf" alternative is
 * worth reporting. The tree must be complete before validation, which only reads it.
 */
#include "config/validation.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "config/config_schema.h"
#include "core/json_reader.h"
#include "core/json_writer.h"

namespace tovalo::pipelines {

// One compiled schema object; nested schemas are owned child nodes. A keyword that was not given
// is an empty container, a null pointer or an empty optional, and the checks skip it. This is why
// the compiler refuses an empty "enum", "anyOf" or "allOf": it would look like no keyword at all.
struct JsonSchema::Node {
  std::string type;  // empty: any type

  // Optional rather than a bare Value, because null is itself a legal constant.
  std::optional<Value> constValue;
  std::string constText;  // the constant as JSON text, for the message

  std::vector<Value> enumValues;
  std::string enumText;  // the allowed values as JSON texts, in schema order
  // The text values again, for a quick lookup in the long list of zones.
  std::unordered_set<std::string> enumStrings;

  // Held by pointer because an RE2 object can be neither copied nor moved.
  std::unique_ptr<RE2> pattern;
  std::string patternText;  // as written in the schema, for the message

  // Optional, so that a bound of 0 differs from no bound.
  std::optional<size_t> minItems;
  std::optional<size_t> maxItems;
  std::optional<size_t> minLength;
  std::optional<double> minimum;
  std::optional<double> maximum;
  bool uniqueItems = false;
  std::unique_ptr<Node> items;

  std::vector<std::string> required;
  // A vector keeps a fixed order, so the same document gives its violations in the same order each
  // time. That matters once the list is cut off at its limit.
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> properties;
  std::vector<std::pair<std::unique_ptr<RE2>, std::unique_ptr<Node>>> patternProperties;
  bool additionalProperties = true;

  std::vector<std::unique_ptr<Node>> anyOf;
  std::vector<std::unique_ptr<Node>> allOf;
  std::unique_ptr<Node> notSchema;

  // Whether keys of an object must be looked at one by one.
  bool ChecksEachKey() const { return !patternProperties.empty() || !additionalProperties; }
};

namespace {

using Node = JsonSchema::Node;

// ---------------------------------------------------------------------------
// Compiling

bool IsWholeNumber(double d) { return std::isfinite(d) && std::trunc(d) == d; }

// RE2 would otherwise log a bad pattern itself; here the error goes back to the caller with its
// place in the schema. RE2 has no lookaround or backreferences, so a schema that uses them fails
// to compile.
Result<std::unique_ptr<RE2>> CompilePattern(std::string_view text, std::string_view at) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(text, options);
  if (!re->ok()) {
    return Fail(absl::StrFormat("schema: invalid pattern at %s: %s", at, re->error()));
  }
  return re;
}

// Declared ahead because lists and keywords contain schemas, which are compiled by recursion.
Result<std::unique_ptr<Node>> CompileNode(const Value& schema, const std::string& at);

// The result has at least one node, and CheckCombined depends on that when it reports the nearest
// "anyOf" alternative.
Result<std::vector<std::unique_ptr<Node>>> CompileList(const Value& list, const std::string& at) {
  if (!list.isList() || list.items().empty()) {
    return Fail(absl::StrFormat("schema: %s must be a non-empty list of schemas", at));
  }
  std::vector<std::unique_ptr<Node>> nodes;
  for (size_t i = 0; i < list.items().size(); ++i) {
    TOVALO_ASSIGN_OR_RETURN(auto node, CompileNode(list.items()[i], absl::StrCat(at, "/", i)));
    nodes.push_back(std::move(node));
  }
  return nodes;
}

// Stores one keyword in `node`. Each keyword is compiled without looking at the others, so their
// order in the schema does not matter. `at` already ends with the keyword, as in
// "#/properties/name/type".
Status CompileKeyword(Node& node, std::string_view keyword, const Value& value,
                      const std::string& at) {
  auto wrong = [&](std::string_view what) {
    return Fail(absl::StrFormat("schema: %s must be %s", at, what));
  };
  // These only describe the schema and have no effect on validation.
  if (keyword == "$schema" || keyword == "$id" || keyword == "title" || keyword == "description" ||
      keyword == "$comment") {
    return {};
  }
  if (keyword == "type") {
    static constexpr std::string_view kTypes[] = {"string",  "boolean", "array", "object",
                                                  "integer", "number",  "null"};
    // One name only: the list form of "type", as in ["string", "null"], is refused, and "anyOf"
    // can express it instead.
    if (!value.isText() ||
        std::find(std::begin(kTypes), std::end(kTypes), value.asText()) == std::end(kTypes)) {
      return wrong("one JSON type name");
    }
    node.type = value.asText();
    return {};
  }
  if (keyword == "const") {
    // Written out now, so that a constant which has no JSON text fails while compiling and not in
    // the middle of a check.
    TOVALO_ASSIGN_OR_RETURN(auto text, ToJson(value));
    node.constValue = value;
    node.constText = std::move(text);
    return {};
  }
  if (keyword == "enum") {
    if (!value.isList() || value.items().empty()) return wrong("a non-empty list");
    for (const Value& allowed : value.items()) {
      if (!node.enumText.empty()) node.enumText += ", ";
      TOVALO_RETURN_IF_ERROR(AppendJson(node.enumText, allowed));
      node.enumValues.push_back(allowed);
    }
    // The same values go into two places: text is looked up in the set, everything else is
    // compared with enumValues one by one.
    for (const Value& allowed : node.enumValues) {
      if (allowed.isText()) node.enumStrings.emplace(allowed.asText());
    }
    return {};
  }
  if (keyword == "pattern") {
    if (!value.isText()) return wrong("a string");
    // Compiled once here and reused for every value, and a bad pattern shows up before any
    // document is checked.
    TOVALO_ASSIGN_OR_RETURN(auto re, CompilePattern(value.asText(), at));
    node.pattern = std::move(re);
    node.patternText = value.asText();
    return {};
  }
  if (keyword == "minItems") {
    // Tested before the cast, since converting a negative double to size_t is undefined. 2.0 is
    // accepted as 2, while 2.5 is refused.
    if (!value.isNumber() || !IsWholeNumber(value.asNumber()) || value.asNumber() < 0) {
      return wrong("a non-negative integer");
    }
    node.minItems = static_cast<size_t>(value.asNumber());
    return {};
  }
  if (keyword == "maxItems" || keyword == "minLength") {
    if (!value.isNumber() || !IsWholeNumber(value.asNumber()) || value.asNumber() < 0) {
      return wrong("a non-negative integer");
    }
    (keyword == "maxItems" ? node.maxItems : node.minLength) =
        static_cast<size_t>(value.asNumber());
    return {};
  }
  if (keyword == "minimum" || keyword == "maximum") {
    // Unlike the size limits above, these bounds may be negative or have a fraction.
    if (!value.isNumber() || !std::isfinite(value.asNumber())) return wrong("a number");
    (keyword == "minimum" ? node.minimum : node.maximum) = value.asNumber();
    return {};
  }
  if (keyword == "uniqueItems") {
    if (!value.isBool()) return wrong("a boolean");
    node.uniqueItems = value.asBool();
    return {};
  }
  if (keyword == "items") {
    TOVALO_ASSIGN_OR_RETURN(auto items, CompileNode(value, at));
    node.items = std::move(items);
    return {};
  }
  if (keyword == "required") {
    if (!value.isList()) return wrong("a list of strings");
    for (const Value& key : value.items()) {
      if (!key.isText()) return wrong("a list of strings");
      node.required.emplace_back(key.asText());
    }
    return {};
  }
  if (keyword == "properties") {
    if (!value.isMap()) return wrong("an object of schemas");
    for (const auto& entry : value.entries()) {
      TOVALO_ASSIGN_OR_RETURN(
          auto child, CompileNode(entry.value(), absl::StrCat(at, "/", std::string(entry.key()))));
      node.properties.emplace_back(std::string(entry.key()), std::move(child));
    }
    return {};
  }
  if (keyword == "patternProperties") {
    if (!value.isMap()) return wrong("an object of schemas");
    for (const auto& entry : value.entries()) {
      // The key is itself a regular expression; one path serves the errors of both the pattern and
      // its schema.
      std::string childAt = absl::StrCat(at, "/", std::string(entry.key()));
      TOVALO_ASSIGN_OR_RETURN(auto re, CompilePattern(entry.key(), childAt));
      TOVALO_ASSIGN_OR_RETURN(auto child, CompileNode(entry.value(), childAt));
      node.patternProperties.emplace_back(std::move(re), std::move(child));
    }
    return {};
  }
  if (keyword == "additionalProperties") {
    // Only the refusal is needed; a schema for the other keys is not.
    if (!value.isBool()) return wrong("a boolean");
    node.additionalProperties = value.asBool();
    return {};
  }
  if (keyword == "anyOf" || keyword == "allOf") {
    TOVALO_ASSIGN_OR_RETURN(auto list, CompileList(value, at));
    (keyword == "anyOf" ? node.anyOf : node.allOf) = std::move(list);
    return {};
  }
  if (keyword == "not") {
    TOVALO_ASSIGN_OR_RETURN(auto inner, CompileNode(value, at));
    node.notSchema = std::move(inner);
    return {};
  }
  // Failing beats ignoring: a rule such as "maxLength", which is not handled above, would
  // otherwise be written in the schema and silently not applied.
  return Fail(absl::StrFormat("schema: unsupported keyword at %s", at));
}

// Stops at the first bad keyword; the half-built node is freed with its unique_ptr.
Result<std::unique_ptr<Node>> CompileNode(const Value& schema, const std::string& at) {
  if (!schema.isMap()) return Fail(absl::StrFormat("schema: %s must be an object", at));
  auto node = std::make_unique<Node>();
  for (const auto& entry : schema.entries()) {
    std::string keywordAt = absl::StrCat(at, "/", std::string(entry.key()));
    if (auto st = CompileKeyword(*node, entry.key(), entry.value(), keywordAt); !st) {
      return Fail(st.error());
    }
  }
  return node;
}

// ---------------------------------------------------------------------------
// Validating

// Collects violations and keeps the score that ranks the alternatives of an
// "anyOf".
class Collector {
 public:
  // `maxListed` limits the stored messages, not the count or the score, so ranking works the same
  // when no room is left.
  explicit Collector(size_t maxListed) : maxListed_(maxListed) {}

  void Pass() { ++score_; }

  // `makeText` builds the message only when it will be listed: some messages
  // (the enumeration of time zones) are long.
  template <typename MakeText>
  void Violate(const std::string& place, MakeText makeText) {
    // A violation costs twice what a pass earns: three passes and one violation give 3 - 2 = 1.
    score_ -= 2;
    ++total_;
    if (listed_.size() < maxListed_) listed_.push_back({FieldName(place), makeText()});
  }

  // Takes everything from a part of this check, score included.
  void AbsorbAll(Collector&& part) {
    // Both parts of the score must survive: AbsorbViolations below subtracts for the violations
    // again, so what this line adds and what that call subtracts are both applied to score_.
    score_ += part.score_;
    AbsorbViolations(std::move(part));
  }

  // Takes only the violations of `part` (each counting minus two).
  void AbsorbViolations(Collector&& part) {
    // The passes of `part` are left out: with three passes and two violations its own score is -1,
    // but this takes off 4.
    score_ -= 2 * static_cast<long>(part.total_);
    total_ += part.total_;
    for (Violation& v : part.listed_) {
      // The part got the room that was free when it was made. Messages may have been listed here
      // since, such as the "anyOf" line, so the limit is tested again.
      if (listed_.size() >= maxListed_) break;
      listed_.push_back(std::move(v));
    }
  }

  // A fresh collector for a part of this check, with the room left here.
  Collector Part() const { return Collector(maxListed_ - listed_.size()); }

  // Goes by the total, not the list, which may be empty just because there was no room.
  bool clean() const { return total_ == 0; }
  long score() const { return score_; }

  // Callable only on an expiring collector, because it moves the list out.
  ValidationReport TakeReport() && { return {std::move(listed_), total_}; }

  static std::string FieldName(const std::string& place) {
    return place.empty() ? "(root)" : place;
  }

 private:
  size_t maxListed_;
  std::vector<Violation> listed_;
  size_t total_ = 0;
  long score_ = 0;
};

// Builds dotted places: "" and "pipelines" give "pipelines", and adding "0" gives "pipelines.0".
// The root adds no leading dot.
std::string ChildPlace(const std::string& place, std::string_view key) {
  return place.empty() ? std::string(key) : absl::StrCat(place, ".", std::string(key));
}

const char* TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "boolean";
    case Value::Kind::kNumber:
      // Judged by value and not by spelling, so 3.0 is an integer.
      return IsWholeNumber(v.asNumber()) ? "integer" : "number";
    case Value::Kind::kText:
      return "string";
    case Value::Kind::kList:
      return "array";
    case Value::Kind::kMap:
    case Value::Kind::kAbsent:
      return "object";
  }
  return "null";
}

bool HasType(const Value& v, std::string_view type) {
  // Handled apart because TypeName calls 3 an "integer", and a plain comparison would refuse it
  // where "number" is asked for.
  if (type == "number") return v.isNumber();
  return std::string_view(TypeName(v)) == type;
}

// A hash that agrees with Value's equality: numbers as doubles (0 and -0 are
// equal), maps by their sorted entries.
size_t HashValue(const Value& v) {
  // Starting from the kind sets apart values that mix in nothing else, such as null and an empty
  // list.
  size_t h = static_cast<size_t>(v.kind()) + 0x9E3779B97F4A7C15ULL;
  auto mix = [&h](size_t x) { h ^= x + 0x9E3779B97F4A7C15ULL + (h << 6) + (h >> 2); };
  switch (v.kind()) {
    case Value::Kind::kBool:
      mix(v.asBool() ? 1 : 0);
      break;
    case Value::Kind::kNumber: {
      double d = v.asNumber();
      mix(std::hash<double>{}(d == 0 ? 0.0 : d));
      break;
    }
    case Value::Kind::kText:
      mix(std::hash<std::string_view>{}(v.asText()));
      break;
    case Value::Kind::kList:
      // Each step depends on the hash so far, so the order of the items counts, as it does in list
      // equality.
      for (const Value& item : v.items()) mix(HashValue(item));
      break;
    case Value::Kind::kMap:
      for (const auto& entry : v.entries()) {
        mix(std::hash<std::string_view>{}(entry.key()));
        mix(HashValue(entry.value()));
      }
      break;
    case Value::Kind::kNull:
    case Value::Kind::kAbsent:
      break;
  }
  return h;
}

// Declared ahead because arrays, objects and combined schemas check their parts by recursion.
void Check(const Node& schema, const Value& v, const std::string& place, Collector& out);

// Expects `v` to be a list. The size rules are independent of each other and of the item checks,
// so one array can give several violations.
void CheckArray(const Node& schema, const Value& v, const std::string& place, Collector& out) {
  std::span<const Value> items = v.items();
  if (schema.minItems) {
    if (items.size() >= *schema.minItems) {
      out.Pass();
    } else {
      out.Violate(place, [&] {
        return absl::StrCat("Array must have at least ", *schema.minItems, " items");
      });
    }
  }
  if (schema.maxItems) {
    if (items.size() <= *schema.maxItems) {
      out.Pass();
    } else {
      out.Violate(place, [&] {
        return absl::StrCat("Array must have at most ", *schema.maxItems, " items");
      });
    }
  }
  if (schema.uniqueItems) {
    // Buckets of positions by hash keep this linear for long lists.
    std::unordered_map<size_t, std::vector<size_t>> seen;
    bool unique = true;
    for (size_t j = 0; j < items.size(); ++j) {
      // Equal hashes only suggest equal items; the comparison below decides, so a collision costs
      // time but gives no false report.
      std::vector<size_t>& bucket = seen[HashValue(items[j])];
      // Searching from the back finds the closest earlier twin. Three equal items give [0,1] and
      // [1,2], so each repeat is reported once.
      for (auto i = bucket.rbegin(); i != bucket.rend(); ++i) {
        if (items[*i] == items[j]) {
          unique = false;
          out.Violate(place,
                      [&] { return absl::StrCat("array items[", *i, ",", j, "] must be unique"); });
          break;
        }
      }
      bucket.push_back(j);
    }
    // A single pass for the whole array, against a violation for each repeat.
    if (unique) out.Pass();
  }
  if (schema.items) {
    for (size_t i = 0; i < items.size(); ++i) {
      // Goes on after a bad item, so that one run reports the faults of all items.
      Check(*schema.items, items[i], ChildPlace(place, absl::StrCat(i)), out);
    }
  }
}

// A bound as the schema wrote it: a whole number without a fraction.
std::string BoundText(double bound) {
  // Goes through the JSON writer so the bound looks as it would in a document; StrCat is the
  // fallback if writing fails.
  Result<std::string> text = ToJson(Value::Number(bound));
  return text ? *text : absl::StrCat(bound);
}

void CheckString(const Node& schema, const Value& v, const std::string& place, Collector& out) {
  if (!schema.minLength) return;
  // Length in characters, as a reader counts them, not in bytes.
  size_t length = 0;
  // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted: "é" is the bytes C3
  // A9 and has length 1.
  for (char c : v.asText()) length += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  if (length >= *schema.minLength) {
    out.Pass();
  } else {
    out.Violate(place, [&] {
      return absl::StrCat("String length must be greater than or equal to ", *schema.minLength);
    });
  }
}

// Both bounds are inclusive and are checked separately, so a value may pass one and violate the
// other.
void CheckNumber(const Node& schema, const Value& v, const std::string& place, Collector& out) {
  if (schema.minimum) {
    if (v.asNumber() >= *schema.minimum) {
      out.Pass();
    } else {
      out.Violate(place, [&] {
        return absl::StrCat("Must be greater than or equal to ", BoundText(*schema.minimum));
      });
    }
  }
  if (schema.maximum) {
    if (v.asNumber() <= *schema.maximum) {
      out.Pass();
    } else {
      out.Violate(place, [&] {
        return absl::StrCat("Must be less than or equal to ", BoundText(*schema.maximum));
      });
    }
  }
}

void CheckObject(const Node& schema, const Value& v, const std::string& place, Collector& out) {
  // Reported at the object itself, since the missing key has no place of its own. A key that is
  // present with null counts as given.
  for (const std::string& key : schema.required) {
    if (v.Find(key) != nullptr) {
      out.Pass();
    } else {
      out.Violate(place, [&] { return absl::StrCat(key, " is required"); });
    }
  }
  for (const auto& [key, child] : schema.properties) {
    // An absent property is neither a pass nor a violation; whether it must exist is up to
    // "required".
    if (const Value* value = v.Find(key)) Check(*child, *value, ChildPlace(place, key), out);
  }
  if (!schema.ChecksEachKey()) return;
  for (const auto& entry : v.entries()) {
    bool named = false;
    for (const auto& [re, child] : schema.patternProperties) {
      // PartialMatch is unanchored: the pattern "a" matches the key "bar" unless it is written
      // with ^ and $. A key that matches several patterns is checked against each of them.
      if (RE2::PartialMatch(entry.key(), *re)) {
        named = true;
        Check(*child, entry.value(), ChildPlace(place, entry.key()), out);
      }
    }
    // Named properties had their values checked above; here they only need to be kept from
    // counting as additional.
    for (const auto& property : schema.properties) {
      if (property.first == entry.key()) named = true;
    }
    if (named || schema.additionalProperties) continue;
    out.Violate(place, [&] {
      return absl::StrCat("Additional property ", std::string(entry.key()), " is not allowed");
    });
  }
}

void CheckCombined(const Node& schema, const Value& v, const std::string& place, Collector& out) {
  if (!schema.anyOf.empty()) {
    std::optional<Collector> nearest;
    bool met = false;
    for (const auto& alternative : schema.anyOf) {
      // Each alternative gets its own collector, so the violations of one that fails do not reach
      // `out` when a later one fits.
      Collector attempt = out.Part();
      Check(*alternative, v, place, attempt);
      // The first alternative that fits ends the search; the rest are not tried.
      if (attempt.clean()) {
        met = true;
        break;
      }
      // The best score marks the alternative the document most likely meant: one with 3 passes and
      // 1 violation scores 1 and beats one with 1 pass and 2 violations at -3. On a tie the
      // earlier one stays.
      if (!nearest || attempt.score() > nearest->score()) nearest = std::move(attempt);
    }
    if (met) {
      out.Pass();
    } else {
      out.Violate(place, [] { return std::string("Must validate at least one schema (anyOf)"); });
      // `nearest` is set here: the list is not empty, and each attempt that was not clean was a
      // candidate. Only its violations are taken, so passes within a failed alternative do not
      // raise the outer score.
      out.AbsorbViolations(std::move(*nearest));
    }
  }
  if (!schema.allOf.empty()) {
    bool met = true;
    // All parts are checked even after one fails, and their passes count too, since every one of
    // them applies to the value.
    for (const auto& part : schema.allOf) {
      Collector result = out.Part();
      Check(*part, v, place, result);
      met = met && result.clean();
      out.AbsorbAll(std::move(result));
    }
    if (met) {
      out.Pass();
    } else {
      out.Violate(place, [] { return std::string("Must validate all the schemas (allOf)"); });
    }
  }
  if (schema.notSchema) {
    Collector inner = out.Part();
    // The violations found here are dropped: failing the inner schema is what "not" asks for, and
    // only whether there were any matters.
    Check(*schema.notSchema, v, place, inner);
    if (inner.clean()) {
      out.Violate(place, [] { return std::string("Must not validate the schema (not)"); });
    } else {
      out.Pass();
    }
  }
}

// Applies one node to one value. Every keyword that applies adds a pass or violations to `out`, so
// the score grows with how much of the schema fits.
void Check(const Node& schema, const Value& v, const std::string& place, Collector& out) {
  if (!schema.type.empty()) {
    if (!HasType(v, schema.type)) {
      out.Violate(place, [&] {
        return absl::StrCat("Invalid type. Expected: ", schema.type, ", given: ", TypeName(v));
      });
      // A value of the wrong type gets this one violation and no further ones, as the remaining
      // rules would only repeat the same mistake in other words.
      return;
    }
    out.Pass();
  }
  if (schema.constValue) {
    if (v == *schema.constValue) {
      out.Pass();
    } else {
      out.Violate(place, [&] {
        return absl::StrCat(Collector::FieldName(place), " does not match: ", schema.constText);
      });
    }
  }
  if (!schema.enumValues.empty()) {
    bool allowed = false;
    if (v.isText()) {
      // The set is enough for text, because text can only equal another text value.
      allowed = schema.enumStrings.contains(std::string(v.asText()));
    } else {
      for (const Value& candidate : schema.enumValues) allowed = allowed || v == candidate;
    }
    if (allowed) {
      out.Pass();
    } else {
      out.Violate(place, [&] {
        return absl::StrCat(Collector::FieldName(place),
                            " must be one of the following: ", schema.enumText);
      });
    }
  }
  // Like "minLength" or "minimum", a pattern says nothing about values of another kind; a schema
  // that wants to refuse those needs "type" as well. The match is unanchored here too.
  if (schema.pattern && v.isText()) {
    if (RE2::PartialMatch(v.asText(), *schema.pattern)) {
      out.Pass();
    } else {
      out.Violate(
          place, [&] { return absl::StrCat("Does not match pattern '", schema.patternText, "'"); });
    }
  }
  if (v.isText()) CheckString(schema, v, place, out);
  if (v.isNumber()) CheckNumber(schema, v, place, out);
  if (v.isList()) CheckArray(schema, v, place, out);
  if (v.isMap()) CheckObject(schema, v, place, out);
  // Comes last and runs for every kind of value, with the same place, because these schemas
  // describe the value itself and not a child of it.
  CheckCombined(schema, v, place, out);
}

}  // namespace

Result<JsonSchema> JsonSchema::Compile(std::string_view schemaText) {
  auto schema = ParseJson(schemaText);
  // Carries the same "schema: " prefix as the compile errors, so a caller sees one style for both.
  if (!schema) return Fail("schema: " + schema.error().message());
  // "#" stands for the root, and nested places are built onto it, as in "#/properties/pipelines".
  TOVALO_ASSIGN_OR_RETURN(auto root, CompileNode(*schema, "#"));
  return JsonSchema(std::shared_ptr<const Node>(std::move(root)));
}

// The document is valid when the report's total is 0. With `maxListed` 0 the violations are still
// counted but none is listed.
ValidationReport JsonSchema::Validate(const Value& document, size_t maxListed) const {
  Collector out(maxListed);
  Check(*root_, document, "", out);
  return std::move(out).TakeReport();
}

const Result<JsonSchema>& configSchemaLoader() {
  // Compiled on the first call and kept for the life of the program; C++ makes this initialization
  // thread-safe. A failure is kept as well, so later calls return the same error without trying
  // again.
  static const Result<JsonSchema> schema = JsonSchema::Compile(kConfigSchema);
  return schema;
}

}  // namespace tovalo::pipelines
