#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tovalo::net {

// The one URL model of the program: the queue's URL, a proxy's, a source's,
// and every link and redirect target resolved from them. An absolute URL
// split into its parts:
//
//   scheme://[user@]host[:port]/path[?query][#fragment]
struct Url {
  // Lower-cased; empty for a reference without a scheme.
  std::string Scheme;
  // The user part before "@", as written; absent when the URL has none.
  std::optional<std::string> User;
  // As written: a name, an IPv4 address or a bracketed IPv6 address.
  std::string Host;
  // The digits after the host's ":", empty when the URL names no port.
  std::string Port;
  // Decoded.
  std::string Path;
  // The path as written on the wire, when it must differ from
  // PathEscape(Path): a segment holding an escaped "/" stays one segment, and
  // a URL taken as written (ParseAbsoluteUrl) keeps its escapes as they came.
  // Absent: PathEscape(Path) is written.
  std::optional<std::string> EscapedPath;
  // As written, without the "?"; absent when the URL has no "?".
  std::optional<std::string> RawQuery;
  // As written, without the "#"; absent when the URL has no "#".
  std::optional<std::string> Fragment;

  // Host and port as written in the URL ("example.com", "[::1]:8080"): the
  // value of the Host header.
  std::string HostPort() const;
  // The host without IPv6 brackets: what name resolution and certificate
  // checks use.
  std::string Hostname() const;
  // The escaped path followed by "?" and the query when there is one: the
  // target of the request line.
  std::string RequestTarget() const;
  // The whole URL written out. It can hold secrets (the query, the user part):
  // never put it in an error or a log line; use Redacted().
  std::string String() const;
  // The URL without its query and with any password replaced by "xxxxx":
  // safe to show.
  std::string Redacted() const;
  // "scheme://host:port", scheme and host in lower case and the scheme's
  // default port spelled out ("http://example.com:80"): what two URLs must
  // share to be one origin. The port is empty for a scheme without a known
  // default.
  std::string Origin() const;
};

// Parses `text`. Errors read `parse "<url>": <reason>`, the URL shown with
// its query dropped and any password masked (see RedactUrlText). A text
// without a scheme parses as a reference with an empty Scheme and Host.
[[nodiscard]] Result<Url> ParseUrl(std::string_view text);

// Parses an absolute URL the way the HTTP client takes it: any scheme (so
// that the caller can name the one it refuses), "//" and a host required,
// every part kept as written. The path goes to EscapedPath with its escapes
// as they came (a malformed one included: a source's URL goes out as its
// pipeline wrote it) and Path holds it decoded where it can be. Normalised as
// every comparison and shown URL expects: the scheme in lower case, an empty
// path as "/", a port without leading zeros, an empty port dropped. The host
// keeps its letter case. A space or a port above 65535 is refused (a peer's
// reference is escaped first, see EscapeReceivedUrl). The error is the
// reason alone: the caller names the URL as it shows it.
[[nodiscard]] Result<Url> ParseAbsoluteUrl(std::string_view text);

// `reference` resolved against the absolute `base` (taken as by
// ParseAbsoluteUrl) by the reference resolution of RFC 3986: an absolute
// reference stands alone, "//host/..." keeps the base's scheme, "/path" its
// authority, "?query" its path, a relative path is merged with the base's
// directory, and the dot segments of the resulting path are removed; a
// fragment comes only from the reference. "" stands for `base` itself.
// `reference` must already be fit to parse (see EscapeReceivedUrl). The
// error is the reason alone.
[[nodiscard]] Result<Url> ResolveUrl(const Url& base, std::string_view reference);

// `path` with its "." and ".." segments removed, never climbing above the
// root ("/a/b/../../../c" -> "/c"); other segments as written.
std::string RemoveDotSegments(std::string_view path);

// A URL reference as a peer sent it (a Location or Link field, a link in a
// body) made fit to parse: control characters refuse it with "control
// character in URL", spaces and bytes outside ASCII become "%" and two
// upper-case hex digits, everything else stays as written.
[[nodiscard]] Result<std::string> EscapeReceivedUrl(std::string_view text);

// `reference` (absolute, or relative as in a Link field or a body; escaped
// as by EscapeReceivedUrl first) resolved against the absolute `base` and
// written out; "" stands for `base` itself. Fails with the parser's reason.
[[nodiscard]] Result<std::string> ResolveReference(const std::string& base,
                                                   const std::string& reference);

// The origin (Url::Origin) of an absolute URL taken as by ParseAbsoluteUrl.
[[nodiscard]] Result<std::string> OriginOf(const std::string& url);

// `text` with the password of its user part replaced by "xxxxx", everything
// else as written: how every log line and error shows a URL, and what
// `meta.source` carries. The one password redactor of the program.
std::string MaskUrlPassword(std::string_view text);

// `text` with everything from "?" up to "#" dropped and then its password
// masked as by MaskUrlPassword: how a URL whose query carries secrets (the
// queue's auth data) is shown.
std::string RedactUrlText(std::string_view text);

// Percent-encodes a path: ASCII letters, digits and "-_.~$&+,/:;=@" stay,
// every other byte becomes "%" and two upper-case hex digits.
std::string PathEscape(std::string_view path);

// Form-encodes one key or value: ASCII letters, digits and "-_.~" stay, a
// space becomes "+", every other byte becomes "%XX".
std::string QueryEscape(std::string_view text);

// Form-encodes `pairs` as key=value joined by "&", in ascending byte order of
// key (a stable sort, so equal keys keep their order). Empty for no pairs.
std::string EncodeForm(std::vector<std::pair<std::string, std::string>> pairs);

// Decodes %XX escapes; "+" stays "+". Fails on a malformed escape with
// `invalid URL escape "%zz"`.
[[nodiscard]] Result<std::string> PathUnescape(std::string_view text);

}  // namespace tovalo::net
