/*
 * Joins the two names unescaped; the header's constants contain nothing that needs escaping.
 */
#include "update/platform.h"

namespace tovalo::update {

std::string PlatformQuery(const Platform& platform) {
  std::string query = "architecture=";
  query += platform.architecture;
  query += "&operating_system=";
  query += platform.operatingSystem;
  return query;
}

}  // namespace tovalo::update
