#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/text.h"
#include "net/proxy.h"
#include "net/request_rules.h"
#include "net/tls_settings.h"
#include "net/url.h"
#include "platform/platform.h"

namespace tovalo::net {
namespace {

using core::EqualsIgnoreAsciiCase;
using core::TrimAsciiWhitespace;

void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void PrepareHttpClient() { InitCurlOnce(); }

namespace {

// What every call of the process shares: the TLS sessions of the servers
// met (a run to an https source met before resumes its session instead of a
// full handshake) and the names looked up, kept for curl's time to live of
// 60 s. Made once and never cleaned up: calls may still end while the
// process exits.
CURLSH* SharedCaches() {
  static CURLSH* const shared = [] {
    InitCurlOnce();
    static std::mutex locks[CURL_LOCK_DATA_LAST];
    CURLSH* share = curl_share_init();
    if (share == nullptr) return share;
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data data, curl_lock_access, void*) { locks[data].lock(); });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data data, void*) { locks[data].unlock(); });
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    return share;
  }();
  return shared;
}

// What the calls made with one set of TLS settings share: the caches above,
// kept apart from every other set's, since curl cannot tell two sets apart
// by what it sees of them (the authorities come as bytes), and the
// authorities as curl takes them.
struct TlsCaches {
  CURLSH* share = nullptr;
  // The PEM authorities to trust: the system's bundle followed by the
  // pipeline's, or the pipeline's alone; empty: curl's own.
  std::string authorities;
};

// The system's bundle of authorities, as curl would load it: read once.
const std::string& SystemAuthorities() {
  static const std::string bundle = [] {
    std::string bytes;
    CURL* probe = curl_easy_init();
    if (probe == nullptr) return bytes;
    char* path = nullptr;
    if (curl_easy_getinfo(probe, CURLINFO_CAINFO, &path) == CURLE_OK && path != nullptr) {
      if (std::FILE* file = std::fopen(path, "rb")) {
        char buffer[16384];
        size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
        std::fclose(file);
      }
    }
    curl_easy_cleanup(probe);
    return bytes;
  }();
  return bundle;
}

