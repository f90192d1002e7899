/*
 * Fetches a URL with libcurl, streams a 200 body to the caller's sink and picks a proxy for each
 * hop. HttpGet keeps one parsed URL and loops: it asks ProxyFor for the proxy, runs a fresh easy
 * handle, then returns the status or resolves the Location onto that URL and goes round again.
 * During a transfer OnHeader and OnBody report through an Exchange, which the loop reads once curl
 * returns. One deadline, taken at the start, spans the hops.
 */
#include "net/http_get.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/text.h"
#include "update/version.h"

namespace tovalo::utils {
namespace {

// Threads that arrive during the first call wait in call_once, so none goes on to use curl while
// its global setup is still running.
void EnsureCurlReady() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL, or "" when it has none.
std::string UrlPart(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, flags) != CURLUE_OK || value == nullptr) return "";
  std::string out(value);
  curl_free(value);
  return out;
}

// Other 3xx answers, such as 304, count as final even when they carry a Location.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A Location value as a URL that the URL parser takes: control characters
// refuse it, spaces and non-ASCII bytes are percent-encoded.
Result<std::string> CleanLocation(std::string_view location) {
  std::string out;
  for (char ch : location) {
    // Where char is signed, a byte such as 0xC3 would be negative and be refused as a control
    // character; unsigned it is 195 and becomes %C3.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      return Fail(absl::StrCat("bad redirect location ", QuoteForMessage(location),
                               ": control character in URL"));
    }
    // A '%' is copied as it is, so existing escapes are not encoded twice: "/a b%20c" becomes
    // "/a%20b%20c".
    if (c == ' ' || c >= 0x80) {
      absl::StrAppendFormat(&out, "%%%02X", c);
    } else {
      out += ch;
    }
  }
  return out;
}

// One exchange: what the callbacks learn while curl runs.
struct Exchange {
  CURL* easy = nullptr;
  const BodySink* sink = nullptr;
  std::string location;
  std::optional<Error> sinkError;
  bool skippedBody = false;  // the body was not wanted and the transfer stopped on purpose
};

// curl passes one complete header line per call, without a NUL terminator. Returning anything but
// n would abort the transfer.
size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    exchange.location.clear();  // a new answer (after an interim 1xx one)
  } else if (EqualsIgnoreAsciiCase(line.substr(0, 9), "location:")) {
    line.remove_prefix(std::strlen("location:"));
    exchange.location = std::string(TrimAsciiWhitespace(line));
  }
  return n;
}

size_t OnBody(char* data, size_t size, size_t count, void* user) {
  auto& exchange = *static_cast<Exchange*>(user);
  const size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(exchange.easy, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    exchange.skippedBody = true;
    // A count short of n makes curl end with CURLE_WRITE_ERROR; skippedBody tells HttpGet that
    // this one was intended.
    return 0;  // stops the transfer; the body of any other answer is not needed
  }
  // Pieces are handed on as they arrive, so the sink may already hold part of a body when the
  // request fails later.
  if (auto taken = (*exchange.sink)(std::string_view(data, n)); !taken) {
    exchange.sinkError = taken.error();
    return 0;
  }
  return n;
}

// Returns a bare unexpected, which converts to a Result of any value type. The password is hidden
// here, so HttpGet can pass its URLs as they are.
std::unexpected<Error> GetError(const std::string& url, std::string_view reason) {
  return Fail(absl::StrCat("Get \"", RedactedUrl(url), "\": ", std::string(reason)));
}

// curl gives an IPv6 host as "[::1]", which inet_pton refuses. The copy also supplies the NUL
// terminator that a string_view may lack.
std::string StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return std::string(host);
}

bool IsLoopback(std::string_view host) {
  const std::string bare = StripBrackets(host);
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    static const in6_addr loopback = IN6ADDR_LOOPBACK_INIT;
    return std::memcmp(&v6, &loopback, sizeof v6) == 0;
  }
  return false;
}

