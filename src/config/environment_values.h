#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace tovalo::config {

// Values from the environment in the pipeline file.
//
// In every string value of the file (at any depth: names, URLs, query
// parameters, headers, post data, auth data, lists), "${NAME}" is replaced by
// the environment variable NAME, where NAME matches [A-Za-z_][A-Za-z0-9_]*.
// "$${" writes a literal "${". Keys stay as written. The text is read once,
// left to right: a value that holds "${" after the replacement is not read
// again, and "${A${B}}" is no nesting but an error.
//
// The replacement is made on the parsed document, before the schema checks
// it: a "sendaroUrl" of "${QUEUE_URL}" is checked as the URL it stands for.
//
// A pipeline's "name" ("pipelines.<n>.name") may not refer to the
// environment: names are shown in metrics, spool folders and every run's
// line, where a secret must never be.
//
// Every value taken from the environment is a secret: it is registered with
// core::RegisterSecret so that no log line, error or message shows it, and no
// error here shows it either (nor the text around it). Errors name the place
// of the value in the file and the variable:
// - "${" that does not begin a reference ${NAME} (a bad or missing name, no
//   closing "}");
// - a variable that is not set;
// - a value of 1 to core::kMinSecretBytes - 1 bytes, too short to be
//   masked without masking the log itself (an empty value is allowed: it
//   hides nothing).

// Looks up one environment variable; nullopt when it is not set.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ProcessEnvironment(std::string_view name);

// `text` with its references replaced. The values used are appended to
// `used`. Errors do not name a place; see ExpandEnvironmentValues.
[[nodiscard]] Result<std::string> ExpandEnvironmentText(std::string_view text,
                                                        const EnvironmentLookup& lookup,
                                                        std::vector<std::string>& used);

// Replaces the references in every string value of `document`; returns the
// values used, each once. Errors are prefixed with the place of the value
// ("pipelines.0.headers.Authorization: "), as the schema's report names
// places. On error `document` may be partly replaced.
[[nodiscard]] Result<std::vector<std::string>> ExpandEnvironmentValues(
    Value& document, const EnvironmentLookup& lookup);

// ExpandEnvironmentValues over the process environment, with every value used
// registered as a secret. What loading the pipeline file calls.
[[nodiscard]] Status ApplyEnvironmentValues(Value& document);

}  // namespace tovalo::config