// The caches of `settings`, made on first use and never cleaned up, as
// SharedCaches. Distinct settings are few (one per pipeline at most, and a
// reload with the same files finds the same ones).
const TlsCaches& CachesFor(const TlsSettings& settings) {
  static std::mutex mutex;
  static auto* const made = new std::map<std::string, std::unique_ptr<TlsCaches>>;
  const std::string identity = TlsIdentity(settings);
  std::lock_guard<std::mutex> lock(mutex);
  std::unique_ptr<TlsCaches>& caches = (*made)[identity];
  if (caches) return *caches;
  caches = std::make_unique<TlsCaches>();
  if (!settings.CaPem.empty()) {
    caches->authorities =
        settings.CaOnly ? settings.CaPem : absl::StrCat(SystemAuthorities(), "\n", settings.CaPem);
  }
  InitCurlOnce();
  static std::mutex locks[CURL_LOCK_DATA_LAST];
  caches->share = curl_share_init();
  if (caches->share != nullptr) {
    // One lock per kind of data for every share: a share is locked only
    // briefly, and the calls of one share rarely meet those of another.
    curl_share_setopt(
        caches->share, CURLSHOPT_LOCKFUNC,
        +[](CURL*, curl_lock_data data, curl_lock_access, void*) { locks[data].lock(); });
    curl_share_setopt(
        caches->share, CURLSHOPT_UNLOCKFUNC,
        +[](CURL*, curl_lock_data data, void*) { locks[data].unlock(); });
    curl_share_setopt(caches->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(caches->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  return *caches;
}

// Whether `host` (as curl's URL parser gives it, "[::1]" for IPv6) is an
// address rather than a name.
bool IsAddressHost(const std::string& host) {
  if (host.starts_with('[')) return true;
  if (host.empty()) return false;
  for (const char c : host) {
    if (!(c >= '0' && c <= '9') && c != '.') return false;
  }
  return true;
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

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

// One request of the redirect chain.
struct Hop {
  std::string method;
  Url url;
  const std::string* body = nullptr;  // nullptr: no body
  std::optional<std::string> referer;
  std::string requestTarget;  // empty: the URL's own
  // Whether the URL has the scheme, host and port of the call's first one.
  bool sameOriginAsFirst = true;
};

// What curl's callbacks learn and decide during one request.
struct Transfer {
  CURL* easy = nullptr;
  const HttpOptions* options = nullptr;
  const BodySink* sink = nullptr;
  const AnnouncedSize* announced = nullptr;
  absl::Time lastActivity;
  curl_off_t lastDown = -1;
  curl_off_t lastUp = -1;
  size_t bodyBytes = 0;
  size_t headerBytes = 0;
  std::string location;
  std::optional<std::string> contentLength;
  long status = 0;
  // The header fields of the answer being read, in order.
  std::vector<HttpHeader> headers;
  bool tooLarge = false;
  bool stalled = false;
  bool headerTooLarge = false;
  bool headersDone = false;  // the final answer's header section has ended
  bool conflictingLength = false;
  bool skippedBody = false;  // the body was not wanted; the transfer stopped on purpose
  bool decoding = false;     // curl decodes a coded body: its Content-Length is not its size
  std::optional<Error> sinkError;
  // Why a socket could not be opened: curl itself reports only that it could
  // not connect, which hides a process out of descriptors.
  std::optional<std::string> socketError;
};

curl_socket_t OnOpenSocket(void* userdata, curlsocktype, curl_sockaddr* address) {
  auto* t = static_cast<Transfer*>(userdata);
  Result<int> fd = platform::OpenSocket(address->family, address->socktype, address->protocol);
  if (fd) return *fd;
  t->socketError = fd.error().message();
  return CURL_SOCKET_BAD;
}

size_t OnHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  t->lastActivity = absl::Now();
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new answer (after an interim 1xx one or a redirect): its own bounds.
    t->headerBytes = 0;
    t->headersDone = false;
    t->location.clear();
    t->contentLength.reset();
    t->headers.clear();
  }
  t->headerBytes += n;
  if (t->headerBytes > t->options->maxHeaderBytes) {
    t->headerTooLarge = true;
    return 0;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    t->headersDone = status >= 200;
    return n;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = TrimAsciiWhitespace(line.substr(colon + 1));
  t->headers.push_back({std::string(TrimAsciiWhitespace(name)), std::string(value)});
  if (EqualsIgnoreAsciiCase(name, "location")) {
    t->location = std::string(value);
  } else if (EqualsIgnoreAsciiCase(name, "content-length")) {
    // Two different lengths leave the body's end in doubt: whichever one is
    // used, a peer along the way may have used the other.
    if (t->contentLength && *t->contentLength != value) {
      t->conflictingLength = true;
      return 0;
    }
    t->contentLength = std::string(value);
  }
  return n;
}

// Whether the Content-Length of the answer counts the body as coded on the
// wire while curl hands it on decoded: its decoded size is then unknown.
bool CodedSize(const Transfer& t) {
  if (!t.decoding) return false;
  for (const HttpHeader& field : t.headers) {
    if (EqualsIgnoreAsciiCase(field.name, "content-encoding") && !field.value.empty() &&
        !EqualsIgnoreAsciiCase(field.value, "identity")) {
      return true;
    }
  }
  return false;
}

size_t OnBody(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  const size_t n = size * count;
  t->lastActivity = absl::Now();
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &t->status);
  if (IsRedirect(t->status) && !t->location.empty()) return n;  // followed; the body is not needed
  if (t->options->bodyOnlyForStatus200 && t->status != 200) {
    t->skippedBody = true;
    return 0;
  }
  // Stop at the bound instead of reading a body that cannot be held anyway.
  if (n > t->options->maxBodyBytes - t->bodyBytes) {
    t->tooLarge = true;
    return 0;
  }
  if (t->bodyBytes == 0 && t->announced != nullptr && *t->announced && !CodedSize(*t)) {
    curl_off_t size = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size);
    if (size > 0 && static_cast<size_t>(size) <= t->options->maxBodyBytes) {
      (*t->announced)(static_cast<size_t>(size));
    }
  }
  t->bodyBytes += n;
  if (Status taken = (*t->sink)(std::string_view(data, n)); !taken) {
    t->sinkError = taken.error();
    return 0;
  }
  return n;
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
  if (now - t->lastActivity >= t->options->stallTimeout) {
    t->stalled = true;
    return 1;
  }
  return 0;
}

// For a request with TLS settings, a refused certificate or handshake in
// words that name the cause; nullopt for any other failure.
std::optional<std::string> NamedTlsCause(CURL* easy, CURLcode code, const char* errorText,
                                         const TlsSettings& tls) {
  const std::string detail =
      LowerFirst(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
  if (code == CURLE_PEER_FAILED_VERIFICATION || code == CURLE_SSL_CACERT_BADFILE ||
      code == CURLE_SSL_ISSUER_ERROR) {
    long verify = X509_V_OK;
    curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verify);
    std::string_view cause = CertificateCause(verify);
    // curl checks the name itself, after the chain passed.
    if (detail.find("subject name") != std::string::npos ||
        detail.find("does not match") != std::string::npos) {
      cause = "name mismatch";
    }
    if (cause.empty()) cause = "refused";
    return absl::StrFormat("certificate verification failed: %s (%s)", std::string(cause), detail);
  }
  const TlsRefusal refused = RefusalIn(detail);
  if (refused == TlsRefusal::kNone) return std::nullopt;
  if (refused == TlsRefusal::kVersion) {
    return absl::StrFormat("the server does not speak TLS %s or later (tls.minVersion) (%s)",
                           std::string(TlsVersionName(tls.MinVersion)), detail);
  }
  if (tls.CertPem.empty()) {
    return absl::StrFormat(
        "the server refused the connection without a client certificate (tls.certFile and "
        "tls.keyFile) (%s)",
        detail);
  }
  return absl::StrFormat("the server refused the client certificate (%s)", detail);
}

// The one translation of a failed transfer into the cause an error names.
std::string Cause(CURL* easy, CURLcode code, const char* errorText, const Transfer& t,
                  const HttpOptions& options, bool connectLimitApplied, bool https) {
  // curl refuses a single header line over its own bound (larger than ours)
  // before we see it, and calls that running out of memory.
  if (t.headerTooLarge || (code == CURLE_OUT_OF_MEMORY && !t.headersDone)) {
    return "response header exceeds the limit of " + FormatBytes(options.maxHeaderBytes);
  }
  if (t.conflictingLength) return "malformed response: different Content-Length values";
  if (t.socketError && code == CURLE_COULDNT_CONNECT) {
    return "cannot open a socket: " + *t.socketError;
  }
  if (t.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return "response body exceeds the limit of " + FormatBytes(options.maxBodyBytes);
  }
  if (t.stalled) {
    return "transfer stalled: nothing received for " + absl::FormatDuration(options.stallTimeout);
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
      return "TLS handshake did not finish within " + absl::FormatDuration(options.connectTimeout);
    }
    if (connectLimitApplied && (connected == 0 || (https && handshaken == 0))) {
      return "could not connect within " + absl::FormatDuration(options.connectTimeout);
    }
    return "no complete response within " + absl::FormatDuration(options.totalTimeout);
  }
  if (options.tls && https) {
    if (std::optional<std::string> named = NamedTlsCause(easy, code, errorText, *options.tls)) {
      return *named;
    }
  }
  if (code == CURLE_COULDNT_CONNECT) {
    long osError = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osError);
    if (osError != 0) {
      return LowerFirst(
          std::error_code(static_cast<int>(osError), std::generic_category()).message());
    }
  }
  // curl's wait on its connections fails when the process holds more
  // descriptors than its limit now allows (a limit lowered while it runs),
  // and curl reports that as a bad argument to one of its functions.
  if (code == CURLE_BAD_FUNCTION_ARGUMENT) {
    if (Status descriptor = platform::CanOpenDescriptor(); !descriptor) {
      return "cannot wait for the answer: " + descriptor.error().message();
    }
  }
  return LowerFirst(errorText[0] != '\0' ? errorText : curl_easy_strerror(code));
}

