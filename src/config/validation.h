#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace tovalo::pipelines {

// One broken rule of a document.
struct Violation {
  // Where: "(root)" for the whole document, else the keys and list positions
  // that lead to the offending value joined by dots, e.g.
  // pipelines.0.queryParams.x. A missing key is reported at the object that
  // lacks it. Keys appear unchanged, whatever characters they hold.
  std::string field;
  // What: the message of the broken rule, e.g. "name is required".
  std::string description;

  // "{field}: {description}", the form the user reads.
  std::string String() const { return field + ": " + description; }

  friend bool operator==(const Violation&, const Violation&) = default;
};

// Every violation of one document.
struct ValidationReport {
  // The violations in the order they were found, at most as many as the
  // caller asked to list.
  std::vector<Violation> listed;
  // All violations, also those beyond the listing limit.
  size_t total = 0;

  bool valid() const { return total == 0; }
};

// A compiled JSON Schema that knows exactly the draft 7 keywords our
// configuration schema uses, and no others:
//
//   type (one name), const, enum, pattern, minLength, minimum, maximum,
//   minItems, maxItems, uniqueItems, items (one schema), required,
//   properties, patternProperties, additionalProperties (false only), anyOf,
//   allOf, not; and the annotations $schema, $id, title, description,
//   $comment.
//
// Compiling refuses any other keyword, so a rule can never be silently
// ignored. Validation walks the document once and collects every violation:
//
// - "type" compares JSON type names; a whole number is an "integer" (it also
//   passes "number"). When the type is wrong, no other keyword of that schema
//   is checked, so one mistake gives one line.
// - "pattern" is searched for anywhere in a string (RE2, leftmost-first) unless
//   the pattern anchors itself; '.' does not match a line feed and '$' matches
//   only at the end of the text. It applies to strings only.
// - "minLength" counts characters (UTF-8 sequences), not bytes; "minimum"
//   and "maximum" are inclusive and apply to numbers only.
// - "uniqueItems" compares items as whole values (numbers as doubles) and
//   reports each item that repeats an earlier one, with the latest earlier
//   position: [a, a, a] gives items[0,1] and items[1,2].
// - "anyOf" that no alternative meets gives its own line, then the violations
//   of the alternative that came nearest: every satisfied check scores one
//   point, every violation minus two, and the first alternative wins a tie.
// - "allOf" gives the violations of each of its schemas, then its own line
//   when any of them is not met.
//
// A compiled schema is immutable; Validate may run on several threads.
class JsonSchema {
 public:
  // Parses and compiles a schema text. Fails on malformed JSON, an unknown
  // keyword, a keyword value of the wrong kind, or a pattern RE2 refuses.
  [[nodiscard]] static Result<JsonSchema> Compile(std::string_view schemaText);

  // Checks `document` against the schema. Violations beyond `maxListed` are
  // counted but not kept, so a huge broken document cannot make the report
  // huge.
  ValidationReport Validate(const Value& document,
                            size_t maxListed = std::numeric_limits<size_t>::max()) const;

  struct Node;

 private:
  explicit JsonSchema(std::shared_ptr<const Node> root) : root_(std::move(root)) {}

  std::shared_ptr<const Node> root_;
};

// The built-in schema of the pipeline configuration file (config_schema.h),
// compiled on first use and kept for the life of the process. The error case
// means the built-in text itself is broken; the tests make sure it is not.
[[nodiscard]] const Result<JsonSchema>& configSchemaLoader();

}  // namespace tovalo::pipelines
