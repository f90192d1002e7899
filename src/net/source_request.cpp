#include "net/source_request.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/build_info.h"
#include "core/json_writer.h"
#include "net/request_rules.h"

namespace tovalo::extraction {
namespace {

constexpr int kMaxRedirects = 10;

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Url = std::unique_ptr<CURLU, UrlDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string UrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return "";
  std::string out(text);
  curl_free(text);
  return out;
}

bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string FormatBytes(size_t bytes) {
  constexpr size_t kMiB = size_t{1} << 20;
  constexpr size_t kKiB = size_t{1} << 10;
  if (bytes >= kMiB && bytes % kMiB == 0) return absl::StrCat(bytes / kMiB, " MiB");
  if (bytes >= kKiB && bytes % kKiB == 0) return absl::StrCat(bytes / kKiB, " KiB");
  return absl::StrCat(bytes, " bytes");
}

// Library messages start with a capital; ours read as the tail of a sentence.
// Acronyms ("SSL certificate problem") keep their capitals.
std::string LowerFirst(std::string text) {
  if (text.size() >= 2 && text[0] >= 'A' && text[0] <= 'Z' && !(text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return std::string(text);
}

struct Header {
  std::string name;  // canonical
  std::string value;
};

// What stays the same for every request of one call.
struct Plan {
  std::vector<Header> headers;  // configured, without those the client writes itself
  std::optional<std::string> userAgent;
  bool requestGzip = true;
  bool hasAccept = false;
  bool hasContentType = false;
  bool hasExpect = false;
  std::string firstHost;
  ExtractionLimits limits;
};

// One request of the redirect chain.
struct Hop {
  std::string method;
  Url url;
  const std::string* body = nullptr;  // nullptr: no body
  std::optional<std::string> referer;
};

// Collects the body and watches the transfer from curl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  std::string body;
  size_t maxBody = 0;
  absl::Duration stallTimeout;
  absl::Time lastActivity;
  curl_off_t lastDown = -1;
  curl_off_t lastUp = -1;
  bool tooLarge = false;
  bool stalled = false;
};

size_t OnBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  t->lastActivity = absl::Now();
  // Stop at the bound instead of reading a body that cannot be held anyway.
  if (n > t->maxBody - t->body.size()) {
    t->tooLarge = true;
    return 0;
  }
  if (t->body.empty()) {
    // Grow once to the announced size rather than by doubling, which could
    // briefly hold twice the bound.
    curl_off_t announced = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    if (announced > 0 && static_cast<size_t>(announced) <= t->maxBody) {
      t->body.reserve(static_cast<size_t>(announced));
    }
  }
  t->body.append(data, n);
  return n;
}

size_t OnHeader(char*, size_t size, size_t count, void* userdata) {
  static_cast<Transfer*>(userdata)->lastActivity = absl::Now();
  return size * count;
}

// Called by curl at least about once a second, also while nothing arrives.
int OnProgress(void* userdata, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(userdata);
  const absl::Time now = absl::Now();
  curl_off_t connectedAfter = 0;
  curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &connectedAfter);
  // The stall clock starts once the request is on its way: connecting has a
  // limit of its own.
  if (connectedAfter == 0 || down != t->lastDown || up != t->lastUp) {
    t->lastDown = down;
    t->lastUp = up;
    t->lastActivity = now;
    return 0;
  }
  if (now - t->lastActivity >= t->stallTimeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

HeaderList BuildHeaderLines(const Plan& plan, const Hop& hop, const std::string& host) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  const bool toFirstHost = IsDomainOrSubdomain(host, plan.firstHost);
  for (const Header& h : plan.headers) {
    if (!toFirstHost && IsSensitiveOnRedirect(h.name)) continue;
    if (hop.referer && h.name == "Referer") continue;
    // "Name;" is how curl is told to send a header with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (plan.userAgent && !plan.userAgent->empty()) add("User-Agent: " + *plan.userAgent);
  if (hop.referer) add("Referer: " + *hop.referer);
  // curl adds these on its own; the source gets only what we mean to send.
  if (!plan.hasAccept) add("Accept:");
  if (!plan.hasContentType) add("Content-Type:");
  if (!plan.hasExpect) add("Expect:");
  return HeaderList(list);
}

struct HopOutcome {
  long status = 0;
  std::optional<std::string> location;
  std::string body;
};

std::string Cause(CURL* easy, CURLcode code, const char* errorText, const Transfer& t,
                  const Plan& plan, bool connectLimitApplied, bool https) {
  const ExtractionLimits& limits = plan.limits;
  if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return "response body exceeds the limit of " + FormatBytes(limits.maxBodyBytes);
  }
  if (t.stalled) {
    return "transfer stalled: nothing received for " + absl::FormatDuration(limits.stallTimeout);
  }
  if (code == CURLE_OPERATION_TIMEDOUT) {
    curl_off_t connected = 0;
    curl_off_t handshaken = 0;
    curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
    curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
    // curl counts a connection as made only once its TLS handshake is done;
    // its own message tells which of the two was still going on.
    const bool inTls = std::string_view(errorText).find("SSL") != std::string_view::npos;
    if (connectLimitApplied && https && handshaken == 0 && inTls) {
      return "TLS handshake did not finish within " + absl::FormatDuration(limits.connectTimeout);
    }
    if (connectLimitApplied && (connected == 0 || (https && handshaken == 0))) {
      return "could not connect within " + absl::FormatDuration(limits.connectTimeout);
    }
    return "no complete response within " + absl::FormatDuration(limits.responseTimeout);
  }
  if (code == CURLE_COULDNT_CONNECT) {
    long osError = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    if (osError != 0) {
      return LowerFirst(
          std::error_code(static_cast<int>(osError), std::generic_category()).message());
    }
  }
  return LowerFirst(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
}

// Sends one request and reads its answer. The error is the cause alone.
Result<HopOutcome> PerformHop(CURL* easy, const Plan& plan, const Hop& hop,
                              absl::Duration remaining) {
  curl_easy_reset(easy);
  char errorText[CURL_ERROR_SIZE] = "";
  Transfer t;
  t.easy = easy;
  t.maxBody = plan.limits.maxBodyBytes;
  t.stallTimeout = plan.limits.stallTimeout;
  t.lastActivity = absl::Now();

  const std::string host = UrlPart(hop.url.get(), CURLUPART_HOST);
  const bool https = UrlPart(hop.url.get(), CURLUPART_SCHEME) == "https";
  HeaderList headers = BuildHeaderLines(plan, hop, host);
  // The handle keeps pointers to the error text, the transfer, the headers and
  // the URL of this request; drop them before those go away. The connection
  // stays for the next request of the chain.
  struct ForgetOptions {
    CURL* easy;
    ~ForgetOptions() { curl_easy_reset(easy); }
  } forget{easy};

  const bool connectLimitApplied = plan.limits.connectTimeout <= remaining;
  const absl::Duration connectTimeout = std::min(plan.limits.connectTimeout, remaining);
  const long connectMs = std::max<long>(1, absl::ToInt64Milliseconds(connectTimeout));
  const long totalMs = std::max<long>(1, absl::ToInt64Milliseconds(remaining));

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(easy, CURLOPT_CURLU, hop.url.get());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, totalMs);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (plan.requestGzip) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    // The pipeline asked for a coding of its own: hand the body on as coded.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (!plan.userAgent) {
    const std::string agent = build::kUserAgent;
    curl_easy_setopt(easy, CURLOPT_USERAGENT, agent.c_str());  // curl copies it
  }
  if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(plan.limits.maxBodyBytes));
    if (hop.body != nullptr) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body->data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(hop.body->size()));
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  const CURLcode code = curl_easy_perform(easy);
  if (code != CURLE_OK)
    return Fail(Cause(easy, code, errorText, t, plan, connectLimitApplied, https));

  HopOutcome outcome;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
  curl_header* location = nullptr;
  if (curl_easy_header(easy, "Location", 0, CURLH_HEADER, -1, &location) == CURLHE_OK &&
      location != nullptr && location->value != nullptr && location->value[0] != '\0') {
    outcome.location = location->value;
  }
  outcome.body = std::move(t.body);
  return outcome;
}

}  // namespace