// Whether a failed transfer is worth repeating, and whether its request may
// have reached the source. Checked in the order of Cause.
void Classify(CURL* easy, CURLcode code, const char* errorText, const Transfer& t, bool https,
              HttpCallInfo& info) {
  info.failure = HttpFailure::kPermanent;
  info.reachedSource = true;
  // With TLS 1.3 a refused client certificate shows only at the first read,
  // as if the connection broke: it is the handshake's refusal all the same.
  if (https && RefusalIn(errorText) != TlsRefusal::kNone) {
    info.reachedSource = false;
    return;
  }
  if (t.headerTooLarge || t.conflictingLength || t.tooLarge || t.socketError ||
      code == CURLE_OUT_OF_MEMORY || code == CURLE_FILESIZE_EXCEEDED) {
    return;
  }
  if (t.stalled) {
    info.failure = HttpFailure::kTransport;
    return;
  }
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      info.failure = HttpFailure::kTransport;
      info.reachedSource = false;
      return;
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      curl_off_t handshaken = 0;
      curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connected);
      curl_easy_getinfo(easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
      info.failure = HttpFailure::kTransport;
      info.reachedSource = connected != 0 && !(https && handshaken == 0);
      return;
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
      info.failure = HttpFailure::kTransport;
      return;
    default:
      // Certificates, protocol errors and the rest: the same again.
      return;
  }
}

