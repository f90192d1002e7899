/*
 * Parses, checks, resolves and writes URLs, and masks them for messages. SplitUrl does the
 * splitting for both parsers: ParseUrl decodes the path and refuses bad escapes, while
 * ParseAbsoluteUrl keeps the path as written and demands a scheme and a host. In the second case
 * EscapedPath holds the written form beside the decoded Path, and the output methods prefer it, so
 * both must change together, as SetPathAsWritten does. ResolveReference chains the steps for a
 * received link: parse the base, escape the reference, resolve it, write the result.
 */
#include "net/url.h"

#include <algorithm>
#include <cctype>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/text.h"

namespace tovalo::net {
namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// Compares ASCII ranges directly, so the answer does not depend on the locale and bytes from 0x80
// up are never letters.
bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsUnreserved(unsigned char c) {
  return IsAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

bool IsSubDelim(unsigned char c) {
  return std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != std::string_view::npos;
}

// Writes the high four bits first: the byte 0xE9 becomes "%E9". The unsigned parameter keeps both
// table indexes within 0 to 15.
void AppendEscaped(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

// Gives -1 for anything but a hexadecimal digit, the same value PathUnescape uses for a digit that
// is absent.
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

// The text that failed to parse goes through RedactUrlText before it is quoted, since the message
// may be shown.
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
    // Drops the two brackets, so "[::1]" is checked as "::1". Only the characters are looked at,
    // not whether they form an address.
    for (char c : host.substr(1, host.size() - 2)) {
      if (std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '%') {
        continue;
      }
      if (IsUnreserved(static_cast<unsigned char>(c))) continue;  // zone identifiers
      return absl::StrCat("invalid character ", QuoteChar(c), " in host name");
    }
    return std::nullopt;
  }
  // A colon is not accepted here: SplitUrl has already cut the port at the last one, so "a:b:80"
  // arrives as "a:b" and is refused.
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (IsUnreserved(u) || IsSubDelim(u) || c == '%') continue;
    return absl::StrCat("invalid character ", QuoteChar(u), " in host name");
  }
  return std::nullopt;
}

// "@" is allowed because SplitUrl cuts at the last one: in "a@b@host" the user information is
// "a@b".
bool ValidUserInfo(std::string_view user) {
  return std::all_of(user.begin(), user.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return IsUnreserved(u) || IsSubDelim(u) || c == '%' || c == ':' || c == '@';
  });
}

}  // namespace

std::string Url::HostPort() const { return Port.empty() ? Host : absl::StrCat(Host, ":", Port); }

// Host keeps the brackets of an IPv6 address so that HostPort can add a port without ambiguity;
// here "[::1]" becomes "::1".
std::string Url::Hostname() const {
  if (Host.size() >= 2 && Host.front() == '[' && Host.back() == ']') {
    return Host.substr(1, Host.size() - 2);
  }
  return Host;
}

// An empty path becomes "/", as a request line needs a target. A query that is present but empty
// still writes its "?", and the fragment is left out.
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
    // "a:b/c" is written "a%3Ab/c". After a replacement the index skips the two characters added,
    // and the loop stops at the first slash because later colons cannot be read as a scheme's.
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

// Works on a copy, so the URL itself keeps its query and password.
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
  // The last "@" before the end of the authority closes the user information; one further on, in
  // the path, must not count.
  auto at = out.rfind('@', authorityEnd);
  if (at == std::string::npos || at < authorityStart) return out;
  auto colon = out.find(':', authorityStart);
  // A first colon after the "@" belongs to the port, as in "u@h:80", so there is no password to
  // mask.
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

// Expects a decoded path. "%" is escaped like other bytes, so passing "%20" would give "%2520";
// slashes stay, as they separate the segments.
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

// A space becomes "+", so a real "+" has to be written "%2B" to be told from it.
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
  // Sorts by the name before escaping; the stable sort keeps values of the same name in the
  // caller's order, so b=2, a=1, b=1 gives "a=1&b=2&b=1".
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : pairs) {
    // Each pair writes at least "=", so `out` is empty only before the first pair, even when names
    // are empty.
    if (!out.empty()) out += '&';
    absl::StrAppend(&out, QueryEscape(key), "=", QueryEscape(value));
  }
  return out;
}

// Leaves "+" as it is, since that stands for a space only in form-encoded text. An escaped slash
// decodes to a plain one, so the written path cannot be rebuilt from the result.
Result<std::string> PathUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A digit beyond the end of the text counts as -1, so "%4" at the end fails rather than
    // reading past it.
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

namespace {

// How a parse treats escapes: decoded and checked (the queue's and a
// proxy's URL), or kept as written (a source's URL and what resolves from
// it).
enum class Escapes { kDecode, kAsWritten };

// Splits `text` into its parts. The error is the reason alone.
Result<Url> SplitUrl(std::string_view text, Escapes escapes) {
  // Runs before any splitting so that no part kept as written can hold a line break. The unsigned
  // value keeps bytes from 0x80 up from looking negative.
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return Fail("invalid control character in URL");
  }
  if (text.empty()) return Fail("empty url");

