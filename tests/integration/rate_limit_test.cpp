// Rate limits through the built binary: two pipelines that share one limit
// keep to it together, page by page, as the source's own clock sees it; a
// wait longer than the service makes fails the run with its reason; and
// `check` names a limit the file does not declare.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "core/json_reader.h"
#include "core/value.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"

// Pipelines are written with designated initialisers that leave the
// defaults of PipelineSpec in place.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovalo::testing {
namespace {

using ::testing::HasSubstr;

// `file` (from PipelineFile) with `members` added at the top, before
// "pipelines".
std::string WithTopLevel(const std::string& file, const std::string& members) {
  return absl::StrCat("{", members, ",\n", file.substr(1));
}

// The JSON run line of `pipeline` with `outcome`, or an empty map.
Value RunLine(const std::string& log, const std::string& pipeline, const std::string& outcome) {
  for (absl::string_view line : absl::StrSplit(log, '\n', absl::SkipEmpty())) {
    Result<Value> parsed = core::ParseJson(std::string(line));
    if (!parsed || !parsed->isMap()) continue;
    const Value* name = parsed->Find("pipeline");
    const Value* ended = parsed->Find("outcome");
    if (name != nullptr && name->isText() && name->asText() == pipeline && ended != nullptr &&
        ended->isText() && ended->asText() == outcome) {
      return *std::move(parsed);
    }
  }
  return Value::EmptyMap();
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

// The value of the sample line `series` in an exposition; -1 when absent.
double Sample(const std::string& exposition, const std::string& series) {
  for (absl::string_view line : absl::StrSplit(exposition, '\n')) {
    if (absl::StartsWith(line, series + " ")) {
      double value = -1;
      if (absl::SimpleAtod(line.substr(series.size() + 1), &value)) return value;
    }
  }
  return -1;
}

// Three pages under /<name>, each named by the one before in a Link field.
std::string ThreePages(const std::string& name) {
  return absl::StrCat(R"("/)", name, R"(": {"headers": [["Link", "</)", name,
                      R"(?page=2>; rel=\"next\""]], "body": "[{\"id\": 1}]"},
      "/)",
                      name, R"(?page=2": {"headers": [["Link", "</)", name,
                      R"(?page=3>; rel=\"next\""]], "body": "[{\"id\": 2}]"},
      "/)",
                      name, R"(?page=3": {"body": "[{\"id\": 3}]"})");
}

