#include "config/environment_values.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/secrets.h"
#include "core/utf8.h"

namespace tovalo::config {
namespace {

bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

// "pipelines.<n>.name": the place of a pipeline's name.
bool IsPipelineName(std::string_view place) {
  constexpr std::string_view kList = "pipelines.";
  constexpr std::string_view kField = ".name";
  if (!place.starts_with(kList) || !place.ends_with(kField)) return false;
  const std::string_view index =
      place.substr(kList.size(), place.size() - kList.size() - kField.size());
  return !index.empty() &&
         std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `text` holds a "${" that is not the escape "$${".
bool RefersToTheEnvironment(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // The escape is tested first: one character later its tail "${" would look like a reference.
    // Adding 2, with the loop's own step, passes all three characters.
    if (text.substr(i).starts_with("$${")) {
      i += 2;
      continue;
    }
    if (text.substr(i).starts_with("${")) return true;
  }
  return false;
}

Status ExpandIn(Value& value, const std::string& place, const EnvironmentLookup& lookup,
                std::vector<std::string>& used) {
  auto at = [&](std::string_view key) {
    return place.empty() ? std::string(key) : absl::StrCat(place, ".", std::string(key));
  };
  if (value.isText()) {
    // Checked before expansion, so even a malformed "${" in a name gets this message and the
    // variable is never looked up.
    if (IsPipelineName(place) && RefersToTheEnvironment(value.asText())) {
      return Fail(absl::StrCat(
          place,
          ": a pipeline's name cannot come from the environment: names are shown in metrics, "
          "paths and lines, where a value from the environment, kept secret, must never be"));
    }
    auto expanded = ExpandEnvironmentText(value.asText(), lookup, used);
    if (!expanded) {
      return Fail(absl::StrCat(place.empty() ? "(root)" : place, ": ", expanded.error().message()));
    }
    if (*expanded != value.asText()) value = Value::Text(*expanded);
    return {};
  }
  if (value.isList()) {
    std::span<Value> items = value.items();
    for (size_t i = 0; i < items.size(); ++i) {
      TOVALO_RETURN_IF_ERROR(ExpandIn(items[i], at(absl::StrCat(i)), lookup, used));
    }
    return {};
  }
  if (value.isMap()) {
    for (auto entry : value.entries()) {
      TOVALO_RETURN_IF_ERROR(ExpandIn(entry.value(), at(entry.key()), lookup, used));
    }
  }
  // Numbers, booleans and null hold no text and pass unchanged.
  return {};
}

}  // namespace

std::optional<std::string> ProcessEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::string> ExpandEnvironmentText(std::string_view text, const EnvironmentLookup& lookup,
                                          std::vector<std::string>& used) {
  if (text.find('$') == std::string_view::npos) return std::string(text);
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i).starts_with("$${")) {
      out += "${";
      i += 3;
      continue;
    }
    if (!text.substr(i).starts_with("${")) {
      out += text[i++];
      continue;
    }
    size_t end = i + 2;
    if (end < text.size() && IsNameStart(text[end])) {
      while (end < text.size() && IsNameChar(text[end])) ++end;
    }
    if (end == i + 2 || end >= text.size() || text[end] != '}') {
      return Fail(absl::StrFormat(
          "\"${\" at character %d does not begin a reference ${NAME} (NAME made of letters, "
          "digits and \"_\", not starting with a digit); write \"$${\" for a literal \"${\"",
          i + 1));
    }
    const std::string name(text.substr(i + 2, end - i - 2));
    std::optional<std::string> value = lookup(name);
    if (!value) return Fail(absl::StrCat("the environment variable ", name, " is not set"));
    // The file itself is refused when it is not UTF-8; a value from outside it
    // must not bring in what the file could not.
    for (size_t k = 0; k < value->size();) {
      const size_t length = core::ValidUtf8SequenceLength(*value, k);
      if (length == 0) {
        return Fail(absl::StrCat("the environment variable ", name, " is not valid UTF-8"));
      }
      k += length;
    }
    if (!value->empty() && value->size() < core::kMinSecretBytes) {
      return Fail(absl::StrFormat(
          "the environment variable %s holds fewer than %d bytes: a value from the environment "
          "is kept secret and masked in every log line, which so short a value would make "
          "unreadable; write a value that need not be secret in the file itself",
          name, core::kMinSecretBytes));
    }
    out += *value;
    if (!value->empty()) used.push_back(std::move(*value));
    i = end + 1;
  }
  return out;
}

Result<std::vector<std::string>> ExpandEnvironmentValues(Value& document,
                                                         const EnvironmentLookup& lookup) {
  std::vector<std::string> used;
  TOVALO_RETURN_IF_ERROR(ExpandIn(document, "", lookup, used));
  // std::unique drops only neighbouring repeats, hence the sort.
  std::sort(used.begin(), used.end());
  used.erase(std::unique(used.begin(), used.end()), used.end());
  return used;
}

Status ApplyEnvironmentValues(Value& document) {
  TOVALO_ASSIGN_OR_RETURN(std::vector<std::string> used,
                          ExpandEnvironmentValues(document, ProcessEnvironment));
  for (const std::string& secret : used) core::RegisterSecret(secret);
  return {};
}

}  // namespace tovalo::config
