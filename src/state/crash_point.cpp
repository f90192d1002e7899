/*
 * Translates crash points to text names and back through one table, so both directions agree.
 */
#include "state/crash_point.h"

#include <array>
#include <utility>

namespace tovalo::state {
namespace {

// A new point needs a row here and a higher count; too many rows for the count do not compile.
constexpr std::array<std::pair<CrashPoint, std::string_view>, 5> kNames = {{
    {CrashPoint::kBeforeHandOver, "before-hand-over"},
    {CrashPoint::kHandedOver, "handed-over"},
    {CrashPoint::kNewFileWritten, "new-file-written"},
    {CrashPoint::kNewFileRenamed, "new-file-renamed"},
    {CrashPoint::kCommitted, "committed"},
}};

}  // namespace

std::string_view CrashPointName(CrashPoint point) {
  for (const auto& [p, name] : kNames) {
    if (p == point) return name;
  }
  return "";
}

std::optional<CrashPoint> CrashPointNamed(std::string_view name) {
  for (const auto& [p, n] : kNames) {
    if (n == name) return p;
  }
  // Matching is exact: "Committed" or an empty name ends here.
  return std::nullopt;
}

}  // namespace tovalo::state