  Url url;
  std::string_view rest = text;

  // The fragment is cut first because it may itself hold "?", ":" or "/". Decoding only checks its
  // escapes; the written form is stored in both modes.
  auto hash = rest.find('#');
  if (hash != std::string_view::npos) {
    auto fragment = rest.substr(hash + 1);
    if (escapes == Escapes::kDecode) {
      if (auto decoded = PathUnescape(fragment); !decoded) return Fail(decoded.error());
    }
    url.Fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }

  // Only a colon that comes before any "/" or "?" ends a scheme, so "/a:b" is a path without one.
  auto schemeEnd = rest.find_first_of(":/?");
  if (schemeEnd != std::string_view::npos && rest[schemeEnd] == ':') {
    if (schemeEnd == 0) return Fail("missing protocol scheme");
    auto scheme = rest.substr(0, schemeEnd);
    if (!ValidScheme(scheme)) return Fail("first path segment in URL cannot contain colon");
    // Stored in lower case, which DefaultPort's comparisons rely on.
    url.Scheme = core::LowerAscii(scheme);
    rest = rest.substr(schemeEnd + 1);
  }

  auto question = rest.find('?');
  if (question != std::string_view::npos) {
    // Set even when nothing follows the "?", so "x?" and "x" stay distinct when written again.
    url.RawQuery = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }

  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    // Query and fragment are already gone, so only a slash can end the authority.
    auto authorityEnd = rest.find('/');
    auto authority = rest.substr(0, authorityEnd);
    rest = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
      auto user = authority.substr(0, at);
      if (!ValidUserInfo(user)) return Fail("net/url: invalid userinfo");
      url.User = std::string(user);
      authority = authority.substr(at + 1);
    }

    std::string_view host = authority;
    std::string_view port;
    bool hasPort = false;
    // A bracketed address holds colons of its own, so the port is looked for only after the "]".
    if (authority.starts_with("[")) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return Fail("missing ']' in host");
      host = authority.substr(0, close + 1);
      auto after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return Fail(absl::StrFormat("invalid port \"%s\" after host", after));
        port = after.substr(1);
        hasPort = true;
      }
    } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      hasPort = true;
    }
    // An empty port passes: "h:" leaves Port empty, the same as "h".
    if (hasPort &&
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return Fail(absl::StrFormat("invalid port \":%s\" after host", port));
    }
    if (auto problem = CheckHost(host)) return Fail(*problem);
    url.Host = std::string(host);
    url.Port = std::string(port);
  }

  auto path = PathUnescape(rest);
  if (escapes == Escapes::kDecode) {
    if (!path) return Fail(path.error());
    url.Path = std::move(*path);
  } else {
    // A bad escape is no error in this mode: for "/100%" Path falls back to the text itself, and
    // EscapedPath holds what will be sent.
    url.Path = path ? std::move(*path) : std::string(rest);
    url.EscapedPath = std::string(rest);
  }
  return url;
}

// The port a scheme implies when its URL names none.
std::string_view DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return "";
}

// Sets the path of a URL taken as written.
void SetPathAsWritten(Url& url, std::string path) {
  // Decodes before `path` is moved away; a path with a bad escape is kept undecoded in both
  // fields.
  Result<std::string> decoded = PathUnescape(path);
  url.Path = decoded ? std::move(*decoded) : path;
  url.EscapedPath = std::move(path);
}

}  // namespace

std::string Url::Origin() const {
  std::string port = Port.empty() ? std::string(DefaultPort(Scheme)) : Port;
  return absl::StrCat(core::LowerAscii(Scheme), "://", core::LowerAscii(Host), ":", port);
}

// Accepts relative URLs too, and words its errors with the masked URL, unlike ParseAbsoluteUrl,
// whose errors are the reason alone.
Result<Url> ParseUrl(std::string_view text) {
  Result<Url> url = SplitUrl(text, Escapes::kDecode);
  if (!url) return Fail(ParseError(text, url.error().message()));
  return url;
}

Result<Url> ParseAbsoluteUrl(std::string_view text) {
  TOVALO_ASSIGN_OR_RETURN(Url url, SplitUrl(text, Escapes::kAsWritten));
  // Taken as written, a space would go out as it is and end the request
  // line's target early.
  if (text.find(' ') != std::string_view::npos) return Fail("invalid space in URL");
  if (url.Scheme.empty()) return Fail("missing protocol scheme");
  if (url.Host.empty()) return Fail("missing host in URL");
  // Leading zeros say nothing ("0080" is port 80), and ":" alone no port.
  const size_t digits = url.Port.find_first_not_of('0');
  // "0080" becomes "80", "000" becomes "0", and an empty port stays empty.
  url.Port = digits == std::string::npos ? (url.Port.empty() ? "" : "0") : url.Port.substr(digits);
  // The length is tested first, so std::stoi sees at most five digits and cannot overflow.
  if (url.Port.size() > 5 || (!url.Port.empty() && std::stoi(url.Port) > 65535)) {
    return Fail(absl::StrFormat("invalid port \":%s\" after host", url.Port));
  }
  if (url.EscapedPath->empty()) SetPathAsWritten(url, "/");
  return url;
}