// Parses an IPv4 or IPv6 address into 16 bytes (IPv4 mapped); false otherwise.
bool ParseIp(std::string_view text, unsigned char out[16], bool* isV4) {
  const std::string bare = StripBrackets(text);
  in_addr v4{};
  if (inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    std::memset(out, 0, 16);
    out[10] = out[11] = 0xFF;
    std::memcpy(out + 12, &v4, 4);
    *isV4 = true;
    return true;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    std::memcpy(out, &v6, 16);
    *isV4 = false;
    return true;
  }
  return false;
}

bool InCidr(std::string_view host, std::string_view cidr) {
  const size_t slash = cidr.find('/');
  unsigned char net[16], ip[16];
  bool netV4 = false, ipV4 = false;
  int bits = 0;
  if (!ParseIp(cidr.substr(0, slash), net, &netV4) || !ParseIp(host, ip, &ipV4)) return false;
  const std::string_view bitsText = cidr.substr(slash + 1);
  const auto parsed = std::from_chars(bitsText.data(), bitsText.data() + bitsText.size(), bits);
  // from_chars stops at the first non-digit, so the pointer test is what refuses "24x"; an empty
  // count fails through ec.
  if (parsed.ec != std::errc() || parsed.ptr != bitsText.data() + bitsText.size() || bits < 0) {
    return false;
  }
  // An IPv4 prefix starts at byte 12 of the mapped form, hence 96 more bits: /20 becomes 116,
  // while /33 becomes 129 and is refused below.
  if (netV4) bits += 96;
  if (bits > 128) return false;
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // With 116 bits, bytes 0 to 13 are compared whole and 4 bits remain for byte 14: 0xFF << 4,
    // cut to a byte, is 0xF0. Byte 15 is not reached.
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((net[i] & mask) != (ip[i] & mask)) return false;
  }
  return true;
}

// Splits "host:port" or "[v6]:port"; a bare IPv6 address has no port.
std::pair<std::string, std::string> SplitHostPort(std::string_view entry) {
  if (entry.starts_with("[")) {
    const size_t close = entry.find(']');
    if (close == std::string_view::npos) return {std::string(entry), ""};
    std::string port;
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    return {std::string(entry.substr(1, close - 1)), port};
  }
  const size_t colon = entry.rfind(':');
  // In "::1" the first and last colon differ, so nothing is split off; "a.example:80" has one
  // colon and gives "80".
  if (colon == std::string_view::npos || entry.find(':') != colon) return {std::string(entry), ""};
  return {std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
}

// The host must already be lower-case, as ProxyFor makes it, because only the entries are lowered
// here. An entry that does not apply is passed over, and the first match ends the search.
bool Exempted(std::string_view noProxy, const std::string& host, std::string_view port) {
  unsigned char hostIp[16];
  bool hostV4 = false;
  const bool hostIsIp = ParseIp(host, hostIp, &hostV4);
  for (std::string_view raw : SplitText(noProxy, ',')) {
    std::string entry = LowerAscii(TrimAsciiWhitespace(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (hostIsIp && InCidr(host, entry)) return true;
      continue;
    }
    auto [entryHost, entryPort] = SplitHostPort(entry);
    if (entryHost.empty()) continue;
    if (!entryPort.empty() && entryPort != port) continue;
    unsigned char entryIp[16];
    bool entryV4 = false;
    if (ParseIp(entryHost, entryIp, &entryV4)) {
      // An address entry is settled here by its bytes, so different spellings of one IPv6 address
      // match, and it is not tried as a name suffix.
      if (hostIsIp && std::memcmp(entryIp, hostIp, 16) == 0) return true;
      continue;
    }
    if (entryHost.starts_with("*.")) entryHost.erase(0, 1);
    const bool matchHostItself = entryHost[0] != '.';
    // The added dot keeps matches on a label boundary: "api.example.com" ends with ".example.com",
    // "badexample.com" does not. The host itself lacks that dot, hence the second comparison
    // without it.
    if (matchHostItself) entryHost = absl::StrCat(".", entryHost);
    if (host.ends_with(entryHost) ||
        (matchHostItself && host == std::string_view(entryHost).substr(1))) {
      return true;
    }
  }
  return false;
}

}  // namespace

// Unset and empty variables are treated alike, so an empty HTTPS_PROXY falls through to
// https_proxy. A scheme other than http or https gets no proxy.
std::string ProxyFor(std::string_view scheme, std::string_view hostIn, std::string_view port,
                     const std::function<const char*(const char*)>& getenv) {
  auto env = [&](const char* name) -> std::string {
    const char* value = getenv(name);
    return value != nullptr ? value : "";
  };
  auto firstOf = [&](const char* upper, const char* lower) {
    std::string value = env(upper);
    return value.empty() ? env(lower) : value;
  };
  const std::string host = LowerAscii(hostIn);
  if (host == "localhost" || IsLoopback(host)) return "";
  std::string proxy;
  if (EqualsIgnoreAsciiCase(scheme, "https")) {
    proxy = firstOf("HTTPS_PROXY", "https_proxy");
  } else if (EqualsIgnoreAsciiCase(scheme, "http")) {
    proxy = env("REQUEST_METHOD").empty() ? firstOf("HTTP_PROXY", "http_proxy") : env("http_proxy");
  }
  if (proxy.empty()) return "";
  if (Exempted(firstOf("NO_PROXY", "no_proxy"), host, port)) return "";
  return proxy;
}

std::string RedactedUrl(const std::string& url) {
  UrlHandle parsed(curl_url());
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
                     CURLUE_OK) {
    return url;
  }
  // A URL without a password comes back exactly as given; one with a password is put together
  // again by curl, so its spelling may change elsewhere too.
  if (UrlPart(parsed.get(), CURLUPART_PASSWORD).empty()) return url;
  curl_url_set(parsed.get(), CURLUPART_PASSWORD, "xxxxx", 0);
  return UrlPart(parsed.get(), CURLUPART_URL);
}

