#pragma once

#include "config/request_settings.h"
#include "core/value.h"
#include "net/source_request.h"

namespace tovalo::pipeline {

// Inject
//
// Places `value` in the request `options` where `where` says:
//   query   the parameter `name`, replacing every value it had;
//   header  the header `name`, replacing one of that name in any letter case;
//   body    the member at `path` of the JSON body, objects made where the
//           path is missing or passes a value that is not an object.
// In a parameter or header a text goes as it is and a number in its shortest
// JSON digits; the body keeps the value's kind, so a page number stays a
// number there.
void Inject(const pipelines::RequestInjection& where, const Value& value,
            extraction::ExtractionOptions& options);

}  // namespace tovalo::pipeline
