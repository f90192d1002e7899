#include "net/source_request.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/build_info.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "net/http_client.h"
#include "net/request_rules.h"

namespace tovalo::extraction {
Result<std::string> Extract(const std::string& url, const ExtractionOptions& options) {
  return Extract(url, options, ExtractionLimits{});
}

Result<std::string> Extract(const std::string& url, const ExtractionOptions& options,
                            const ExtractionLimits& limits) {
  std::string body;
  if (Status encoded = AppendJson(body, options.PostData); !encoded) return Fail(encoded.error());
  if (!ValidMethod(options.HttpMethod)) {
    return Fail(absl::StrFormat("invalid method \"%s\"", absl::CHexEscape(options.HttpMethod)));
  }

  net::HttpRequest request;
  request.method = options.HttpMethod;
  request.url = url;
  request.query = EncodeQuery(options.QueryParams);
  request.body = &body;
  request.acceptGzip = true;
  std::optional<std::string> userAgent;
  // Header problems are found before anything is sent, but named with the
  // URL like every other request error; the client words them.
  std::optional<std::string> headerProblem;
  for (const auto& [name, value] : options.Headers) {
    if (!ValidHeaderName(name)) {
      headerProblem = absl::StrFormat("invalid header field name \"%s\"", absl::CHexEscape(name));
      break;
    }
    const std::string canonical = CanonicalHeaderKey(name);
    // The value is never shown: it may well be a key or a password.
    if (!ValidHeaderValue(value)) {
      headerProblem = absl::StrFormat("invalid header field value for \"%s\"", canonical);
      break;
    }
    if (canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
        canonical == "Trailer") {
      continue;
    }
    if (canonical == "User-Agent") {
      if (!userAgent) userAgent = std::string(utils::TrimAsciiWhitespace(value));
      continue;
    }
    if (canonical == "Accept-Encoding" || canonical == "Range") request.acceptGzip = false;
    request.headers.push_back({canonical, std::string(utils::TrimAsciiWhitespace(value))});
  }
  request.userAgent = userAgent ? *userAgent : std::string(build::kUserAgent);

  net::HttpOptions http;
  http.maxRedirects = 10;
  http.connectTimeout = limits.connectTimeout;
  http.totalTimeout = limits.responseTimeout;
  http.stallTimeout = limits.stallTimeout;
  http.maxBodyBytes = limits.maxBodyBytes;
  http.sendReferer = true;
  http.operation = MethodForMessage(options.HttpMethod);
  http.preflightError = headerProblem;

  std::string answer;
  auto status = net::HttpFetch(
      request, http,
      [&answer](std::string_view piece) -> Status {
        answer.append(piece);
        return {};
      },
      [&answer](size_t bytes) { answer.reserve(bytes); });
  if (!status) return Fail(status.error());
  return answer;
}

}  // namespace tovalo::extraction
