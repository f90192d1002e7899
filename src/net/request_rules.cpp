/*
 * Checks and rewrites the text parts of an HTTP request: query, method, headers, and what may
 * follow a redirect. The functions keep no state and report bad input through their return value,
 * so the caller must act on a false result. Method and header name share one token check, and
 * header names are put in canonical form before they are compared. The redirect functions find the
 * parts of a URL by searching for delimiters, without validating it.
 */
#include "net/request_rules.h"

#include <cctype>

#include "core/text.h"
#include "net/url.h"

namespace tovalo::net {
namespace {

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    // std::isalnum depends on the locale, so bytes from 0x80 up are refused before it can accept
    // them.
    if (c >= 0x80 || !IsTokenChar(c)) return false;
  }
  return true;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Where the authority of `url` starts and ends ("scheme://authority/...").
bool FindAuthority(std::string_view url, size_t& begin, size_t& end) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  begin = scheme + 3;
  end = url.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = url.size();
  return true;
}

std::string SchemeOf(std::string_view url) {
  const size_t end = url.find("://");
  // Without "://" the scheme is empty, so it equals neither "http" nor "https".
  return core::LowerAscii(url.substr(0, end == std::string_view::npos ? 0 : end));
}

}  // namespace

std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& params) {
  std::string out;
  for (const auto& [name, values] : params) {
    const std::string key = QueryEscape(name);
    // A name with no values adds nothing: a = {1, 2} and b = {} give "a=1&a=2".
    for (const std::string& value : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(value);
    }
  }
  return out;
}

bool ValidHeaderName(std::string_view name) { return IsToken(name); }

bool ValidHeaderValue(std::string_view value) {
  // With a signed char, bytes from 0x80 up would be negative and fail the test below; as unsigned
  // they pass.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool ValidMethod(std::string_view method) { return IsToken(method); }

std::string CanonicalHeaderKey(std::string_view name) {
  if (!ValidHeaderName(name)) return std::string(name);
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    upper = c == '-';
  }
  return out;
}

std::string MethodForMessage(std::string_view method) {
  std::string out(method);
  for (size_t i = 0; i < out.size(); ++i) out[i] = i == 0 ? Upper(out[i]) : Lower(out[i]);
  return out;
}

bool IsDomainOrSubdomain(std::string_view host, std::string_view domain) {
  const std::string h = core::LowerAscii(host);
  const std::string d = core::LowerAscii(domain);
  if (h == d) return true;
  // A version 6 address (with ':', a zone with '%' or its brackets) has no
  // subdomains.
  if (h.find_first_of(":%[") != std::string::npos || d.empty()) return false;
  // The size test keeps the index from wrapping. For "api.example.com" under "example.com" it is
  // 15 - 11 - 1 = 3, the dot; for "badexample.com" it is 2, a "d".
  return h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.';
}

bool IsSensitiveOnRedirect(std::string_view canonicalName) {
  // The comparison is exact, so the name must have gone through CanonicalHeaderKey:
  // "authorization" would not match.
  return canonicalName == "Authorization" || canonicalName == "Www-Authenticate" ||
         canonicalName == "Cookie" || canonicalName == "Cookie2";
}

std::string WithoutUserInfo(std::string_view url) {
  std::string_view withoutFragment = url.substr(0, url.find('#'));
  size_t begin = 0;
  size_t end = 0;
  if (!FindAuthority(withoutFragment, begin, end)) return std::string(withoutFragment);
  const size_t at = withoutFragment.substr(begin, end - begin).rfind('@');
  if (at == std::string_view::npos) return std::string(withoutFragment);
  std::string out(withoutFragment.substr(0, begin));
  out += withoutFragment.substr(begin + at + 1);
  return out;
}

std::optional<std::string> RefererForRedirect(std::string_view previousUrl,
                                              std::string_view nextUrl) {
  // A secure page never names itself to a plain one.
  if (SchemeOf(previousUrl) == "https" && SchemeOf(nextUrl) == "http") return std::nullopt;
  return WithoutUserInfo(previousUrl);
}

}  // namespace tovalo::net
