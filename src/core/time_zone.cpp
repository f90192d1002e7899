#include "core/time_zone.h"

#include <string>

#include "absl/strings/str_cat.h"

namespace tovalo::core {

Result<absl::TimeZone> LoadLocation(std::string_view name) {
  if (name == "UTC") return absl::UTCTimeZone();
  // Zone names come from the configuration; they must never turn into a path
  // of their own choosing.
  const bool plain =
      !name.empty() && name.front() != '/' && name.find("..") == std::string_view::npos &&
      name.find('\\') == std::string_view::npos && name.find(':') == std::string_view::npos;
  absl::TimeZone zone;
  if (!plain || !absl::LoadTimeZone(std::string(name), &zone)) {
    return Fail("unknown time zone " + std::string(name));
  }
  return zone;
}

}  // namespace tovalo::core
