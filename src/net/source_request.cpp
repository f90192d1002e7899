#include "net/source_request.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The body as it arrives. A string grown by doubling holds both its old and
// its new block while it moves: up to twice the body, at the size where the
// memory is tightest. A body whose size was announced goes into one block of
// that size; past 1 MiB any other is kept in blocks of 4 MiB and joined once
// at the end, each block freed as soon as it is copied, so that the body is
// never held much more than once.
class BodyBuffer {
 public:
  void Announce(size_t bytes) {
    if (size_ == 0) whole_.reserve(bytes);
  }
  size_t size() const { return size_; }

  void Append(std::string_view piece) {
    size_ += piece.size();
    if (blocks_.empty() && (whole_.size() + piece.size() <= whole_.capacity() ||
                            whole_.size() + piece.size() <= kWholeUpTo)) {
      whole_.append(piece);
      return;
    }
    while (!piece.empty()) {
      if (blocks_.empty() || blocks_.back().size() == blocks_.back().capacity()) {
        blocks_.emplace_back().reserve(kBlock);
      }
      std::string& last = blocks_.back();
      const size_t n = std::min(piece.size(), last.capacity() - last.size());
      last.append(piece.substr(0, n));
      piece.remove_prefix(n);
    }
  }

  std::string Take() {
    if (blocks_.empty()) return std::move(whole_);
    std::string body;
    body.reserve(size_);
    body.append(whole_);
    std::string().swap(whole_);
    for (std::string& block : blocks_) {
      body.append(block);
      std::string().swap(block);
    }
    blocks_.clear();
    size_ = 0;
    return body;
  }

 private:
  static constexpr size_t kWholeUpTo = size_t{1} << 20;
  static constexpr size_t kBlock = size_t{4} << 20;
  std::string whole_;
  std::vector<std::string> blocks_;
  size_t size_ = 0;
};

// The steps in which a body is counted as it grows (ExtractionCall::bodyGrowth).
constexpr size_t kBodyGrowthStep = size_t{64} << 10;

// The length of the valid UTF-8 sequence at the start of `text`, or 0.
size_t Utf8SequenceLength(std::string_view text) {
  // Reads the first byte unchecked, so `text` must not be empty; ShownBody calls it only while
  // bytes are left.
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
  // Keeps the payload bits of the lead byte: 0x7F >> 2 is 0x1F for a two-byte sequence. The bytes
  // C3 A9 give 3, then (3 << 6) | 0x29 = 0xE9.
  unsigned code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[i]);
    if ((next & 0xC0) != 0x80) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // Refuses overlong forms (C0 80 decodes to 0, below the minimum 0x80), values past the end of
  // Unicode, and the surrogates, which UTF-8 may not encode.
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
  if (options.RawBody) {
    body = *options.RawBody;
  } else if (Status encoded = core::AppendJson(body, options.PostData); !encoded) {
    return Fail(encoded.error());
  }
  if (!ValidMethod(options.HttpMethod)) {
    return Fail(absl::StrFormat("invalid method \"%s\"", absl::CHexEscape(options.HttpMethod)));
  }

  HttpRequest request;
  request.method = options.HttpMethod;
  request.url = url;
  if (!options.KeepUrlQuery) request.query = EncodeQuery(options.QueryParams);
  request.body = &body;
  request.acceptGzip = true;
  request.credentialsToSameOriginOnly = options.CredentialsToSameOriginOnly;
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
  http.followRedirects = options.FollowRedirects;
  http.connectTimeout = limits.connectTimeout;
  http.totalTimeout =
      std::min(limits.responseTimeout, options.ResponseTimeout.value_or(absl::InfiniteDuration()));
  http.stallTimeout = limits.stallTimeout;
  http.maxBodyBytes = std::min(limits.maxBodyBytes, options.MaxBodyBytes.value_or(~size_t{0}));
  http.sendReferer = true;
  http.operation = MethodForMessage(options.HttpMethod);
  http.preflightError = headerProblem;
  http.connections = call.connections;
  http.tls = options.Tls;

  SourceAnswer answer;
  HttpCallInfo info;
  BodyBuffer received;
  size_t counted = 0;
  auto status = HttpFetch(
      request, http,
      [&](std::string_view piece) -> Status {
        const size_t size = received.size() + piece.size();
        if (call.bodyGrowth && size > counted) {
          const size_t next = (size + kBodyGrowthStep - 1) / kBodyGrowthStep * kBodyGrowthStep;
          TOVALO_RETURN_IF_ERROR(call.bodyGrowth(next));
          counted = next;
        }
        received.Append(piece);
        return {};
      },
      [&received](size_t bytes) { received.Announce(bytes); }, nullptr, &info);
  call.failure = info.failure;
  call.reachedSource = info.reachedSource;
  if (!status) return Fail(status.error());
  answer.body = received.Take();
  answer.status = *status;
  call.status = *status;
  answer.operation = http.operation;
  answer.shownUrl = MaskUrlPassword(info.finalUrl);
  answer.url = std::move(info.finalUrl);
  answer.headers = std::move(info.headers);
  return answer;
}

}  // namespace tovalo::net
