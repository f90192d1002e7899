/*
 * Gives the pipeline file's word for a request place, with "query" for a value outside the enum.
 */
#include "config/request_settings.h"

namespace tovalo::pipelines {

std::string_view PlaceName(RequestInjection::Place place) {
  switch (place) {
    case RequestInjection::Place::kQuery:
      return "query";
    case RequestInjection::Place::kHeader:
      return "header";
    case RequestInjection::Place::kBody:
      return "body";
  }
  return "query";
}

}  // namespace tovalo::pipelines
