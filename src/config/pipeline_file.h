#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "config/data_pipeline.h"
#include "config/validation.h"
#include "core/error.h"
#include "core/value.h"

namespace tovalo::config {

// The largest pipeline file that is read. Real files hold a few kilobytes;
// the bound keeps a wrong path (a log, a device such as /dev/zero) from
// filling memory.
inline constexpr size_t kMaxConfigFileBytes = 4 * 1024 * 1024;

// The most violations one report lists. A broken file can break thousands of
// rules (and the time zone message alone is 11 kB), so the report lists the
// first ones and ends with a line that counts the rest.
inline constexpr size_t kMaxListedViolations = 1000;

// The top-level object of the pipeline file.
struct JsonConfig {
  // "pipelines", in file order.
  std::vector<DataPipeline> Pipelines;

  friend bool operator==(const JsonConfig&, const JsonConfig&) = default;
};

// validateConfigFile reads the file at `configFilePath` and checks it against
// the built-in schema (configSchemaLoader). References ${NAME} to the
// environment are replaced in the parsed document before the check, and
// their values registered as secrets (see environment_values.h).
//
// Errors, each naming the path where the file itself is at fault:
// - the file cannot be opened or read: the system's reason ("open PATH: No
//   such file or directory"); a directory, or a file larger than
//   kMaxConfigFileBytes, is refused before anything is parsed;
// - the file is empty, starts with a byte-order mark, holds bytes that are
//   not UTF-8, or is not well-formed JSON: the fault with its line and column
//   (nesting deeper than kMaxJsonDepth and numbers beyond the range of doubles
//   are faults of the JSON reader);
// - the document breaks the schema: exactly
//     "The config is not valid. see errors :\n"
//   followed by "- {field}: {description}\n" for every violation (see
//   Violation), at most kMaxListedViolations of them and then
//   "- ... and N more violations, not listed\n".
[[nodiscard]] Status validateConfigFile(const std::string& configFilePath);

// GetPipelines loads the pipeline file: the checks of validateConfigFile,
// then the decoding of the same bytes into a JsonConfig. Reading the file
// once means what is decoded is always what was validated, even when the file
// changes meanwhile.
//
// Decoding:
// - keys that name no field are ignored; a key names a field when it equals
//   the field's JSON key, or equals it apart from letter case ("Separator");
// - when several keys of one object name the same field, the last one in the
//   file wins (an exact repeat as well as a variant in letter case);
// - DataPath is nullopt when "dataPath" is absent, and set when it is
//   present, even as an empty list;
// - "postData" and "sendaroAuthData" keep their JSON structure, every number
//   a double; absent, they are empty maps; absent optional strings are empty.
// After decoding, every pipeline name is checked (see pipeline_name.h):
// "PATH: pipelines.1.name: a pipeline name must not hold control characters ...".
// The schema checks only the exact keys, so a value reached through a variant
// in letter case can still have the wrong type: that fails with
// "PATH: cannot decode pipelines.0.Separator: expected a string, given number".
[[nodiscard]] Result<std::vector<DataPipeline>> GetPipelines(const std::string& configPath);

// The bytes of the pipeline file at `path`, read with the bounds and in the
// words of GetPipelines (a missing file, a directory, a file larger than
// kMaxConfigFileBytes), so that a caller that also needs the text reads the
// file once.
[[nodiscard]] Result<std::string> ReadConfigFile(const std::string& path);

// The schema's report on a parsed document whose environment values are
// already replaced, as GetPipelines makes it (the cron explanation
// included), with at most `limit` violations listed.
[[nodiscard]] Result<ValidationReport> ValidateConfigDocument(const Value& document,
                                                              size_t limit = kMaxListedViolations);

// validateConfigText and GetPipelinesFromText do the same on the bytes of a
// pipeline file already in memory, with `path` naming it in messages. Only the
// reading (and so its size bound) is left out.
[[nodiscard]] Status validateConfigText(const std::string& path, std::string_view text);
[[nodiscard]] Result<std::vector<DataPipeline>> GetPipelinesFromText(const std::string& path,
                                                                     std::string_view text);

}  // namespace tovalo::config