// Each escape is decoded, then the byte is encoded again if it cannot stand on a request line:
// "/a%2Fb%20c" becomes "/a/b%20c". The query is appended untouched, and an empty path becomes "/".
Result<std::string> DecodedRequestTarget(std::string_view rawPath, std::string_view rawQuery) {
  if (rawPath.empty()) rawPath = "/";
  std::string target;
  for (size_t i = 0; i < rawPath.size(); ++i) {
    auto c = static_cast<unsigned char>(rawPath[i]);
    if (c == '%') {
      // A digit past the end counts as -1, so a trailing "%4" fails just as "%zz" does, without
      // reading beyond the path.
      const int hi = i + 1 < rawPath.size() ? HexValue(rawPath[i + 1]) : -1;
      const int lo = i + 2 < rawPath.size() ? HexValue(rawPath[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return Fail(absl::StrCat(
            "invalid URL escape ",
            QuoteForMessage(rawPath.substr(i, std::min<size_t>(3, rawPath.size() - i)))));
      }
      c = static_cast<unsigned char>(hi * 16 + lo);
      i += 2;
    }
    if (c <= 0x20 || c >= 0x7F) {
      absl::StrAppendFormat(&target, "%%%02X", c);
    } else {
      target += static_cast<char>(c);
    }
  }
  if (rawQuery.empty()) return target;
  return absl::StrCat(target, "?", std::string(rawQuery));
}

// Blocks until the final answer is in; the sink runs on the calling thread, from inside
// curl_easy_perform.
Result<long> HttpGet(const std::string& url, const HttpGetOptions& options, const BodySink& sink) {
  EnsureCurlReady();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.totalTimeout;

  UrlHandle current(curl_url());
  if (!current) return GetError(url, "out of memory");
  // The flag lets other schemes through the parser, so that the check at the top of the loop can
  // name the scheme in its error.
  if (CURLUcode rc =
          curl_url_set(current.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK) {
    return GetError(url, curl_url_strerror(rc));
  }
  std::string requestTarget;  // empty: the URL's own
  for (int redirects = 0;;) {
    const std::string currentUrl = UrlPart(current.get(), CURLUPART_URL);
    const std::string scheme = LowerAscii(UrlPart(current.get(), CURLUPART_SCHEME));
    if (scheme != "http" && scheme != "https") {
      return GetError(currentUrl,
                      absl::StrCat("unsupported protocol scheme ", QuoteForMessage(scheme)));
    }
    // Decided anew on each hop, since a redirect may change scheme, host or port. The default-port
    // flag fills in 80 or 443, so a NO_PROXY entry with a port can match a URL that names none.
    const std::string proxy =
        ProxyFor(scheme, UrlPart(current.get(), CURLUPART_HOST),
                 UrlPart(current.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT), ::getenv);

    EasyHandle easy(curl_easy_init());
    if (!easy) return GetError(currentUrl, "out of memory");
    char errorBuffer[CURL_ERROR_SIZE] = {};
    Exchange exchange;
    exchange.easy = easy.get();
    exchange.sink = &sink;
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, currentUrl.c_str());
    if (!requestTarget.empty()) {
      // A proxy that does not tunnel takes the whole URL on the request line.
      if (!proxy.empty() && scheme == "http") {
        const std::string port = UrlPart(current.get(), CURLUPART_PORT);
        requestTarget = absl::StrCat("http://", UrlPart(current.get(), CURLUPART_HOST),
                                     port.empty() ? "" : ":", port, requestTarget);
      }
      curl_easy_setopt(e, CURLOPT_REQUEST_TARGET, requestTarget.c_str());
    }
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorBuffer);
    // An explicit proxy, "" for none: curl's own reading of the environment
    // would send loopback requests through a proxy too.
    curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
    // curl also unpacks a gzip answer, so the sink gets the decoded bytes.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connectTimeout.count()));
    if (options.totalTimeout.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      // Zero must not reach curl, where it means no limit. With a total of 5000 ms and 3200
      // already spent, the next exchange gets 1800.
      if (left <= 0) {
        return GetError(currentUrl, absl::StrFormat("no answer within %d milliseconds",
                                                    options.totalTimeout.count()));
      }
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    if (options.stallTimeout.count() > 0) {
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stallTimeout.count()));
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &exchange);

    const CURLcode rc = curl_easy_perform(e);
    // Tested before rc, because a refusing sink also makes curl report a write error, which would
    // hide the sink's own.
    if (exchange.sinkError) return Fail(*exchange.sinkError);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && exchange.skippedBody)) {
      return GetError(currentUrl, errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // A redirect status without a Location is returned as final, though its body was not passed to
    // the sink.
    if (!IsRedirect(status) || exchange.location.empty()) return status;

    // Compared before counting: with a maximum of 10 the tenth redirect is followed and the
    // eleventh fails; with 0 the first one fails.
    if (redirects >= options.maxRedirects) {
      return GetError(currentUrl,
                      absl::StrFormat("stopped after %d redirects", options.maxRedirects));
    }
    ++redirects;
    auto location = CleanLocation(exchange.location);
    if (!location) return GetError(currentUrl, location.error().message());
    // Setting a URL on a parsed one resolves it against it when relative.
    if (CURLUcode urc =
            curl_url_set(current.get(), CURLUPART_URL, location->c_str(), CURLU_NON_SUPPORT_SCHEME);
        urc != CURLUE_OK) {
      return GetError(currentUrl,
                      absl::StrCat("bad redirect location ", QuoteForMessage(exchange.location),
                                   ": ", curl_url_strerror(urc)));
    }
    requestTarget.clear();
    if (options.decodedRedirectTarget) {
      // The path is read after the Location was resolved, so "c" relative to "/a/b" is already
      // "/a/c" here.
      auto target = DecodedRequestTarget(UrlPart(current.get(), CURLUPART_PATH),
                                         UrlPart(current.get(), CURLUPART_QUERY));
      if (!target) {
        return GetError(currentUrl,
                        absl::StrCat("bad redirect location ", QuoteForMessage(exchange.location),
                                     ": ", target.error().message()));
      }
      requestTarget = *target;
    }
  }
}

}  // namespace tovalo::utils