HeaderList BuildHeaderLines(const HttpRequest& request, const Hop& hop, const std::string& host,
                            const std::string& firstHost) {
  curl_slist* list = nullptr;
  auto add = [&list](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(list, line.c_str())) list = grown;
  };
  const bool toFirstHost = IsDomainOrSubdomain(host, firstHost) &&
                           (!request.credentialsToSameOriginOnly || hop.sameOriginAsFirst);
  bool hasAccept = false, hasContentType = false, hasExpect = false;
  for (const HttpHeader& h : request.headers) {
    hasAccept |= h.name == "Accept";
    hasContentType |= h.name == "Content-Type";
    hasExpect |= h.name == "Expect";
    if (!toFirstHost && IsSensitiveOnRedirect(h.name)) continue;
    if (hop.referer && h.name == "Referer") continue;
    // "Name;" is how curl is told to send a header with an empty value.
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (request.userAgent && !request.userAgent->empty()) add("User-Agent: " + *request.userAgent);
  if (hop.referer) add("Referer: " + *hop.referer);
  // curl adds these on its own; the peer gets only what we mean to send.
  if (!hasAccept) add("Accept:");
  if (!hasContentType) add("Content-Type:");
  if (!hasExpect) add("Expect:");
  return HeaderList(list);
}

// The Referer of a request redirected from `from` to `to`.
std::optional<std::string> RefererFor(const Url& from, const Url& to) {
  std::optional<std::string> referer = RefererForRedirect(from.String(), to.String());
  if (!referer || from.Origin() == to.Origin()) return referer;
  // Another host or scheme learns where the request came from, not what it
  // asked for: the path and query can carry keys.
  return absl::StrCat(from.Scheme, "://", from.HostPort(), "/");
}

struct HopOutcome {
  long status = 0;
  std::string location;
  std::vector<HttpHeader> headers;
  // The sink's own error, handed back to the caller unchanged.
  std::optional<Error> sinkError;
};

