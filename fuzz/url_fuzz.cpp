// Every URL on any text. A refusal shows the URL only in its redacted form;
// an accepted URL written out reads back to the same parts and is shown
// without its query; path escaping reads back to the same bytes. A URL taken
// as written reads back the same; a reference resolved against a base reads
// back the same and has no dot segment left; removing dot segments twice
// changes nothing more.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "net/url.h"

namespace {

using tovalo::net::Url;

bool SameParts(const Url& a, const Url& b) {
  return a.Scheme == b.Scheme && a.User == b.User && a.Host == b.Host && a.Port == b.Port &&
         a.Path == b.Path && a.RawQuery == b.RawQuery && a.Fragment == b.Fragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovalo;
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  auto unescaped = net::PathUnescape(net::PathEscape(input));
  FUZZ_CHECK(unescaped.has_value() && *unescaped == input, "PathUnescape(PathEscape(s)) == s");

  const std::string once = net::RemoveDotSegments(input);
  FUZZ_CHECK(net::RemoveDotSegments(once) == once, "dot segments removed once are gone");

  if (auto absolute = net::ParseAbsoluteUrl(input)) {
    auto reread = net::ParseAbsoluteUrl(absolute->String());
    FUZZ_CHECK(reread.has_value() && reread->String() == absolute->String(),
               "a URL taken as written reads back the same");
  }
  if (auto resolved = net::ResolveReference("http://u@h:81/a/b/c?q#f", std::string(input))) {
    auto reread = net::ParseAbsoluteUrl(*resolved);
    FUZZ_CHECK(reread.has_value() && reread->String() == *resolved,
               "a resolved reference reads back the same");
    const std::string path = *reread->EscapedPath;
    FUZZ_CHECK(path.find("/./") == std::string::npos && path.find("/../") == std::string::npos &&
                   !path.ends_with("/.") && !path.ends_with("/.."),
               "a resolved reference has no dot segment left");
  }

  auto url = net::ParseUrl(input);
  if (!url) {
    const std::string shown = "parse \"" + net::RedactUrlText(input) + "\": ";
    FUZZ_CHECK(url.error().message().starts_with(shown), "a refusal shows the URL redacted");
    return 0;
  }
  const std::string written = url->String();
  // "//" alone parses as a reference with no part at all, which writes out as
  // nothing; there is nothing to read back.
  if (written.empty()) return 0;
  auto reread = net::ParseUrl(written);
  FUZZ_CHECK(reread.has_value(), "a parsed URL written out parses");
  FUZZ_CHECK(SameParts(*url, *reread), "a parsed URL written out reads back the same");
  // The fragment may hold any text, a "?" too; before it, nothing of a query
  // may be shown.
  const std::string redacted = url->Redacted();
  FUZZ_CHECK(redacted.substr(0, redacted.find('#')).find('?') == std::string::npos,
             "the shown URL drops its query");
  return 0;
}
