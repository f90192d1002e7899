// Values from the environment in the pipeline file: the reference syntax, the
// places it reaches, and that no value ever shows in an error.
#include "config/environment_values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "config/pipeline_file.h"
#include "core/json_reader.h"
#include "core/secrets.h"
#include "support/matchers.h"
#include "support/process.h"

namespace tovalo::config {
namespace {

using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOkAndHolds;
using ::testing::Not;

// Each entry serves a kind of case: EMPTY is set but holds nothing, SHORT has three bytes and
// falls under the minimum of four, BRACE holds text that looks like a reference, and BAD_UTF8
// begins with a byte that no UTF-8 text contains.
const std::map<std::string, std::string> kEnvironment = {
    {"API_KEY", "k3y-value"},
    {"HOST", "127.0.0.1:8080"},
    {"_U9", "under"},
    {"EMPTY", ""},
    {"SHORT", "Q7z"},
    {"BRACE", "x${API_KEY}y"},
    {"BAD_UTF8", "\xFF\xFEzzzz"},
};

// Stands in for the process environment. It returns nullopt for an unknown name and an empty
// string for EMPTY, a difference the expansion relies on: the first is an error, the second
// expands to nothing.
std::optional<std::string> Lookup(std::string_view name) {
  auto it = kEnvironment.find(std::string(name));
  if (it == kEnvironment.end()) return std::nullopt;
  return it->second;
}

TEST(ExpandEnvironmentTextTest, ReferencesAndEscapes) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
    // The values put into the text, which callers need in order to mask them. An empty value is
    // not listed, and neither is an escaped reference.
    std::vector<std::string> wantUsed;
  };
  // A dollar sign begins a reference when a brace follows it, and "$${" stands for a literal "${".
  // Expansion makes a single pass, so the reference inside BRACE's value stays as text.
  const Case cases[] = {
      {"no reference",
       "plain $ and $API_KEY and {API_KEY} and $",
       "plain $ and $API_KEY and {API_KEY} and $",
       {}},
      {"whole value", "${API_KEY}", "k3y-value", {"k3y-value"}},
      {"several in one value",
       "http://${HOST}/x?k=${API_KEY}&u=${_U9}",
       "http://127.0.0.1:8080/x?k=k3y-value&u=under",
       {"127.0.0.1:8080", "k3y-value", "under"}},
      {"escaped", "$${API_KEY}", "${API_KEY}", {}},
      {"escaped beside a reference",
       "$${API_KEY}=${API_KEY}",
       "${API_KEY}=k3y-value",
       {"k3y-value"}},
      {"value holding a reference is not read again", "${BRACE}", "x${API_KEY}y", {"x${API_KEY}y"}},
      {"empty value", "a${EMPTY}b", "ab", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> used;
    EXPECT_THAT(ExpandEnvironmentText(c.text, Lookup, used), IsOkAndHolds(c.want)) << c.name;
    EXPECT_EQ(used, c.wantUsed) << c.name;
  }
}

// Positions count characters from 1. In "${API_KEY}${" the good reference takes characters 1 to
// 10, so the broken one is reported at 11.
TEST(ExpandEnvironmentTextTest, ErrorsNameTheVariableNeverAValue) {
  const std::string kMalformed = "does not begin a reference ${NAME}";
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"unset", "key=${NOPE}", "the environment variable NOPE is not set"},
      {"nested-looking", "${API_KEY${HOST}}", "\"${\" at character 1 " + kMalformed},
      {"name starting with a digit", "x${1X}", "\"${\" at character 2 " + kMalformed},
      {"empty name", "${}", kMalformed},
      {"not closed", "a ${API_KEY", kMalformed},
      {"character outside a name", "${API-KEY}", kMalformed},
      {"reference after a good one", "${API_KEY}${", "\"${\" at character 11 " + kMalformed},
      {"too short to mask", "${SHORT}", "the environment variable SHORT holds fewer than 4 bytes"},
      {"not UTF-8", "${BAD_UTF8}", "the environment variable BAD_UTF8 is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> used;
    auto got = ExpandEnvironmentText(c.text, Lookup, used);
    EXPECT_THAT(got, ErrorIs(HasSubstr(c.want))) << c.name;
    // An unexpected success has already been recorded by the line above, and there is no error
    // message to look into, so the next case follows.
    if (got) continue;
    for (const auto& [name, value] : kEnvironment) {
      // Every message contains the empty string, so an empty value would fail this check without
      // any leak.
      if (value.empty()) continue;
      EXPECT_THAT(got.error().message(), Not(HasSubstr(value))) << c.name;
    }
  }
}

