// Values from the environment against the built binary: they reach the source
// and the queue where they are meant to, and never the log or the message; a
// log on a full disk is told about once and the service goes on.
#include "core/secrets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"

namespace tovalo::testing {
namespace {

// Each value with every form it can take in a URL or JSON text.
void ExpectNoSecretIn(const std::string& what, const std::string& text,
                      const std::map<std::string, std::string>& env) {
  // Searching for the raw value alone would miss a leak in escaped form, so each form is looked up
  // by itself. An expectation that fails does not end the loop, so one failed test names each
  // variable and form that shows.
  for (const auto& [name, value] : env) {
    for (const std::string& form : core::SecretForms(value)) {
      EXPECT_FALSE(absl::StrContains(text, form)) << what << " shows " << name << " as " << form;
    }
  }
}

TEST(SecretsTest, EnvironmentValuesReachTheirPeersAndNeverTheLogOrTheMessage) {
  RecordingServer source(R"({"/feed.json": {"body": "[{\"id\": 1}]"}})");
  Receiver receiver;
  ASSERT_TRUE(source.started()) << source.error();
  ASSERT_TRUE(receiver.started());
  // The space, `&` and `/` of the API key and the space and `+` of the token have to be escaped in
  // a query, so the exact checks below would catch a missing or a double escape.
  const std::map<std::string, std::string> env = {
      {"TOVALO_IT_API_KEY", "api key&7f3/x"},
      {"TOVALO_IT_HEADER", "header-secret-2c9"},
      {"TOVALO_IT_TOKEN", "queue token+51"},
      {"TOVALO_IT_PATH", "private-path-88e"},
  };
  // The `${...}` references stay literal in the pipeline file; the values are handed over through
  // the environment of the child process, so the file on disk holds none of them.
  const std::string fromEnvironment =
      R"("queryParams": {"key": "${TOVALO_IT_API_KEY}"},)"
      R"( "headers": {"Authorization": "Bearer ${TOVALO_IT_HEADER}"},)"
      R"( "sendaroAuthData": {"token": "${TOVALO_IT_TOKEN}"})";
  PipelineSpec good{.name = "good",
                    .source = source.Url("/feed.json?x=${TOVALO_IT_PATH}"),
                    .sendaroUrl = receiver.Url(),
                    .extra = fromEnvironment};
  // Nothing listens there: the error names the URL, path and all.
  PipelineSpec failing{
      .name = "failing",
      .source = absl::StrCat("http://127.0.0.1:", FreeTcpPort(), "/${TOVALO_IT_PATH}/feed.json"),
      .sendaroUrl = receiver.Url(),
      .extra = fromEnvironment};

  TempDir dir;
  WriteFile(dir.File("pipelines.json"), PipelineFile({good, failing}));
  RunOptions options;
  options.env = env;
  options.workingDir = dir.path();
  ChildProcess service(
      {TovaloExe(), "run", "-d", "-c", dir.File("pipelines.json"), "-l", dir.File("tovalo.log")},
      options);
  auto log = [&] { return ReadFile(dir.File("tovalo.log")); };
  // Both pipelines have to be through a run before the checks: the masking check needs the failing
  // one's error line, and the request and message lists are read at index 0 below.
  ASSERT_TRUE(WaitUntil([&] {
    return absl::StrContains(log(), SuccessLine("good")) &&
           absl::StrContains(log(), ErrorPrefix("failing")) && !receiver.Messages().empty();
  })) << log()
      << service.Stderr();

  // Where the values belong, they arrive whole.
  const std::vector<RecordedRequest> requests = source.Requests();
  ASSERT_FALSE(requests.empty());
  // The `?` right before `key` and the space right after the value pin the whole query: the `x=`
  // parameter of the source URL is not sent, as the `queryParams` take its place. In the value the
  // space became `+`, `&` became `%26` and `/` became `%2F`.
  EXPECT_THAT(requests[0].line, ::testing::HasSubstr("?key=api+key%267f3%2Fx "));
  EXPECT_EQ(requests[0].Values("Authorization"),
            std::vector<std::string>{"Bearer header-secret-2c9"});
  const ReceivedMessage message = receiver.Messages()[0];
  // A `+` inside the token has to arrive as `%2B`, because a bare `+` in a query stands for a
  // space.
  EXPECT_EQ(message.query, "token=queue+token%2B51");

  // Nowhere else.
  EXPECT_THAT(message.message, ::testing::HasSubstr(R"("source":"http://127.0.0.1:)"));
  // The message names its source as configured, `x=` included, with the value masked. Finding the
  // mask shows that the URL is there, so the search for secrets does not pass merely because the
  // URL was left out.
  EXPECT_THAT(message.message, ::testing::HasSubstr("/feed.json?x=xxxxx"));
  ExpectNoSecretIn("the message", message.message, env);
  EXPECT_THAT(log(), ::testing::HasSubstr("/xxxxx/feed.json"));
  ExpectNoSecretIn("the log", log(), env);
  ExpectNoSecretIn("standard error", service.Stderr(), env);
  EXPECT_TRUE(service.Running());
}

TEST(SecretsTest, UnsetVariableStopsTheStartNamingIt) {
  TempDir dir;
  PipelineSpec p;
  p.name = "p";
  p.source = "http://127.0.0.1:9/x?key=${TOVALO_IT_UNSET}";
  p.sendaroUrl = "ws://127.0.0.1:9";
  WriteFile(dir.File("pipelines.json"), PipelineFile({p}));
  RunOptions options;
  options.workingDir = dir.path();
  options.timeout = std::chrono::seconds(30);
  const ProcessResult result = RunProcess(
      {TovaloExe(), "run", "-d", "-c", dir.File("pipelines.json"), "-l", dir.File("tovalo.log")},
      options);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_THAT(ReadFile(dir.File("tovalo.log")),
              ::testing::HasSubstr("pipelines.0.source: the environment variable TOVALO_IT_UNSET "
                                   "is not set"));
}

TEST(SecretsTest, FullDiskLogIsToldOnceAndRunsGoOn) {
  RecordingServer source(R"({"/feed.json": {"body": "[{\"id\": 1}]"}})");
  Receiver receiver;
  ASSERT_TRUE(source.started()) << source.error();
  ASSERT_TRUE(receiver.started());
  TempDir dir;
  PipelineSpec p;
  p.name = "full";
  p.source = source.Url("/feed.json");
  p.sendaroUrl = receiver.Url();
  WriteFile(dir.File("pipelines.json"), PipelineFile({p}));
  RunOptions options;
  options.workingDir = dir.path();
  // Linux lets `/dev/full` be opened but fails each write to it with ENOSPC, so the start gets
  // past opening the log. With no log to read, progress is judged by the messages that arrive.
  ChildProcess service(
      {TovaloExe(), "run", "-d", "-c", dir.File("pipelines.json"), "-l", "/dev/full"}, options);
  // Three runs delivered while every line of the log is lost.
  ASSERT_TRUE(WaitUntil([&] { return receiver.Messages().size() >= 3; })) << service.Stderr();
  EXPECT_TRUE(service.Running());
  const std::string err = service.Stderr();
  size_t reports = 0;
  // Each search resumes one character past the last hit, so the count covers the whole of standard
  // error. A report per lost line would give more than 1.
  for (size_t at = err.find("error writing the log: "); at != std::string::npos;
       at = err.find("error writing the log: ", at + 1)) {
    ++reports;
  }
  EXPECT_EQ(reports, 1u) << err;
  EXPECT_THAT(err, ::testing::HasSubstr(
                       "error writing the log: No space left on device; lines are being lost"));
}

}  // namespace
}  // namespace tovalo::testing
