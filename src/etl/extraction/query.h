#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/value.h"

namespace tovalo::extraction {

// The request method, sent as written ("GET" or "POST").
using HTTPMethodEnum = std::string;

// What Extract needs besides the URL.
struct ExtractionOptions {
  HTTPMethodEnum HttpMethod;
  // Form values: parameter name to its texts (one each here).
  std::map<std::string, std::vector<std::string>> QueryParams;
  // A map; encoded as the JSON body ("{}" when empty).
  Value PostData = Value::EmptyMap();
  std::map<std::string, std::string> Headers;
};

// Performs one HTTP request and returns the whole response body, whatever
// its status code.
[[nodiscard]] Result<std::string> Extract(const std::string& url, const ExtractionOptions& options);

}  // namespace tovalo::extraction