Result<std::string> Extract(const std::string& url, const ExtractionOptions& options) {
  return Extract(url, options, ExtractionLimits{});
}

Result<std::string> Extract(const std::string& url, const ExtractionOptions& options,
                            const ExtractionLimits& limits) {
  InitCurlOnce();
  const std::string op = MethodForMessage(options.HttpMethod);
  auto fail = [&op](const std::string& at, const std::string& cause) {
    return Fail(absl::StrFormat("%s \"%s\": %s", op, RedactPassword(at), cause));
  };

  std::string body;
  if (Status encoded = AppendJson(body, options.PostData); !encoded) return Fail(encoded.error());

  if (!ValidMethod(options.HttpMethod)) {
    return Fail(absl::StrFormat("invalid method \"%s\"", absl::CHexEscape(options.HttpMethod)));
  }
  Url first(curl_url());
  if (!first) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(first.get(), CURLUPART_URL, url.c_str(),
                                  CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
      rc != CURLUE_OK) {
    return Fail(absl::StrFormat("parse \"%s\": %s", RedactPassword(url), curl_url_strerror(rc)));
  }
  // The query is set through the whole URL: setting the query part alone
  // would turn the escapes into lower case.
  curl_url_set(first.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(first.get(), CURLUPART_FRAGMENT, nullptr, 0);
  if (const std::string query = EncodeQuery(options.QueryParams); !query.empty()) {
    const std::string withQuery = UrlPart(first.get(), CURLUPART_URL) + "?" + query;
    if (CURLUcode rc = curl_url_set(first.get(), CURLUPART_URL, withQuery.c_str(),
                                    CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS);
        rc != CURLUE_OK) {
      return Fail(
          absl::StrFormat("parse \"%s\": %s", RedactPassword(withQuery), curl_url_strerror(rc)));
    }
  }
  const std::string firstUrl = UrlPart(first.get(), CURLUPART_URL);
  if (std::string scheme = UrlPart(first.get(), CURLUPART_SCHEME);
      scheme != "http" && scheme != "https") {
    return fail(firstUrl, absl::StrFormat("unsupported protocol scheme \"%s\"", scheme));
  }

  Plan plan;
  plan.limits = limits;
  plan.firstHost = UrlPart(first.get(), CURLUPART_HOST);
  for (const auto& [name, value] : options.Headers) {
    if (!ValidHeaderName(name)) {
      return fail(firstUrl,
                  absl::StrFormat("invalid header field name \"%s\"", absl::CHexEscape(name)));
    }
    const std::string canonical = CanonicalHeaderKey(name);
    // The value is never shown: it may well be a key or a password.
    if (!ValidHeaderValue(value)) {
      return fail(firstUrl, absl::StrFormat("invalid header field value for \"%s\"", canonical));
    }
    if (canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
        canonical == "Trailer") {
      continue;
    }
    if (canonical == "User-Agent") {
      if (!plan.userAgent) plan.userAgent = TrimBlanks(value);
      continue;
    }
    if (canonical == "Accept-Encoding" || canonical == "Range") plan.requestGzip = false;
    if (canonical == "Accept") plan.hasAccept = true;
    if (canonical == "Content-Type") plan.hasContentType = true;
    if (canonical == "Expect") plan.hasExpect = true;
    plan.headers.push_back({canonical, TrimBlanks(value)});
  }

  Easy easy(curl_easy_init());
  if (!easy) return fail(firstUrl, "cannot create an HTTP client");

  const absl::Time deadline = absl::Now() + limits.responseTimeout;
  Hop hop{options.HttpMethod, std::move(first), &body, std::nullopt};
  if (hop.method == "HEAD") plan.requestGzip = false;
  for (int redirects = 0;; ++redirects) {
    const std::string current = UrlPart(hop.url.get(), CURLUPART_URL);
    const absl::Duration remaining = deadline - absl::Now();
    if (remaining <= absl::ZeroDuration()) {
      return fail(current,
                  "no complete response within " + absl::FormatDuration(limits.responseTimeout));
    }
    Result<HopOutcome> outcome = PerformHop(easy.get(), plan, hop, remaining);
    if (!outcome) return fail(current, outcome.error().message());
    if (!IsRedirect(outcome->status) || !outcome->location) return std::move(outcome->body);

    Url next(curl_url_dup(hop.url.get()));
    if (!next) return fail(current, "out of memory");
    if (CURLUcode rc = curl_url_set(next.get(), CURLUPART_URL, outcome->location->c_str(),
                                    CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK) {
      return fail(current,
                  absl::StrFormat("failed to parse Location header \"%s\": %s",
                                  absl::CHexEscape(*outcome->location), curl_url_strerror(rc)));
    }
    if (redirects == kMaxRedirects) {
      return fail(current, absl::StrFormat("stopped after %d redirects", kMaxRedirects));
    }
    const std::string toScheme = UrlPart(next.get(), CURLUPART_SCHEME);
    if (toScheme != "http" && toScheme != "https") {
      return fail(UrlPart(next.get(), CURLUPART_URL),
                  absl::StrFormat("unsupported protocol scheme \"%s\"", toScheme));
    }

    if (outcome->status == 301 || outcome->status == 302 || outcome->status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body = nullptr;
    }
    hop.referer = RefererForRedirect(current, UrlPart(next.get(), CURLUPART_URL));
    hop.url = std::move(next);
  }
}

}  // namespace tovalo::extraction
