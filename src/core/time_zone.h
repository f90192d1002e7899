#pragma once

#include <string_view>

#include "absl/time/time.h"
#include "core/error.h"

namespace tovalo::core {

// LoadLocation
//
// Loads the zone of the IANA time zone database named `name` ("UTC" is always
// there). Fails with "unknown time zone <name>" for a name the database lacks
// and for anything that is not a plain zone name: empty, an absolute path, or
// a name that climbs out of the database with "..".
[[nodiscard]] Result<absl::TimeZone> LoadLocation(std::string_view name);

}  // namespace tovalo::core
