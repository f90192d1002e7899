#pragma once

#include <string_view>

namespace tovalo::config {

// The built-in JSON Schema (draft 7 keywords) of the pipeline configuration
// file: the whole contract of the file in one place. The validator in
// validation.h implements exactly the keywords used here and refuses a schema
// with any other, so a rule added here cannot be silently ignored.
//
// Notes for whoever edits it:
// - Patterns are searched for, not anchored, unless they anchor themselves;
//   '.' does not match a line feed, and '$' matches only at the very end.
// - The time zone names are aliases included, in a fixed order that the
//   enumeration message repeats; loading a zone is checked later, at start-up.
// - The two rules under "allOf" tie fields together: a grouped pipeline needs a
//   "groupBy", and an XML source needs a "dataPath" and a "recordTag".
// - The text lives in schema.json beside this header; the build embeds it
//   byte for byte (cmake/embed_text.cmake), so edit the .json file itself.
extern const std::string_view kConfigSchema;

}  // namespace tovalo::config
