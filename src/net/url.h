#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace tovalo::net {

// An absolute URL split into its parts, as the queue connection needs them:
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
  // PathEscape(Path): a segment holding an escaped "/" stays one segment.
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
};

// Parses `text`. Errors read `parse "<url>": <reason>`, the URL shown with
// its query dropped and any password masked (see RedactUrlText). A text
// without a scheme parses as a reference with an empty Scheme and Host.
[[nodiscard]] Result<Url> ParseUrl(std::string_view text);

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
