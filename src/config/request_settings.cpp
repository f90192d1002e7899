/*
 * Turns the enums of the request settings into the words the pipeline file uses for them.
 */
#include "config/request_settings.h"

namespace tovalo::config {

std::string_view PlaceName(RequestInjection::Place place) {
  switch (place) {
    case RequestInjection::Place::kQuery:
      return "query";
    case RequestInjection::Place::kHeader:
      return "header";
    case RequestInjection::Place::kBody:
      return "body";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new enumerator is not handled above.
  return "query";
}

std::string_view PaginationTypeName(PaginationSettings::Kind kind) {
  switch (kind) {
    case PaginationSettings::Kind::kLinkHeader:
      return "linkHeader";
    case PaginationSettings::Kind::kNextUrl:
      return "nextUrl";
    case PaginationSettings::Kind::kCursor:
      return "cursor";
    case PaginationSettings::Kind::kPageNumber:
      return "pageNumber";
    case PaginationSettings::Kind::kOffset:
      return "offset";
  }
  return "linkHeader";
}

}  // namespace tovalo::config