TEST(ExpandEnvironmentValuesTest, EveryStringValueAtAnyDepthButNoKey) {
  auto document = core::ParseJson(R"({"${API_KEY}": "${API_KEY}", "n": 1, "b": true,
      "pipelines": [{"name": "a $${literal}", "y": "${_U9}",
                     "postData": {"deep": [{"x": "${HOST}"}, 2]}}]})");
  ASSERT_TRUE(document.has_value());
  // The document is expanded in place and the values used are returned. They come in sorted order,
  // not in the order of the text, where the value of API_KEY would be first.
  EXPECT_THAT(ExpandEnvironmentValues(*document, Lookup),
              IsOkAndHolds(std::vector<std::string>{"127.0.0.1:8080", "k3y-value", "under"}));
  // The key "${API_KEY}" is unchanged although its value was replaced, and the number and boolean
  // pass through untouched.
  auto want = core::ParseJson(R"({"${API_KEY}": "k3y-value", "n": 1, "b": true,
      "pipelines": [{"name": "a ${literal}", "y": "under",
                     "postData": {"deep": [{"x": "127.0.0.1:8080"}, 2]}}]})");
  EXPECT_EQ(*document, *want);

  // A name is shown everywhere: it may not carry a secret.
  for (const char* name : {"${_U9}", "feed-${HOST}", "$${x}${_U9}"}) {
    auto named = core::ParseJson(
        absl::StrCat(R"({"pipelines": [{"name": "ok"}, {"name": ")", name, R"("}]})"));
    ASSERT_TRUE(named.has_value()) << name;
    EXPECT_THAT(ExpandEnvironmentValues(*named, Lookup),
                ErrorIs("pipelines.1.name: a pipeline's name cannot come from the environment: "
                        "names are shown in metrics, paths and lines, where a value from the "
                        "environment, kept secret, must never be"))
        << name;
  }

  // The path to the broken value goes through keys and list positions alike: "deep.1" is the
  // second item of the list.
  auto broken = core::ParseJson(R"({"pipelines": [{"postData": {"deep": [1, "${NOPE}"]}}]})");
  EXPECT_THAT(ExpandEnvironmentValues(*broken, Lookup),
              ErrorIs("pipelines.0.postData.deep.1: the environment variable NOPE is not set"));
  // A document that is itself a string has no path, so the error says "(root)".
  auto root = core::ParseJson(R"("${NOPE}")");
  EXPECT_THAT(ExpandEnvironmentValues(*root, Lookup),
              ErrorIs("(root): the environment variable NOPE is not set"));
}

// Loading the file: the values are put in before the schema checks the
// document, land in every field, and are registered as secrets.
class EnvironmentFileTest : public ::testing::Test {
 protected:
  // The values contain characters that change under encoding: a space, a slash and an ampersand
  // for URLs, a quote and a backslash for JSON. That lets the tests look for masking of the
  // encoded forms too.
  void SetUp() override {
    text_ = testing::ReadFile(testing::SourceDir() +
                              "/tests/fixtures/config/environment/secrets_from_environment.json");
    Set("TOVALO_TEST_API_KEY", "api key/with&signs");
    Set("TOVALO_TEST_PASSWORD", "pass\"word\\1");
    Set("TOVALO_TEST_QUEUE_URL", "ws://127.0.0.1:7/queue");
    Set("TOVALO_TEST_TOKEN", "queue-token-1");
  }
  void TearDown() override {
    for (const std::string& name : set_) ::unsetenv(name.c_str());
  }
  // Changes the real environment of the test process and notes the name, so that TearDown can
  // remove it and later tests start without it. Setting a name twice lists it twice, which
  // unsetenv accepts.
  void Set(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    set_.push_back(name);
  }
  std::string text_;
  std::vector<std::string> set_;
};

TEST_F(EnvironmentFileTest, ValuesLandInEveryFieldAndAreSecrets) {
  auto pipelines = GetPipelinesFromText("env.json", text_);
  ASSERT_TRUE(pipelines.has_value()) << pipelines.error().message();
  const DataPipeline& p = pipelines->at(0);
  EXPECT_EQ(p.Name, "orders ${not a reference}");
  // The value goes in exactly as it is, with its space and ampersand; loading does no URL
  // encoding.
  EXPECT_EQ(p.Source, "http://127.0.0.1:9/orders.json?key=api key/with&signs");
  EXPECT_EQ(p.Headers.at("Authorization"), "Bearer api key/with&signs");
  EXPECT_EQ(p.Headers.at("${NOT_A_KEY}"), "x");
  EXPECT_EQ(p.SendaroUrl, "ws://127.0.0.1:7/queue");
  auto want =
      core::ParseJson(R"({"login": {"password": "pass\"word\\1", "tags": ["pass\"word\\1"]}})");
  EXPECT_EQ(p.PostData, *want);
  EXPECT_EQ(p.SendaroAuthData.Find("token")->asText(), "queue-token-1");

  // The first value is masked in its form-encoded spelling, with "+" for the space and %2F and %26
  // for the signs, and the line below does the same for the JSON-escaped password.
  EXPECT_EQ(
      core::RedactSecrets("k=api+key%2Fwith%26signs t=queue-token-1 q=ws://127.0.0.1:7/queue"),
      "k=xxxxx t=xxxxx q=xxxxx");
  EXPECT_EQ(core::RedactSecrets(R"({"password":"pass\"word\\1"})"), R"({"password":"xxxxx"})");
}

TEST_F(EnvironmentFileTest, UnsetOrWrongValuesFailTheLoad) {
  ::unsetenv("TOVALO_TEST_TOKEN");
  EXPECT_THAT(GetPipelinesFromText("env.json", text_),
              ErrorIs("env.json: pipelines.0.sendaroAuthData.token: the environment variable "
                      "TOVALO_TEST_TOKEN is not set"));
  // The token is put back so that the queue URL is the one thing wrong in the next load.
  Set("TOVALO_TEST_TOKEN", "queue-token-1");
  // The schema sees the value, not the reference, and its report shows the
  // place and the rule, not the value.
  Set("TOVALO_TEST_QUEUE_URL", "http://127.0.0.1/not-a-queue");
  auto got = GetPipelinesFromText("env.json", text_);
  EXPECT_THAT(got, ErrorIs(HasSubstr("- pipelines.0.sendaroUrl: Does not match pattern")));
  EXPECT_THAT(got, ErrorIs(Not(HasSubstr("not-a-queue"))));
}

}  // namespace
}  // namespace tovalo::config
