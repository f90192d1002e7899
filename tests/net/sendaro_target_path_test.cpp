// The pipeline name as the last segment of the queue path: whatever the name
// holds, the request stays under /send/ and the receiver reads the name back.
#include <gtest/gtest.h>

#include <string>

#include "net/sendaro_connection.h"
#include "net/url.h"

namespace tovalo::net {
namespace {

TEST(SendaroTargetPathTest, NameNeverLeavesTheSendPath) {
  struct Case {
    std::string name;
    std::string messageType;
    std::string wantTarget;
  };
  const Case cases[] = {
      {"climb with slashes", "../../admin/delete", "/send/..%2F..%2Fadmin%2Fdelete"},
      {"parent alone", "..", "/send/%2E%2E"},
      {"current alone", ".", "/send/%2E"},
      {"three dots are a plain name", "...", "/send/..."},
      {"escaped climb stays escaped", "%2e%2e/x", "/send/%252e%252e%2Fx"},
      {"back-slashes", "..\\..\\admin", "/send/..%5C..%5Cadmin"},
      {"query and fragment", "a?b=1#c", "/send/a%3Fb%3D1%23c"},
      {"line break and header", "a\r\nHost: x", "/send/a%0D%0AHost%3A%20x"},
      {"leading slash", "/admin", "/send/%2Fadmin"},
      {"non-ASCII", "\xC3\xA9t\xC3\xA9", "/send/%C3%A9t%C3%A9"},
      {"unreserved stay", "Az09-_.~", "/send/Az09-_.~"},
  };
  for (const Case& c : cases) {
    auto url = SendaroTargetUrl("ws://127.0.0.1:9/base/?q=1", Value::EmptyMap(), c.messageType);
    ASSERT_TRUE(url.has_value()) << c.name << ": " << url.error().message();
    EXPECT_EQ(url->RequestTarget(), c.wantTarget) << c.name;
    EXPECT_EQ(url->String(), "ws://127.0.0.1:9" + c.wantTarget) << c.name;
    // One segment under /send/, and it decodes to the name as written.
    const std::string segment = url->RequestTarget().substr(6);
    EXPECT_EQ(segment.find('/'), std::string::npos) << c.name;
    auto decoded = PathUnescape(segment);
    ASSERT_TRUE(decoded.has_value()) << c.name;
    EXPECT_EQ(*decoded, c.messageType) << c.name;
  }
}

}  // namespace
}  // namespace tovalo::net