// Moves segments from `path` to `out`, dropping the last one moved at each "..": "/a/b/../c" gives
// "/a/c". A ".." with nothing left to drop is ignored, so "/../x" gives "/x".
std::string RemoveDotSegments(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    if (path.starts_with("../")) {
      path.remove_prefix(3);
    } else if (path.starts_with("./")) {
      path.remove_prefix(2);
    } else if (path.starts_with("/./")) {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.starts_with("/../") || path == "/..") {
      // A final "/.." leaves a slash to be copied, so "/a/b/.." ends as "/a/".
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const size_t last = out.rfind('/');
      out.erase(last == std::string::npos ? 0 : last);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // Searching from index 1 takes the leading slash along with its segment and consumes at
      // least one character each time, so the loop ends.
      const size_t next = path.find('/', 1);
      const size_t take = next == std::string_view::npos ? path.size() : next;
      out += path.substr(0, take);
      path.remove_prefix(take);
    }
  }
  return out;
}

Result<Url> ResolveUrl(const Url& base, std::string_view reference) {
  // The five parts of the reference, none of them decoded.
  std::string_view rest = reference;
  // Optional, because an empty part differs from an absent one: "?" replaces the base's query with
  // an empty one, while no "?" may keep it.
  std::optional<std::string_view> fragment;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::optional<std::string_view> query;
  if (const size_t question = rest.find('?'); question != std::string_view::npos) {
    query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  // With query and fragment cut off, a colon inside them, as in "next?t=10:30", is not taken for a
  // scheme's.
  const size_t schemeEnd = rest.find_first_of(":/");
  const bool hasScheme = schemeEnd != std::string_view::npos && rest[schemeEnd] == ':';

  Url target;
  if (hasScheme || rest.starts_with("//")) {
    // Absolute, or a network path on the base's scheme: it names its own
    // authority.
    TOVALO_ASSIGN_OR_RETURN(
        target, ParseAbsoluteUrl(hasScheme ? std::string(reference)
                                           : base.Scheme + ":" + std::string(reference)));
    // The parser has checked the URL but left "." and ".." segments in its path.
    SetPathAsWritten(target, RemoveDotSegments(*target.EscapedPath));
    return target;
  }
  // Scheme, user information, host and port carry over from the base; the fragment comes from the
  // reference alone.
  target = base;
  target.Fragment = fragment ? std::optional<std::string>(std::string(*fragment)) : std::nullopt;
  // A base from ParseUrl has no written path, so one is made by escaping the decoded path.
  const std::string basePath = base.EscapedPath ? *base.EscapedPath : PathEscape(base.Path);
  if (rest.empty()) {
    // Only a query or a fragment: the base's path stays as it is.
    if (query) target.RawQuery = std::string(*query);
    return target;
  }
  target.RawQuery = query ? std::optional<std::string>(std::string(*query)) : std::nullopt;
  // A path from the root replaces the base's whole path.
  if (rest.starts_with("/")) {
    SetPathAsWritten(target, RemoveDotSegments(rest));
    return target;
  }
  // A relative path replaces the last segment of the base's path.
  const size_t lastSlash = basePath.rfind('/');
  // For base path "/a/b" and reference "c" the directory is "/a/" and the result "/a/c".
  const std::string directory =
      lastSlash == std::string::npos ? "/" : basePath.substr(0, lastSlash + 1);
  SetPathAsWritten(target, RemoveDotSegments(directory + std::string(rest)));
  return target;
}

// Escapes spaces and bytes from 0x80 up: a UTF-8 "é" becomes "%C3%A9". "%" is left alone so that
// escapes already there are not escaped twice.
Result<std::string> EscapeReceivedUrl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return Fail("control character in URL");
    if (c == ' ' || c >= 0x80) {
      AppendEscaped(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

Result<std::string> ResolveReference(const std::string& base, const std::string& reference) {
  TOVALO_ASSIGN_OR_RETURN(const Url from, ParseAbsoluteUrl(base));
  // An empty reference gives the base back with its fragment, which ResolveUrl would drop.
  if (reference.empty()) return from.String();
  // Must come before resolving, because ParseAbsoluteUrl refuses a reference that still holds a
  // space.
  TOVALO_ASSIGN_OR_RETURN(const std::string escaped, EscapeReceivedUrl(reference));
  TOVALO_ASSIGN_OR_RETURN(const Url to, ResolveUrl(from, escaped));
  return to.String();
}

Result<std::string> OriginOf(const std::string& url) {
  TOVALO_ASSIGN_OR_RETURN(const Url parsed, ParseAbsoluteUrl(url));
  return parsed.Origin();
}

}  // namespace tovalo::net
