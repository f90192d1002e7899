#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace tovalo::transformation {

// The message sent to the queue server.
struct ClientJSON {
  bool IsMultiple = false;
  Value Meta = Value::EmptyMap();
  Value Data = Value::EmptyMap();

  // The message's JSON text: {"isMultiple":..,"meta":{..},"data":{..}} in that
  // order, everything inside written by the JSON writer. Fails only for a
  // number that is not finite.
  [[nodiscard]] Result<std::string> ToJson() const;
};

}  // namespace tovalo::transformation
