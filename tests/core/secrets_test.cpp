// The secret registry: every form a secret takes in a URL or a JSON text is
// masked, and overlapping secrets leave nothing of either in view.
#include "core/secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace tovalo::core {
namespace {

// One set serves all the cases, so each text is checked against the four secrets together.
TEST(SecretSetTest, MasksEveryFormOfEverySecret) {
  SecretSet set;
  set.Add("s3cr3t-key");
  // Holds characters that the encodings treat differently: the space becomes '+' or %20, while
  // '@', '/', '&', '=' and the quotes are escaped in some forms and left alone in others.
  set.Add("p@ss w/rd&x=\"1\"");
  // Ends in "efgh", with which the next secret begins. In "abcdefghijkl" the two cover positions 0
  // to 7 and 4 to 11, and the whole stretch becomes a single mask.
  set.Add("abcdefgh");
  set.Add("efghijkl");
  set.Add("");  // ignored: it would match everywhere
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"nothing to hide", "plain line", "plain line"},
      {"empty text", "", ""},
      {"raw in a query", "Get \"http://h/x?key=s3cr3t-key&n=1\": 404",
       "Get \"http://h/x?key=xxxxx&n=1\": 404"},
      {"twice", "s3cr3t-keys3cr3t-key and s3cr3t-key", "xxxxx and xxxxx"},
      {"form-encoded", "?pw=p%40ss+w%2Frd%26x%3D%221%22", "?pw=xxxxx"},
      {"percent-encoded upper hex", "/p%40ss%20w%2Frd%26x%3D%221%22/", "/xxxxx/"},
      {"percent-encoded lower hex", "/p%40ss%20w%2frd%26x%3d%221%22/", "/xxxxx/"},
      {"path-escaped", "/send/p@ss%20w/rd&x=%221%22", "/send/xxxxx"},
      {"JSON-escaped", R"({"source":"p@ss w/rd\u0026x=\"1\""})", R"({"source":"xxxxx"})"},
      {"C-escaped", R"(unknown "p@ss w/rd&x=\"1\"")", R"(unknown "xxxxx")"},
      {"overlapping secrets mask as one stretch", "[abcdefghijkl]", "[xxxxx]"},
      {"overlap the other way round", "[efghijklabcdefgh]", "[xxxxx]"},
      {"touching secrets", "s3cr3t-keyabcdefgh!", "xxxxx!"},
      {"a part of a secret is not a secret", "abcdefg s3cr3t", "abcdefg s3cr3t"},
      // A redirect may escape what it likes, in the case it likes.
      {"mixed-case hex", "?pw=p%40ss%20w%2frd%26x%3D%221%22", "?pw=xxxxx"},
      {"unneeded escapes", "?k=%73%33cr3t%2Dkey&n", "?k=xxxxx&n"},
      {"unneeded escapes, lower hex", "/%61bcdefgh/", "/xxxxx/"},
      {"a plus for the space, escapes elsewhere", "?pw=p%40ss+w/rd%26x=%221%22", "?pw=xxxxx"},
      {"an escape that is not the secret's byte", "?k=s3cr3t%2Bkey", "?k=s3cr3t%2Bkey"},
      {"a bad escape", "?k=s3cr3t%-key", "?k=s3cr3t%-key"},
  };
  for (const Case& c : cases) EXPECT_EQ(set.Redact(c.text), c.want) << c.name;
}

TEST(SecretSetTest, FormsAreListedOnce) {
  // A secret of unreserved characters has one form only.
  EXPECT_EQ(SecretForms("plain_Value-1.~"), std::vector<std::string>{"plain_Value-1.~"});
  const std::vector<std::string> forms = SecretForms("a b/c");
  // The secret as it was given comes first; the order of the other forms is left open.
  EXPECT_EQ(forms.front(), "a b/c");
  for (const char* want : {"a+b%2Fc", "a%20b%2Fc", "a%20b%2fc", "a%20b/c"}) {
    EXPECT_NE(std::find(forms.begin(), forms.end(), want), forms.end()) << want;
  }
}

TEST(SecretSetTest, ATemporarySecretIsMaskedUntilForgotten) {
  SecretSet set;
  set.Add("lasting-secret");
  set.AddTemporary("token-one-a1");
  set.AddTemporary("token-two-b2");
  // Already registered by Add, so the text is now held both ways; the Forget below must not
  // uncover it.
  set.AddTemporary("lasting-secret");
  EXPECT_EQ(set.Redact("token-one-a1 token-two-b2 lasting-secret"), "xxxxx xxxxx xxxxx");
  set.Forget("token-one-a1");
  // What Add registered stays, whatever Forget is told.
  set.Forget("lasting-secret");
  set.Forget("never-registered");
  EXPECT_EQ(set.Redact("token-one-a1 token-two-b2 lasting-secret"), "token-one-a1 xxxxx xxxxx");
  EXPECT_EQ(set.Redact("token-one-a1%20"), "token-one-a1%20");
  // Each AddTemporary takes one Forget.
  set.AddTemporary("token-two-b2");
  set.Forget("token-two-b2");
  EXPECT_EQ(set.Redact("token-two-b2"), "xxxxx");
  set.Forget("token-two-b2");
  EXPECT_EQ(set.Redact("token-two-b2"), "token-two-b2");
}

TEST(SecretSetTest, RedactBesideAddSeesAWholeSet) {
  SecretSet set;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) set.Add("secret-" + std::to_string(i));
  });
  for (int i = 0; i < 200; ++i) {
    const std::string shown = set.Redact("secret-0 secret-199");
    // "secret-0" is added first, so a text with anything masked starts with the mask. The second
    // word may be masked in part, as "xxxxx99" while "secret-1" is in the set and the longer
    // secrets are not.
    EXPECT_TRUE(shown == "secret-0 secret-199" || shown.starts_with("xxxxx")) << shown;
  }
  // After the join all 200 secrets are in the set, so the last check can ask for one exact result.
  writer.join();
  EXPECT_EQ(set.Redact("secret-0 secret-199"), "xxxxx xxxxx");
}

TEST(ProcessSecretsTest, RegisteredSecretIsMaskedEverywhere) {
  // Checked before registering, to show that it is RegisterSecret that causes the masking below.
  EXPECT_EQ(RedactSecrets("token-from-env"), "token-from-env");
  RegisterSecret("token-from-env");
  EXPECT_EQ(RedactSecrets("Bearer token-from-env"), "Bearer xxxxx");
}

}  // namespace
}  // namespace tovalo::core