TEST(RateLimitTest, TwoPipelinesSharingALimitSpreadTheirRequestsAsTheSourceSeesThem) {
  RecordingServer source(absl::StrCat("{", ThreePages("a"), ",\n", ThreePages("b"), R"(,
      "/plain.json": {"body": "[{\"id\": 9}]"}})"));
  ASSERT_TRUE(source.started()) << source.error();
  Receiver receiver;
  ASSERT_TRUE(receiver.started());
  const std::string paged = R"("pagination": {"type": "linkHeader"}, "rateLimit": "api")";
  // Runs 5 s apart: the waits of a run (2 s) end well before the next one.
  const std::string file = WithTopLevel(PipelineFile({{.name = "a",
                                                       .source = source.Url("/a"),
                                                       .sendaroUrl = receiver.Url(),
                                                       .extra = paged,
                                                       .cronPattern = "@every 5s"},
                                                      {.name = "b",
                                                       .source = source.Url("/b"),
                                                       .sendaroUrl = receiver.Url(),
                                                       .extra = paged,
                                                       .cronPattern = "@every 5s"},
                                                      {.name = "plain",
                                                       .source = source.Url("/plain.json"),
                                                       .sendaroUrl = receiver.Url(),
                                                       .cronPattern = "@every 5s"}}),
                                        R"("rateLimits": {"api": {"requests": 2, "per": "1s"}})");
  const int metricsPort = FreeTcpPort();
  Service service(
      file, "",
      {"--log-format", "json", "--metrics-address", absl::StrCat("127.0.0.1:", metricsPort)});

  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string log = service.Log();
        return !RunLine(log, "a", "success").entries().empty() &&
               !RunLine(log, "b", "success").entries().empty() &&
               !RunLine(log, "plain", "success").entries().empty();
      },
      std::chrono::seconds(30)))
      << service.Log() << service.process().Stderr();
  const std::string log = service.Log();
  for (const char* name : {"a", "b", "plain"}) {
    EXPECT_TRUE(RunLine(log, name, "failure").entries().empty()) << name << "\n" << log;
  }

  // The six requests of the first runs, in the order they arrived: two per
  // second at most, so the last came at least 2 s after the first. The
  // service spaces its sends exactly; what the source sees also holds each
  // connection's own latency (the first requests open their connections,
  // the later ones reuse them), hence the 50 ms of slack below 2 s.
  std::vector<RecordedRequest> limited;
  for (const RecordedRequest& r : source.Requests()) {
    if (absl::StartsWith(r.line, "GET /a") || absl::StartsWith(r.line, "GET /b")) {
      limited.push_back(r);
    }
  }
  ASSERT_GE(limited.size(), 6u) << log;
  limited.resize(6);
  std::vector<std::string> lines;
  for (const RecordedRequest& r : limited) lines.push_back(r.line);
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /a HTTP/1.1", "GET /a?page=2 HTTP/1.1",
                                             "GET /a?page=3 HTTP/1.1", "GET /b HTTP/1.1",
                                             "GET /b?page=2 HTTP/1.1", "GET /b?page=3 HTTP/1.1"}));
  EXPECT_GE(limited[5].at - limited[0].at, 1.95)
      << "the six requests came within " << limited[5].at - limited[0].at << " s";
  // And no three within a span clearly shorter than a second.
  for (size_t i = 2; i < limited.size(); ++i) {
    EXPECT_GE(limited[i].at - limited[i - 2].at, 0.95) << "requests " << i - 2 << " to " << i;
  }

  // Each pipeline waited for a slot: at most two of its three requests had
  // one at once. The waits are no retries.
  for (const char* name : {"a", "b"}) {
    const Value line = RunLine(log, name, "success");
    ASSERT_NE(line.Find("wait_ms"), nullptr) << name;
    EXPECT_GE(line.Find("wait_ms")->asNumber(), 900) << name << "\n" << log;
    EXPECT_EQ(line.Find("pages")->asNumber(), 3) << name;
    EXPECT_EQ(line.Find("requests")->asNumber(), 3) << name;
    EXPECT_EQ(line.Find("retries")->asNumber(), 0) << name;
  }
  // A pipeline without the keys has the line it always had.
  const Value plain = RunLine(log, "plain", "success");
  for (const char* key : {"pages", "requests", "retries"}) {
    EXPECT_EQ(plain.Find(key), nullptr) << key;
  }

  // The shared limit's series: four of the first six requests waited, about
  // a second each.
  const std::string metrics = Get(metricsPort, "/metrics");
  EXPECT_GE(Sample(metrics, R"(tovalo_rate_limit_throttled_requests_total{limiter="api"})"), 4)
      << metrics;
  EXPECT_GE(Sample(metrics, R"(tovalo_rate_limit_wait_seconds_total{limiter="api"})"), 2)
      << metrics;

  // One message per paged pipeline, with the records of its three pages.
  int paging = 0;
  for (const ReceivedMessage& m : receiver.Messages()) {
    if (m.type != "a" && m.type != "b") continue;
    ++paging;
    Result<Value> sent = core::ParseJson(m.message);
    ASSERT_TRUE(sent && sent->Find("data") != nullptr) << m.message;
    EXPECT_EQ(sent->Find("data")->entries().size(), 3u) << m.message;
  }
  EXPECT_GE(paging, 2);
}

