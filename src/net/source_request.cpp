#include "net/source_request.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/build_info.h"
#include "core/json_writer.h"
#include "core/secrets.h"
#include "core/text.h"
#include "net/http_client.h"
#include "net/request_rules.h"
#include "net/url.h"

namespace tovalo::net {
namespace {

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t Utf8SequenceLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  size_t length = 0;
  unsigned min = 0;
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  unsigned code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string ShownBody(std::string_view whole, size_t limit) {
  // Masked before the cut: a secret that the limit cuts through would
  // otherwise show its start. Only the start of a large body is looked at.
  const size_t window = std::min(whole.size(), limit + kShownBodyMaskWindow);
  const std::string masked = core::RedactSecrets(whole.substr(0, window));
  const std::string_view body = masked;
  std::string out;
  size_t i = 0;
  while (i < body.size()) {
    const auto c = static_cast<unsigned char>(body[i]);
    const size_t length = Utf8SequenceLength(body.substr(i));
    // A character that would pass the limit is left out whole.
    if (i + std::max<size_t>(length, 1) > limit) break;
    if (length > 1) {
      out.append(body.substr(i, length));
      i += length;
      continue;
    }
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c >= 0x7F) {
      absl::StrAppendFormat(&out, "\\x%02x", c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  if (i < body.size()) {
    absl::StrAppendFormat(&out, " ... (%d more bytes)", body.size() - i + whole.size() - window);
  }
  return out;
}

Status CheckStatus(const SourceAnswer& answer) {
  if (answer.status >= 200 && answer.status <= 299) return {};
  std::string status = absl::StrCat("status ", answer.status);
  if (std::string_view text = StatusText(answer.status); !text.empty()) {
    status += " ";
    status += text;
  }
  if (!answer.body.empty()) absl::StrAppend(&status, ": ", ShownBody(answer.body));
  return Fail(absl::StrFormat("%s \"%s\": %s", answer.operation, answer.shownUrl, status));
}

Result<SourceAnswer> Extract(const std::string& url, const ExtractionOptions& options) {
  return Extract(url, options, ExtractionLimits{});
}

Result<SourceAnswer> Extract(const std::string& url, const ExtractionOptions& options,
                             const ExtractionLimits& limits) {
  ExtractionCall call;
  return Extract(url, options, limits, call);
}

Result<SourceAnswer> Extract(const std::string& url, const ExtractionOptions& options,
                             const ExtractionLimits& limits, ExtractionCall& call) {
  call.failure = HttpFailure::kPermanent;
  call.reachedSource = false;
  call.status = 0;
  std::string body;
  if (Status encoded = core::AppendJson(body, options.PostData); !encoded)
    return Fail(encoded.error());
  if (!ValidMethod(options.HttpMethod)) {
    return Fail(absl::StrFormat("invalid method \"%s\"", absl::CHexEscape(options.HttpMethod)));
  }

  HttpRequest request;
  request.method = options.HttpMethod;
  request.url = url;
  if (!options.KeepUrlQuery) request.query = EncodeQuery(options.QueryParams);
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
      if (!userAgent) userAgent = std::string(core::TrimAsciiWhitespace(value));
      continue;
    }
    if (canonical == "Accept-Encoding" || canonical == "Range") request.acceptGzip = false;
    request.headers.push_back({canonical, std::string(core::TrimAsciiWhitespace(value))});
  }
  request.userAgent = userAgent ? *userAgent : std::string(core::kUserAgent);

  HttpOptions http;
  http.maxRedirects = 10;
  http.connectTimeout = limits.connectTimeout;
  http.totalTimeout = limits.responseTimeout;
  http.stallTimeout = limits.stallTimeout;
  http.maxBodyBytes = limits.maxBodyBytes;
  http.sendReferer = true;
  http.operation = MethodForMessage(options.HttpMethod);
  http.preflightError = headerProblem;
  http.connections = call.connections;

  SourceAnswer answer;
  HttpCallInfo info;
  auto status = HttpFetch(
      request, http,
      [&answer](std::string_view piece) -> Status {
        answer.body.append(piece);
        return {};
      },
      [&answer](size_t bytes) { answer.body.reserve(bytes); }, nullptr, &info);
  call.failure = info.failure;
  call.reachedSource = info.reachedSource;
  if (!status) return Fail(status.error());
  answer.status = *status;
  call.status = *status;
  answer.operation = http.operation;
  answer.shownUrl = MaskUrlPassword(info.finalUrl);
  answer.url = std::move(info.finalUrl);
  answer.headers = std::move(info.headers);
  return answer;
}

}  // namespace tovalo::net