// Sends one request and reads its answer. The error is the cause alone.
Result<HopOutcome> PerformHop(CURL* easy, const HttpRequest& request, const HttpOptions& options,
                              const Hop& hop, const std::string& firstHost,
                              absl::Duration remaining, const BodySink& sink,
                              const AnnouncedSize& announced, HttpCallInfo& info) {
  curl_easy_reset(easy);
  char errorText[CURL_ERROR_SIZE] = "";
  Transfer t;
  t.easy = easy;
  t.options = &options;
  t.sink = &sink;
  t.announced = &announced;
  t.lastActivity = absl::Now();

  const std::string& scheme = hop.url.Scheme;
  const std::string& host = hop.url.Host;
  const std::string url = hop.url.String();
  const bool https = scheme == "https";
  auto proxy = ProxyFor(scheme, host);
  if (!proxy) return Fail(proxy.error());
  const std::string proxyUrl = *proxy ? (*proxy)->String() : "";
  HeaderList headers = BuildHeaderLines(request, hop, host, firstHost);
  // With a serverName for an address, curl is given the URL with the name
  // and told to connect to the address.
  std::string namedUrl;
  HeaderList connectTo;
  // The handle keeps pointers to the error text, the transfer, the headers and
  // the URL of this request; drop them before those go away. The connection
  // stays for the next request of the chain.
  struct ForgetOptions {
    CURL* easy;
    ~ForgetOptions() {
      curl_easy_reset(easy);
      // The reset turns signals back on, and the handle's cleanup would then
      // guard against SIGPIPE with three calls to sigaction (swapping the
      // process's handler under every other thread). It needs no guard: the
      // library sends, TLS alerts included, with MSG_NOSIGNAL.
      curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    }
  } forget{easy};

  const bool connectLimitApplied = options.connectTimeout <= remaining;
  const absl::Duration connectTimeout = std::min(options.connectTimeout, remaining);
  const long connectMs = std::max<long>(1, absl::ToInt64Milliseconds(connectTimeout));

  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText);
  // The URL goes out as resolved here: curl must not remove dot segments of
  // its own.
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  std::string target = hop.requestTarget;
  if (!target.empty()) {
    // A proxy that does not tunnel takes the whole URL on the request line.
    if (*proxy && !https) target = absl::StrCat("http://", hop.url.HostPort(), target);
    curl_easy_setopt(easy, CURLOPT_REQUEST_TARGET, target.c_str());
  }
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // The proxy decided above, or "" for none; with both set, curl reads
  // neither the proxy variables nor no_proxy from the environment.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxyUrl.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (options.tls && https) {
    const TlsSettings& tls = *options.tls;
    const TlsCaches& caches = CachesFor(tls);
    curl_easy_setopt(
        easy, CURLOPT_SSLVERSION,
        static_cast<long>(tls.MinVersion == TlsVersion::k13 ? CURL_SSLVERSION_TLSv1_3
                                                            : CURL_SSLVERSION_TLSv1_2));
    if (!caches.authorities.empty()) {
      // The bytes live as long as the process: curl need not copy them.
      curl_blob blob{const_cast<char*>(caches.authorities.data()), caches.authorities.size(),
                     CURL_BLOB_NOCOPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob);
    }
    // curl looks up the system's directory of authorities besides the
    // bundle; with caOnly the pipeline's authorities are the only ones.
    if (tls.CaOnly) curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    if (!tls.CertPem.empty()) {
      curl_blob blob{const_cast<char*>(tls.CertPem.data()), tls.CertPem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_SSLCERT_BLOB, &blob);
      curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    }
    if (!tls.KeyPem.empty()) {
      curl_blob blob{const_cast<char*>(tls.KeyPem.data()), tls.KeyPem.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_SSLKEY_BLOB, &blob);
      curl_easy_setopt(easy, CURLOPT_SSLKEYTYPE, "PEM");
    }
    if (tls.InsecureSkipVerify) {
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
      curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    }
    if (!tls.ServerName.empty() && IsAddressHost(host)) {
      Url named = hop.url;
      named.Host = tls.ServerName;
      namedUrl = named.String();
      const std::string port = hop.url.Port.empty() ? "443" : hop.url.Port;
      connectTo.reset(curl_slist_append(
          nullptr, absl::StrCat(tls.ServerName, ":", port, ":", host, ":", port).c_str()));
      curl_easy_setopt(easy, CURLOPT_URL, namedUrl.c_str());
      curl_easy_setopt(easy, CURLOPT_CONNECT_TO, connectTo.get());
      // The request itself stays the URL's: only the name checked and sent
      // in the handshake changes.
      const std::string hostLine = "Host: " + hop.url.HostPort();
      if (curl_slist* grown = curl_slist_append(headers.get(), hostLine.c_str())) {
        (void)headers.release();
        headers.reset(grown);
      }
    }
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  if (remaining != absl::InfiniteDuration()) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     std::max<long>(1, absl::ToInt64Milliseconds(remaining)));
  }
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
  curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  if (request.acceptGzip && hop.method != "HEAD") {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    t.decoding = true;
  } else {
    // The caller asked for a coding of its own: hand the body on as coded.
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (hop.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (options.maxBodyBytes != ~size_t{0}) {
      curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(options.maxBodyBytes));
    }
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
  HopOutcome outcome;
  if (t.sinkError) {
    outcome.sinkError = std::move(t.sinkError);
    return outcome;
  }
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &outcome.status);
  if (code == CURLE_OK && !t.headersDone) {
    // curl takes an answer that ends inside its header section for a whole
    // one without a body, which would pass for an empty body: it is an
    // answer cut short, as one cut inside its body is.
    info.failure = HttpFailure::kTransport;
    info.reachedSource = true;
    return Fail("connection closed inside the response header section");
  }
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.skippedBody)) {
    Classify(easy, code, errorText, t, https, info);
    if (t.headersDone) info.headers.fields = std::move(t.headers);
    return Fail(Cause(easy, code, errorText, t, options, connectLimitApplied, https));
  }
  if (IsRedirect(outcome.status)) outcome.location = t.location;
  outcome.headers = std::move(t.headers);
  return outcome;
}

}  // namespace