TEST(RateLimitTest, AWaitLongerThanFiveMinutesFailsTheRunWithItsReason) {
  RecordingServer source(absl::StrCat("{", ThreePages("a"), "}"));
  ASSERT_TRUE(source.started()) << source.error();
  TempDir dir;
  WriteFile(dir.File("p.json"), PipelineFile({{.name = "slow",
                                               .source = source.Url("/a"),
                                               .sendaroUrl = "ws://127.0.0.1:9",
                                               .extra = R"("pagination": {"type": "linkHeader"},
                                       "rateLimit": {"requests": 1, "per": "10m"})"}}));
  ProcessResult ran =
      RunProcess({ShortLimitsTovaloExe(), "once", "slow", "-c", dir.File("p.json"), "--dry-run"});
  EXPECT_NE(ran.exitCode, 0);
  EXPECT_THAT(ran.err, HasSubstr("rate limit 1 per 10m: the next request slot is 10m from now "
                                 "(page 2 after 1 pages); nothing was sent"));
  // The source was asked once: the refused request was never made.
  EXPECT_EQ(source.Requests().size(), 1u);
}

// A reload keeps a shared limit's requests while the limit is unchanged,
// even for a pipeline that changed; a changed limit starts afresh.
TEST(RateLimitTest, AReloadKeepsTheBudgetOfAnUnchangedLimit) {
  RecordingServer source(R"({"/plain.json": {"body": "[{\"id\": 9}]"}})");
  ASSERT_TRUE(source.started()) << source.error();
  Receiver receiver;
  ASSERT_TRUE(receiver.started());
  const auto file = [&](const std::string& query, int requests) {
    return WithTopLevel(
        PipelineFile({{.name = "a",
                       .source = source.Url("/plain.json"),
                       .sendaroUrl = receiver.Url(),
                       .extra = absl::StrCat(R"("queryParams": {"v": ")", query,
                                             R"("}, "rateLimit": "api")"),
                       .cronPattern = "@every 2s"}}),
        absl::StrCat(R"("rateLimits": {"api": {"requests": )", requests, R"(, "per": "1m"}})"));
  };
  const std::string refused = ErrorPrefix("a") + "rate limit \"api\": the next request slot is ";
  auto asked = [&] { return source.Requests().size(); };

  // One request a minute: the first run asks, the next one may not wait
  // until the slot, past its next run.
  Service service(file("1", 1));
  ASSERT_TRUE(service.WaitForPrefix(refused, 1)) << service.Log();
  EXPECT_EQ(service.CountExact(SuccessLine("a")), 1) << service.Log();
  EXPECT_EQ(asked(), 1u);

  // The pipeline changed, its limit did not: still no slot.
  WriteFile(service.pipelinePath(), file("2", 1));
  ::kill(service.process().pid(), SIGHUP);
  ASSERT_TRUE(service.WaitForPrefix("reloaded: 0 added, 0 removed, 1 changed, 0 unchanged", 1))
      << service.Log();
  const int before = service.CountPrefix(refused);
  ASSERT_TRUE(service.WaitForPrefix(refused, before + 2)) << service.Log();
  EXPECT_EQ(service.CountExact(SuccessLine("a")), 1) << service.Log();
  EXPECT_EQ(asked(), 1u);

  // A changed limit is a new budget.
  WriteFile(service.pipelinePath(), file("3", 2));
  ::kill(service.process().pid(), SIGHUP);
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("a"), 2)) << service.Log();
  EXPECT_GE(asked(), 2u);
}

TEST(RateLimitTest, CheckNamesAnUnknownLimitWithTheNearestDeclaredOne) {
  TempDir dir;
  const std::string pipelines = PipelineFile({{.name = "users",
                                               .source = "http://127.0.0.1:9/users",
                                               .sendaroUrl = "ws://127.0.0.1:9",
                                               .extra = R"("rateLimit": "okat")"},
                                              {.name = "groups",
                                               .source = "http://127.0.0.1:9/groups",
                                               .sendaroUrl = "ws://127.0.0.1:9",
                                               .extra = R"("rateLimit": "okta")"}});
  WriteFile(dir.File("bad.json"),
            WithTopLevel(pipelines, R"("rateLimits": {"okta": {"requests": 600, "per": "1m"},
                                                      "nvd": {"requests": 5, "per": "30s"}})"));
  ProcessResult bad = RunProcess({TovaloExe(), "check", "-c", dir.File("bad.json")});
  EXPECT_EQ(bad.exitCode, 1) << bad.out << bad.err;
  EXPECT_THAT(bad.out + bad.err,
              HasSubstr("- pipelines.0.rateLimit: unknown rate limit \"okat\": not declared in "
                        "\"rateLimits\"; the nearest is \"okta\""));

  WriteFile(dir.File("good.json"),
            WithTopLevel(absl::StrReplaceAll(pipelines, {{"\"okat\"", "\"okta\""}}),
                         R"("rateLimits": {"okta": {"requests": 600, "per": "1m", "burst": 9}})"));
  ProcessResult good = RunProcess({TovaloExe(), "check", "-c", dir.File("good.json")});
  EXPECT_EQ(good.exitCode, 0) << good.out << good.err;
  EXPECT_THAT(good.out + good.err, HasSubstr("rateLimits.okta: \"burst\": unknown key"));
}

}  // namespace
}  // namespace tovalo::testing
