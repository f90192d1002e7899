#include "net/url.h"

#include <algorithm>
#include <cctype>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace tovalo::net {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsUnreserved(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool IsSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The scheme is a letter followed by letters, digits, "+", "-" or ".".
bool ValidScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return IsAlnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
  });
}

std::string ParseError(std::string_view text, std::string_view reason) {
  return absl::StrFormat("parse \"%s\": %s", RedactUrlText(text), reason);
}

// Quotes one character for a message, escaping what would not print.
std::string QuoteChar(unsigned char c) {
  if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') return absl::StrFormat("\"%c\"", c);
  return absl::StrFormat("\"\\x%02x\"", c);
}

// Checks a host as written: a bracketed IPv6 address (with an optional zone)
// or a name / IPv4 address of unreserved characters, sub-delimiters and
// escapes.
std::optional<std::string> CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    for (char c : host.substr(1, host.size() - 2)) {
      if (std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%') {
        continue;
      }
      if (IsUnreserved(static_cast<unsigned char>(c))) continue;  // zone identifiers
      return absl::StrCat("invalid character ", QuoteChar(c), " in host name");
    }
    return std::nullopt;
  }
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (IsUnreserved(u) || IsSubDelim(u) || c == '%') continue;
    return absl::StrCat("invalid character ", QuoteChar(u), " in host name");
  }
  return std::nullopt;
}

bool ValidUserInfo(std::string_view user) {
  return std::all_of(user.begin(), user.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return IsUnreserved(u) || IsSubDelim(u) || c == '%' || c == ':' || c == '@';
  });
}

}  // namespace

std::string Url::HostPort() const { return Port.empty() ? Host : absl::StrCat(Host, ":", Port); }

std::string Url::Hostname() const {
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') {
    return Host.substr(1, Host.size() - 2);
  }
  return Host;
}

std::string Url::RequestTarget() const {
  std::string target = EscapedPath ? *EscapedPath : PathEscape(Path);
  if (target.empty()) target = "/";
  if (RawQuery) absl::StrAppend(&target, "?", *RawQuery);
  return target;
}

std::string Url::String() const {
  std::string out;
  if (!Scheme.empty()) absl::StrAppend(&out, Scheme, ":");
  // A port without a host, and a path that starts with "//", need the
  // authority written out: "ws://:80/x" keeps its port, and "ws:////x" is
  // not "ws://x".
  if (!Host.empty() || !Port.empty() || User || Path.starts_with("//")) {
    out += "//";
    if (User) absl::StrAppend(&out, *User, "@");
    out += HostPort();
  }
  std::string path = EscapedPath ? *EscapedPath : PathEscape(Path);
  // Without a scheme or an authority, a colon in the first segment would read
  // back as the end of a scheme: write it escaped.
  if (out.empty()) {
    for (size_t i = 0; i < path.size() && path[i] != '/'; ++i) {
      if (path[i] == ':') {
        path.replace(i, 1, "%3A");
        i += 2;
      }
    }
  }
  out += path;
  if (RawQuery) absl::StrAppend(&out, "?", *RawQuery);
  if (Fragment) absl::StrAppend(&out, "#", *Fragment);
  return out;
}

std::string Url::Redacted() const {
  Url shown = *this;
  shown.RawQuery.reset();
  return RedactUrlText(shown.String());
}

std::string MaskUrlPassword(std::string_view text) {
  std::string out(text);
  auto slashes = out.find("//");
  if (slashes == std::string::npos) return out;
  auto authorityStart = slashes + 2;
  auto authorityEnd = out.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string::npos) authorityEnd = out.size();
  auto at = out.rfind('@', authorityEnd);
  if (at == std::string::npos || at < authorityStart) return out;
  auto colon = out.find(':', authorityStart);
  if (colon == std::string::npos || colon > at) return out;
  out.replace(colon + 1, at - colon - 1, "xxxxx");
  return out;
}

std::string RedactUrlText(std::string_view text) {
  std::string out(text);
  auto question = out.find('?');
  if (question != std::string::npos) {
    auto hash = out.find('#', question);
    out.erase(question, hash == std::string::npos ? std::string::npos : hash - question);
  }
  return MaskUrlPassword(out);
}

std::string PathEscape(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (IsUnreserved(u) || std::string_view("$&+,/:;=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      AppendEscaped(out, u);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (IsUnreserved(u)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      AppendEscaped(out, u);
    }
  }
  return out;
}

std::string EncodeForm(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    if (!out.empty()) out += '&';
    absl::StrAppend(&out, QueryEscape(key), "=", QueryEscape(value));
  }
  return out;
}

Result<std::string> PathUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
    int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      return Fail(absl::StrFormat("invalid URL escape \"%s\"", text.substr(i, 3)));
    }
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<Url> ParseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail(ParseError(text, "invalid control character in URL"));
  }
  if (text.empty()) return Fail(ParseError(text, "empty url"));

  Url url;
  std::string_view rest = text;

  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    auto fragment = rest.substr(hash + 1);
    if (auto decoded = PathUnescape(fragment); !decoded) {
      return Fail(ParseError(text, decoded.error().message()));
    }
    url.Fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }

  auto schemeEnd = rest.find_first_of(":/?");
  if (schemeEnd != std::string_view::npos && rest[schemeEnd] == ':') {
    if (schemeEnd == 0) return Fail(ParseError(text, "missing protocol scheme"));
    auto scheme = rest.substr(0, schemeEnd);
    if (!ValidScheme(scheme)) {
      return Fail(ParseError(text, "first path segment in URL cannot contain colon"));
    }
    url.Scheme = std::string(scheme);
    for (char& c : url.Scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    rest = rest.substr(schemeEnd + 1);
  }

  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    url.RawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    auto authorityEnd = rest.find('/');
    auto authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      auto user = authority.substr(0, at);
      if (!ValidUserInfo(user)) return Fail(ParseError(text, "net/url: invalid userinfo"));
      url.User = std::string(user);
      authority = authority.substr(at + 1);
    }

    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return Fail(ParseError(text, "missing ']' in host"));
      host = authority.substr(0, close + 1);
      auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') {
          return Fail(ParseError(text, absl::StrFormat("invalid port \"%s\" after host", after)));
        }
        port = after.substr(1);
        hasPort = true;
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      hasPort = true;
    }
    if (hasPort &&
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail(ParseError(text, absl::StrFormat("invalid port \":%s\" after host", port)));
    }
    if (auto problem = CheckHost(host)) return Fail(ParseError(text, *problem));
    url.Host = std::string(host);
    url.Port = std::string(port);
  }

  auto path = PathUnescape(rest);
  if (!path) return Fail(ParseError(text, path.error().message()));
  url.Path = std::move(*path);
  return url;
}

}  // namespace tovalo::net