struct HttpConnections::Handle {
  Easy easy;
  // The TLS settings the connections were made with ("" for none).
  std::string tlsIdentity;
};

HttpConnections::HttpConnections() : handle_(std::make_unique<Handle>()) {}

HttpConnections::~HttpConnections() = default;

void HttpConnections::CloseAll() { handle_->easy.reset(); }

const std::string* HeaderFields::Find(std::string_view name) const {
  for (const HttpHeader& field : fields) {
    if (EqualsIgnoreAsciiCase(field.name, name)) return &field.value;
  }
  return nullptr;
}

std::vector<std::string_view> HeaderFields::All(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const HttpHeader& field : fields) {
    if (EqualsIgnoreAsciiCase(field.name, name)) values.push_back(field.value);
  }
  return values;
}

Result<std::string> DecodedRequestTarget(std::string_view rawPath, std::string_view rawQuery) {
  if (rawPath.empty()) rawPath = "/";
  TOVALO_ASSIGN_OR_RETURN(const std::string path, PathUnescape(rawPath));
  std::string target;
  for (const char byte : path) {
    const auto c = static_cast<unsigned char>(byte);
    if (c <= 0x20 || c >= 0x7F) {
      absl::StrAppendFormat(&target, "%%%02X", c);
    } else {
      target += byte;
    }
  }
  if (rawQuery.empty()) return target;
  return absl::StrCat(target, "?", std::string(rawQuery));
}

