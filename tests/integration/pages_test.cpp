// A pipeline that pages and retries, through the built service: a source
// that is busy at first (503 with Retry-After) and then pages its answer by
// Link header gives one message with the records of every page, and the
// run's figures in its JSON line, on /metrics and in a dry run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "core/json_reader.h"
#include "core/value.h"
#include "support/matchers.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"

// Pipelines are written with designated initialisers that leave the
// defaults of PipelineSpec in place.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovalo::testing {
namespace {

// The log's lines that are JSON objects.
std::vector<Value> JsonLines(const std::string& log) {
  std::vector<Value> lines;
  for (absl::string_view line : absl::StrSplit(log, '\n', absl::SkipEmpty())) {
    Result<Value> parsed = core::ParseJson(std::string(line));
    EXPECT_TRUE(parsed && parsed->isMap()) << "not a JSON object: " << line;
    if (parsed && parsed->isMap()) lines.push_back(*std::move(parsed));
  }
  return lines;
}

// The first run line of `pipeline` with `outcome`, or nullptr.
const Value* RunLine(const std::vector<Value>& lines, const std::string& pipeline,
                     const std::string& outcome) {
  for (const Value& line : lines) {
    const Value* name = line.Find("pipeline");
    const Value* ended = line.Find("outcome");
    if (name != nullptr && name->isText() && name->asText() == pipeline && ended != nullptr &&
        ended->isText() && ended->asText() == outcome) {
      return &line;
    }
  }
  return nullptr;
}

double Number(const Value& line, const std::string& key) {
  const Value* v = line.Find(key);
  return v != nullptr && v->isNumber() ? v->asNumber() : -1;
}

// The body of GET http://127.0.0.1:<port><path>; "" when it fails.
std::string Get(int port, const std::string& path) {
  ProcessResult got = RunProcess(
      {PythonExe(), "-c",
       "import sys, urllib.request\n"
       "sys.stdout.write(urllib.request.urlopen(sys.argv[1], timeout=20).read().decode())\n",
       absl::StrCat("http://127.0.0.1:", port, path)});
  return got.exitCode == 0 ? got.out : "";
}

// The value of the sample line `series` (name and labels as rendered) in an
// exposition; -1 when it is not there.
double Sample(const std::string& exposition, const std::string& series) {
  for (absl::string_view line : absl::StrSplit(exposition, '\n')) {
    if (absl::StartsWith(line, series + " ")) {
      double value = -1;
      if (absl::SimpleAtod(line.substr(series.size() + 1), &value)) return value;
    }
  }
  return -1;
}

TEST(PagesTest, ABusySourceThatPagesGivesOneMessageWithTheRunsFigures) {
  // Page 1 is busy once, then names page 2 by an absolute link; page 2
  // names page 3 by a relative one (beside a "first" link that is not
  // followed) and repeats the key of a record of page 1.
  RecordingServer source(R"({
      "/items": {"sequence": [
          {"status": 503, "headers": [["Retry-After", "1"]], "body": "busy"},
          {"headers": [["Link", "<http://127.0.0.1:{port}/items?page=2>; rel=\"next\""]],
           "body": "[{\"id\": 1}, {\"id\": 2, \"v\": \"first\"}]"}]},
      "/items?page=2": {
          "headers": [["Link", "</items>; rel=\"first\", <?page=3>; rel=\"next\""]],
          "body": "[{\"id\": 3}, {\"id\": 2, \"v\": \"later\"}]"},
      "/items?page=3": {"body": "[{\"id\": 4}]"},
      "/plain.json": {"body": "[{\"id\": 9}]"}})");
  ASSERT_TRUE(source.started()) << source.error();
  Receiver receiver;
  ASSERT_TRUE(receiver.started());
  const int metricsPort = FreeTcpPort();
  // Runs 4 s apart: the retry's wait of 1 s stays within the second before
  // the next due run.
  Service service(
      PipelineFile({{.name = "paged",
                     .source = source.Url("/items"),
                     .sendaroUrl = receiver.Url(),
                     .extra = R"("pagination": {"type": "linkHeader"},
                                 "retry": {"attempts": 3, "initialDelay": "100ms"})",
                     .cronPattern = "@every 4s"},
                    {.name = "plain",
                     .source = source.Url("/plain.json"),
                     .sendaroUrl = receiver.Url(),
                     .cronPattern = "@every 4s"}}),
      "", {"--metrics-address", absl::StrCat("127.0.0.1:", metricsPort), "--log-format", "json"});

  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::vector<Value> lines = JsonLines(service.Log());
        return RunLine(lines, "paged", "success") != nullptr &&
               RunLine(lines, "plain", "success") != nullptr;
      },
      std::chrono::seconds(30)))
      << service.Log() << service.process().Stderr();
  const std::vector<Value> lines = JsonLines(service.Log());
  EXPECT_EQ(RunLine(lines, "paged", "failure"), nullptr) << service.Log();

  // The first run: 4 requests (a retry after the 503), 3 pages, and its
  // wait counts the retry's second beside the wait for a slot.
  const Value& paged = *RunLine(lines, "paged", "success");
  EXPECT_EQ(Number(paged, "status"), 200);
  EXPECT_EQ(Number(paged, "pages"), 3);
  EXPECT_EQ(Number(paged, "requests"), 4);
  EXPECT_EQ(Number(paged, "retries"), 1);
  EXPECT_GE(Number(paged, "wait_ms"), 1000);
  EXPECT_EQ(Number(paged, "records"), 4);
  EXPECT_EQ(Number(paged, "replaced"), 1);
  // A pipeline without the two keys has the line it always had.
  const Value& plain = *RunLine(lines, "plain", "success");
  for (const char* key : {"pages", "requests", "retries"}) {
    EXPECT_EQ(plain.Find(key), nullptr) << key;
  }
  EXPECT_GE(Number(plain, "wait_ms"), 0);

  // The source saw the pages in order, the first twice.
  std::vector<std::string> asked;
  for (const RecordedRequest& r : source.Requests()) {
    if (absl::StrContains(r.line, "/items")) asked.push_back(r.line);
  }
  ASSERT_GE(asked.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(asked.begin(), asked.begin() + 4),
            (std::vector<std::string>{"GET /items HTTP/1.1", "GET /items HTTP/1.1",
                                      "GET /items?page=2 HTTP/1.1", "GET /items?page=3 HTTP/1.1"}));

  // One message of all pages: the later record with key 2 in place of the
  // earlier, and the configured source as its source.
  std::string message;
  for (const ReceivedMessage& m : receiver.Messages()) {
    if (m.type == "paged") {
      message = m.message;
      break;
    }
  }
  Result<Value> sent = core::ParseJson(message);
  ASSERT_THAT(sent, IsOk()) << message;
  const Value* data = sent->Find("data");
  ASSERT_NE(data, nullptr) << message;
  ASSERT_TRUE(data->isMap()) << message;
  EXPECT_EQ(data->entries().size(), 4u) << message;
  for (const char* id : {"1", "2", "3", "4"}) EXPECT_NE(data->Find(id), nullptr) << id;
  const Value* two = data->Find("2");
  ASSERT_NE(two, nullptr);
  ASSERT_NE(two->Find("v"), nullptr);
  EXPECT_EQ(two->Find("v")->asText(), "later");
  EXPECT_EQ(sent->Find("meta")->Find("source")->asText(), source.Url("/items"));

  // /metrics counts the pages, the requests by status and the retries.
  const std::string metrics = Get(metricsPort, "/metrics");
  ASSERT_FALSE(metrics.empty());
  EXPECT_EQ(
      Sample(metrics, R"(tovalo_pipeline_source_requests_total{pipeline="paged",code="503"})"), 1)
      << metrics;
  EXPECT_GE(
      Sample(metrics, R"(tovalo_pipeline_source_requests_total{pipeline="paged",code="200"})"), 3)
      << metrics;
  EXPECT_GE(Sample(metrics, R"(tovalo_pipeline_pages_total{pipeline="paged"})"), 3) << metrics;
  EXPECT_EQ(Sample(metrics, R"(tovalo_pipeline_source_retries_total{pipeline="paged"})"), 1)
      << metrics;
  EXPECT_GE(Sample(metrics, R"(tovalo_pipeline_pages_total{pipeline="plain"})"), 1) << metrics;
  EXPECT_EQ(Sample(metrics, R"(tovalo_pipeline_source_retries_total{pipeline="plain"})"), 0)
      << metrics;

  // A dry run shows each page's request, prefixed by its page.
  ProcessResult dry = RunProcess(
      {ShortLimitsTovaloExe(), "once", "paged", "-c", service.pipelinePath(), "--dry-run"});
  ASSERT_EQ(dry.exitCode, 0) << dry.err;
  const std::string base = source.Url("/items");
  size_t at = 0;
  for (const std::string& want : {"page 1: GET " + base + "\n", "page 2: GET " + base + "?page=2\n",
                                  "page 3: GET " + base + "?page=3\n"}) {
    const size_t found = dry.err.find(want, at);
    EXPECT_NE(found, std::string::npos) << want << "\n" << dry.err;
    if (found != std::string::npos) at = found;
  }
  EXPECT_FALSE(absl::StrContains(dry.err, "page 4:")) << dry.err;
  EXPECT_TRUE(absl::StrContains(dry.err, ", pages 3, requests 3, retries 0\n")) << dry.err;
  EXPECT_THAT(core::ParseJson(dry.out), IsOk()) << dry.out;
}

}  // namespace
}  // namespace tovalo::testing
