#pragma once

#include <optional>
#include <string_view>

namespace tovalo::config {

// The format of a source body, parsed from "sourceType" when the pipeline
// file is loaded ("JSON", "XML" or "CSV", exact case).
enum class SourceTypeEnum { JSON, XML, CSV };

// The request method, parsed from "httpMethod" ("GET" or "POST").
enum class HTTPMethodEnum { GET, POST };

// The names as the pipeline file writes them.
constexpr std::string_view SourceTypeName(SourceTypeEnum type) {
  switch (type) {
    case SourceTypeEnum::JSON:
      return "JSON";
    case SourceTypeEnum::XML:
      return "XML";
    case SourceTypeEnum::CSV:
      return "CSV";
  }
  return "";
}

constexpr std::string_view HTTPMethodName(HTTPMethodEnum method) {
  switch (method) {
    case HTTPMethodEnum::GET:
      return "GET";
    case HTTPMethodEnum::POST:
      return "POST";
  }
  return "";
}

// The value for a name as written in the file; nullopt for any other text.
constexpr std::optional<SourceTypeEnum> ParseSourceType(std::string_view name) {
  for (SourceTypeEnum type : {SourceTypeEnum::JSON, SourceTypeEnum::XML, SourceTypeEnum::CSV}) {
    if (SourceTypeName(type) == name) return type;
  }
  return std::nullopt;
}

constexpr std::optional<HTTPMethodEnum> ParseHTTPMethod(std::string_view name) {
  for (HTTPMethodEnum method : {HTTPMethodEnum::GET, HTTPMethodEnum::POST}) {
    if (HTTPMethodName(method) == name) return method;
  }
  return std::nullopt;
}

}  // namespace tovalo::config