Result<long> HttpFetch(const HttpRequest& request, const HttpOptions& options, const BodySink& sink,
                       const AnnouncedSize& announced, std::string* finalUrl, HttpCallInfo* info) {
  InitCurlOnce();
  HttpCallInfo unused;
  HttpCallInfo& call = info != nullptr ? *info : unused;
  call = HttpCallInfo{};
  // Until a request goes out, every failure is the request's own fault.
  call.failure = HttpFailure::kPermanent;
  auto fail = [&options](const std::string& at, const std::string& cause) {
    return Fail(absl::StrFormat("%s \"%s\": %s", options.operation, MaskUrlPassword(at), cause));
  };
  Result<Url> first = ParseAbsoluteUrl(request.url);
  if (!first) {
    return Fail(
        absl::StrFormat("parse \"%s\": %s", MaskUrlPassword(request.url), first.error().message()));
  }
  if (request.query) {
    first->RawQuery =
        request.query->empty() ? std::nullopt : std::optional<std::string>(*request.query);
    first->Fragment.reset();
  }
  const std::string firstUrl = first->String();
  if (const std::string& scheme = first->Scheme; scheme != "http" && scheme != "https") {
    return fail(firstUrl, absl::StrFormat("unsupported protocol scheme \"%s\"", scheme));
  }
  if (options.preflightError) return fail(firstUrl, *options.preflightError);
  const std::string firstHost = first->Host;
  const std::string firstOrigin = first->Origin();

  // The run's handle keeps its connections open for its next request; a
  // handle of the call's own closes them when the call returns.
  // Connections made with other TLS settings are not for this call.
  const std::string tlsIdentity = options.tls ? TlsIdentity(*options.tls) : std::string();
  if (options.connections != nullptr && options.connections->handle().easy &&
      options.connections->handle().tlsIdentity != tlsIdentity) {
    options.connections->handle().easy.reset();
  }
  Easy ownEasy;
  if (options.connections == nullptr || !options.connections->handle().easy) {
    ownEasy.reset(curl_easy_init());
    if (!ownEasy) return fail(firstUrl, "cannot create an HTTP client");
    CURLSH* shared = options.tls ? CachesFor(*options.tls).share : SharedCaches();
    if (shared != nullptr) curl_easy_setopt(ownEasy.get(), CURLOPT_SHARE, shared);
  }
  if (options.connections != nullptr && !options.connections->handle().easy) {
    options.connections->handle().easy = std::move(ownEasy);
    options.connections->handle().tlsIdentity = tlsIdentity;
  }
  CURL* easy =
      options.connections != nullptr ? options.connections->handle().easy.get() : ownEasy.get();

  const absl::Time deadline = absl::Now() + options.totalTimeout;
  Hop hop{request.method, std::move(*first), request.body, std::nullopt, ""};
  for (int redirects = 0;; ++redirects) {
    const std::string current = hop.url.String();
    const absl::Duration remaining = deadline - absl::Now();
    if (remaining <= absl::ZeroDuration()) {
      call.failure = HttpFailure::kTransport;
      call.reachedSource = true;
      return fail(current,
                  "no complete response within " + absl::FormatDuration(options.totalTimeout));
    }
    Result<HopOutcome> outcome =
        PerformHop(easy, request, options, hop, firstHost, remaining, sink, announced, call);
    if (!outcome) {
      // An earlier request of the chain got an answer: the source had it.
      if (redirects > 0) call.reachedSource = true;
      return fail(current, outcome.error().message());
    }
    call.reachedSource = true;
    call.failure = HttpFailure::kPermanent;
    if (outcome->sinkError) return std::unexpected(*outcome->sinkError);
    if (outcome->location.empty() || !options.followRedirects) {
      if (finalUrl != nullptr) *finalUrl = current;
      call.finalUrl = current;
      call.headers.fields = std::move(outcome->headers);
      call.failure = HttpFailure::kNone;
      return outcome->status;
    }

    // Spaces and bytes outside ASCII, which some sources send as they are,
    // are escaped before the location is resolved against the request's URL.
    auto unreadable = [&](const std::string& reason) {
      return fail(current, absl::StrFormat("failed to parse Location header \"%s\": %s",
                                           absl::CHexEscape(outcome->location), reason));
    };
    Result<std::string> location = EscapeReceivedUrl(outcome->location);
    if (!location) return unreadable(location.error().message());
    Result<Url> next = ResolveUrl(hop.url, *location);
    if (!next) return unreadable(next.error().message());
    if (redirects == options.maxRedirects) {
      return fail(current, absl::StrFormat("stopped after %d redirects", options.maxRedirects));
    }
    if (const std::string& toScheme = next->Scheme; toScheme != "http" && toScheme != "https") {
      return fail(next->String(), absl::StrFormat("unsupported protocol scheme \"%s\"", toScheme));
    }

    if (outcome->status == 301 || outcome->status == 302 || outcome->status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body = nullptr;
    }
    hop.referer = options.sendReferer ? RefererFor(hop.url, *next) : std::nullopt;
    hop.requestTarget.clear();
    if (options.decodedRedirectTarget) {
      auto target = DecodedRequestTarget(next->EscapedPath.value_or(PathEscape(next->Path)),
                                         next->RawQuery.value_or(""));
      if (!target) return unreadable(target.error().message());
      hop.requestTarget = *target;
    }
    hop.sameOriginAsFirst = hop.sameOriginAsFirst && next->Origin() == firstOrigin;
    hop.url = std::move(*next);
  }
}

std::string TrustedAuthoritiesFor(const TlsSettings& tls) { return CachesFor(tls).authorities; }

std::string_view StatusText(long code) {
  // Beast's reason phrases, except where our lines have always said
  // otherwise: the older names of 413, 414 and 416, two codes Beast does not
  // name, and no text for the codes that only Beast names.
  switch (code) {
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 416:
      return "Requested Range Not Satisfiable";
    case 418:
      return "I'm a teapot";
    case 425:
      return "Too Early";
    case 102:
    case 207:
    case 208:
    case 226:
    case 444:
    case 499:
    case 599:
      return "";
    default:
      break;
  }
  if (code < 100 || code > 999) return "";
  namespace http = boost::beast::http;
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(code)));
  if (reason == "<unknown-status>") return "";
  return {reason.data(), reason.size()};
}

}  // namespace tovalo::net
