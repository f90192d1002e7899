// The built service with its metrics endpoint and JSON log: runs that
// succeed, fail and are skipped, scraped and read back by independent
// parsers (python3-prometheus-client's, and a JSON reader per log line).
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "core/build_info.h"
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

using ::testing::HasSubstr;

// A raw connection to 127.0.0.1:`port`, closed when destroyed.
class RawConnection {
 public:
  // The outcome is stored instead of asserted, because gtest's ASSERT macros cannot be used in a
  // constructor. A test has to check connected() itself before it relies on the connection.
  explicit RawConnection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer lets the kernel hold little of an answer that the test leaves unread,
    // so the peer's writes stall sooner. It is set before connect, since the TCP window is
    // negotiated during the handshake.
    int small = 4096;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake for a listening socket, so this can succeed before the
    // server has accepted the connection or read anything from it.
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  // The object owns the descriptor, so a connection declared in a test stays open towards the
  // service until that scope ends, whether or not it was ever used.
  ~RawConnection() { close(fd_); }
  bool connected() const { return connected_; }
  // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE would end
  // the whole test program. The result is dropped on purpose: a request that did not get through
  // shows as a missing answer in ReadAll.
  void Send(const std::string& bytes) {
    (void)!send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  }
  // Everything until the peer closes (or 20 s pass).
  std::string ReadAll() {
    // SO_RCVTIMEO limits each recv call, so the 20 seconds start again whenever bytes arrive.
    timeval limit{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string out;
    char buffer[4096];
    // recv gives 0 when the peer closes and -1 on a timeout or error. Both end the loop, and what
    // arrived until then is still returned, so a caller sees a partial answer and not an empty
    // one.
    for (ssize_t n; (n = recv(fd_, buffer, sizeof buffer, 0)) > 0;) out.append(buffer, n);
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// A status of 0 means that no HTTP answer was had at all, for instance because nothing listened
// yet.
struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One GET of `path` with curl-free plain sockets: the status and the body.
HttpAnswer Get(int port, const std::string& path) {
  // urlopen raises HTTPError for statuses such as 503, so the script prints those in the same form
  // as a success: the status, a newline, then the body. A refused connection is not caught, which
  // ends Python with a non-zero exit code.
  ProcessResult got = RunProcess({PythonExe(), "-c",
                                  "import sys, urllib.request, urllib.error\n"
                                  "try:\n"
                                  "    r = urllib.request.urlopen(sys.argv[1], timeout=20)\n"
                                  "    sys.stdout.write('%d\\n' % r.status + r.read().decode())\n"
                                  "except urllib.error.HTTPError as e:\n"
                                  "    sys.stdout.write('%d\\n' % e.code + e.read().decode())\n",
                                  absl::StrCat("http://127.0.0.1:", port, path)});
  HttpAnswer answer;
  // Only the first newline separates the two parts, so a body may have many lines. For "200\nok"
  // lineEnd is 3, the status is 200 and the body is "ok".
  const size_t lineEnd = got.out.find('\n');
  // The default answer with status 0 lets callers poll with WaitUntil while the service is still
  // starting, without a failure being recorded.
  if (got.exitCode != 0 || lineEnd == std::string::npos) return answer;
  answer.status = std::stoi(got.out.substr(0, lineEnd));
  answer.body = got.out.substr(lineEnd + 1);
  return answer;
}

// The samples of a scrape as the independent parser read them: by sample
// name and the labels written "k=v,k=v" in the order given.
using Samples = std::map<std::string, double>;

// Key("m", {"outcome=success", "pipeline=good"}) gives "m{outcome=success,pipeline=good}". The
// labels are not sorted here, and the lookup is by plain string, so a caller must name them in the
// order in which Parse found them.
std::string Key(const std::string& name, const std::vector<std::string>& labels = {}) {
  return labels.empty() ? name : name + "{" + absl::StrJoin(labels, ",") + "}";
}

// Feeds the exposition to the parser script on standard input and flattens its JSON into one map.
// Entries are only added to `types`, so a caller that reuses the map must clear it to be rid of
// older families. The checks are EXPECTs because ASSERT needs a function that returns void.
Samples Parse(const std::string& exposition, std::map<std::string, std::string>& types) {
  ProcessResult parsed =
      RunProcess({"/usr/bin/python3", SourceDir() + "/tests/servers/parse_metrics.py"},
                 RunOptions{.stdinText = exposition});
  EXPECT_EQ(parsed.exitCode, 0) << parsed.err << "\n" << exposition;
  Samples samples;
  Result<Value> document = core::ParseJson(parsed.out);
  EXPECT_THAT(document, IsOk()) << parsed.out;
  if (!document) return samples;
  for (const Value& family : document->Find("families")->items()) {
    // Types are kept under the family's name, which for a counter lacks the "_total" that its
    // sample carries: "tovalo_pipeline_runs" here, "tovalo_pipeline_runs_total" as a key of the
    // samples.
    types[std::string(family.Find("name")->asText())] = std::string(family.Find("type")->asText());
    for (const Value& sample : family.Find("samples")->items()) {
      std::vector<std::string> labels;
      for (const auto& label : sample.Find("labels")->entries()) {
        labels.push_back(std::string(label.key()) + "=" + std::string(label.value().asText()));
      }
      samples[Key(std::string(sample.Find("name")->asText()), labels)] =
          sample.Find("value")->asNumber();
    }
  }
  return samples;
}

// Counts over the requests recorded so far, matching `path` anywhere in the request line. Two
// calls can therefore be compared to see whether a new request has come in.
int RequestsTo(const RecordingServer& source, const std::string& path) {
  int n = 0;
  for (const RecordedRequest& r : source.Requests()) n += absl::StrContains(r.line, path) ? 1 : 0;
  return n;
}

// The log's lines, each parsed as one JSON object.
std::vector<Value> JsonLines(const std::string& log) {
  std::vector<Value> lines;
  for (absl::string_view line : absl::StrSplit(log, '\n', absl::SkipEmpty())) {
    Result<Value> parsed = core::ParseJson(std::string(line));
    EXPECT_TRUE(parsed && parsed->isMap()) << "not a JSON object: " << line;
    // Only maps are kept, so Text and Number can look keys up in each line returned. A line that
    // is anything else has already failed the expectation above.
    if (parsed && parsed->isMap()) lines.push_back(*std::move(parsed));
  }
  return lines;
}

std::string Text(const Value& line, const std::string& key) {
  const Value* v = line.Find(key);
  return v != nullptr && v->isText() ? std::string(v->asText()) : "<none>";
}

// The figures read this way are not negative, so -1 marks a missing or non-numeric value, and a
// check for at least 0 also proves that the key is there.
double Number(const Value& line, const std::string& key) {
  const Value* v = line.Find(key);
  return v != nullptr && v->isNumber() ? v->asNumber() : -1;
}

// Run lines of `pipeline` with `outcome` in the log.
int Runs(const std::vector<Value>& lines, const std::string& pipeline, const std::string& outcome) {
  int n = 0;
  for (const Value& line : lines) {
    n += Text(line, "pipeline") == pipeline && Text(line, "outcome") == outcome ? 1 : 0;
  }
  return n;
}

// The test lets the three pipelines run until the log shows each expected outcome, takes one
// scrape between two readings of the log, and then compares scrape, log and received messages. It
// ends with a stop while a run is in progress, using the same service throughout.
TEST(MetricsTest, ScrapedCountsMatchTheRunsAndTheJsonLog) {
  // "good" sends 3 records of which 2 share a key; "bad" meets a 500 with a
  // password in its URL; "slow" allows one run at a time and takes longer
  // than its interval, so runs are skipped.
  RecordingServer source(
      R"({"/ok.json": {"body": "[{\"id\": 1}, {\"id\": 1, \"v\": 2}, {\"id\": 2}]"},
          "/fail.json": {"status": 500, "body": "down"},
          "/slow.json": {"body": "[{\"id\": 3}]", "delay": 1.5}})");
  ASSERT_TRUE(source.started()) << source.error();
  Receiver receiver;
  ASSERT_TRUE(receiver.started());
  const std::string quoted = R"(q \"x\" \\ y)";  // as JSON writes it: q "x" \ y
  // The decoded form of the name. The pipeline file needs the escaped form, but the log and the
  // scrape are compared after their parsers have undone the escaping, so every lookup below uses
  // this one.
  const std::string quotedName = "q \"x\" \\ y";
  const std::string failUrl =
      absl::StrReplaceAll(source.Url("/fail.json"), {{"http://", "http://ops:pw-metrics-77@"}});
  const int port = FreeTcpPort();
  Service service(
      PipelineFile(
          {{.name = "good", .source = source.Url("/ok.json"), .sendaroUrl = receiver.Url()},
           {.name = quoted, .source = failUrl, .sendaroUrl = receiver.Url()},
           {.name = "slow",
            .source = source.Url("/slow.json"),
            .sendaroUrl = receiver.Url(),
            .extra = R"("maxConcurrentRuns": 1)"}}),
      "", {"--metrics-address", absl::StrCat("127.0.0.1:", port), "--log-format", "json"});

  // The first polls may find nobody listening; Get then answers with status 0 and the wait goes
  // on.
  ASSERT_TRUE(WaitUntil([&] { return Get(port, "/healthz").status == 200; }))
      << service.process().Stderr() << service.Log();
  EXPECT_EQ(Get(port, "/healthz").body, "ok");

  // Scrapers that stall: one never sends, one never reads its answer.
  RawConnection silent(port);
  // Neither connection is read or closed before the test ends, so all later scrapes, and the stop
  // at the end, have to work with both still hanging.
  RawConnection neverReads(port);
  ASSERT_TRUE(silent.connected() && neverReads.connected());
  neverReads.Send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");

  // Runs go on meanwhile, of every kind.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The log is parsed once per poll, so the four counts come from the same reading of it.
        const std::vector<Value> lines = JsonLines(service.Log());
        return Runs(lines, "good", "success") >= 3 && Runs(lines, quotedName, "failure") >= 3 &&
               Runs(lines, "slow", "skipped") >= 2 && Runs(lines, "slow", "success") >= 1;
      },
      std::chrono::seconds(40)))
      << service.Log();

  // Counts read between two readings of the log lie between the two.
  const std::vector<Value> before = JsonLines(service.Log());
  // The scrape must stay between the two log readings. If the first reading shows 3 successes, one
  // more run ends before the scrape and another after it, the scrape says 4 and the second reading
  // 5. Moving the scrape to either side would break one of the two bounds.
  const HttpAnswer scrape = Get(port, "/metrics");
  const std::vector<Value> after = JsonLines(service.Log());
  ASSERT_EQ(scrape.status, 200);
  std::map<std::string, std::string> types;
  const Samples samples = Parse(scrape.body, types);

  // An absent series gives -1, so it differs from one that is exported with the value 0. The
  // checks for 0 below therefore also require that the series exists.
  const auto sample = [&samples](const std::string& key) {
    auto it = samples.find(key);
    return it == samples.end() ? -1.0 : it->second;
  };
  struct Count {
    std::string pipeline;
    std::string outcome;
  };
  for (const Count& c :
       {Count{"good", "success"}, Count{"good", "failure"}, Count{quotedName, "failure"},
        Count{quotedName, "success"}, Count{"slow", "skipped"}, Count{"slow", "success"}}) {
    // A skipped run says why; here its pipeline's own runs were in progress.
    std::vector<std::string> labels = {"outcome=" + c.outcome, "pipeline=" + c.pipeline};
    // "reason" goes last because Key compares the labels in order: outcome, pipeline, reason.
    if (c.outcome == "skipped") labels.push_back("reason=overlap");
    const double got = sample(Key("tovalo_pipeline_runs_total", labels));
    EXPECT_GE(got, Runs(before, c.pipeline, c.outcome)) << c.pipeline << " " << c.outcome;
    EXPECT_LE(got, Runs(after, c.pipeline, c.outcome)) << c.pipeline << " " << c.outcome;
  }
  EXPECT_EQ(types["tovalo_pipeline_runs"], "counter");
  EXPECT_EQ(types["tovalo_pipeline_run_duration_seconds"], "histogram");
  EXPECT_EQ(types["tovalo_pipeline_run_wait_seconds"], "histogram");
  EXPECT_EQ(types["tovalo_runs_waiting"], "gauge");
  // Nothing waits for a slot with three pipelines and the default bound.
  EXPECT_EQ(sample("tovalo_runs_waiting"), 0);
  EXPECT_EQ(sample(Key("tovalo_pipeline_runs_total",
                       {"outcome=skipped", "pipeline=slow", "reason=no_slot"})),
            0);
  EXPECT_EQ(sample(Key("tovalo_build_info", {"version=" + std::string(core::kVersion)})), 1);

  // Within one scrape the figures agree with each other.
  const double goodRuns =
      sample(Key("tovalo_pipeline_runs_total", {"outcome=success", "pipeline=good"}));
  const std::vector<ReceivedMessage> messages = receiver.Messages();
  ASSERT_FALSE(messages.empty());
  // This takes the first message received to be one of "good": "slow" gets its answer late and
  // "bad" has no records to send. The body of the source does not change, so one size serves for
  // every run of "good".
  const size_t messageBytes = messages.front().message.size();
  // Each run reads the ids 1, 1 and 2, keeps two records and replaces one. After 3 successful runs
  // the scrape must show 6 records and 3 replaced.
  EXPECT_EQ(sample(Key("tovalo_pipeline_records_total", {"pipeline=good"})), 2 * goodRuns);
  EXPECT_EQ(sample(Key("tovalo_pipeline_records_replaced_total", {"pipeline=good"})), goodRuns);
  EXPECT_EQ(sample(Key("tovalo_pipeline_message_bytes_total", {"pipeline=good"})),
            goodRuns * static_cast<double>(messageBytes));
  EXPECT_EQ(sample(Key("tovalo_pipeline_records_total", {"pipeline=" + quotedName})), 0);
  EXPECT_EQ(sample(Key("tovalo_pipeline_source_status", {"pipeline=good"})), 200);
  EXPECT_EQ(sample(Key("tovalo_pipeline_source_status", {"pipeline=" + quotedName})), 500);
  // The bound is a Unix time in seconds, so a 0 or a time counted from the start of the process
  // falls below it.
  EXPECT_GT(sample(Key("tovalo_pipeline_last_success_timestamp_seconds", {"pipeline=good"})),
            1.7e9);
  // A pipeline that has not succeeded yet exports no such series at all, since a value of 0 would
  // read as a success in 1970.
  EXPECT_FALSE(samples.contains(
      Key("tovalo_pipeline_last_success_timestamp_seconds", {"pipeline=" + quotedName})));
  // Whether a run is in flight at this instant is chance, so only the presence of the series is
  // checked: an absent one gives -1.
  EXPECT_EQ(sample(Key("tovalo_pipeline_runs_in_flight", {"pipeline=good"})) >= 0, true);
  for (const std::string& p : {std::string("good"), quotedName}) {
    // The histograms count runs that were carried out, so success plus failure must equal their
    // count. Skipped runs are in neither histogram's sum here, and "slow", which has some, is left
    // out of the loop.
    const double count =
        sample(Key("tovalo_pipeline_run_duration_seconds_count", {"pipeline=" + p}));
    EXPECT_EQ(count,
              sample(Key("tovalo_pipeline_runs_total", {"outcome=success", "pipeline=" + p})) +
                  sample(Key("tovalo_pipeline_runs_total", {"outcome=failure", "pipeline=" + p})))
        << p;
    // The +Inf bucket of a Prometheus histogram is cumulative over all observations, so it has to
    // equal the count.
    EXPECT_EQ(count, sample(Key("tovalo_pipeline_run_duration_seconds_bucket",
                                {"le=+Inf", "pipeline=" + p})))
        << p;
    EXPECT_EQ(count, sample(Key("tovalo_pipeline_run_wait_seconds_count", {"pipeline=" + p}))) << p;
  }
  EXPECT_GT(sample("process_resident_memory_bytes"), 0);
  EXPECT_GT(sample("process_open_fds"), 2);
  EXPECT_GE(sample("process_threads"), 2);
  EXPECT_GE(sample("process_cpu_seconds_total"), 0);
  EXPECT_GT(sample("process_start_time_seconds"), 1.7e9);

  // Every log line is one object; the run lines carry their figures.
  const std::vector<Value> lines = after;
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(Text(lines.front(), "msg"), "Started Tovalo...Just sit and relax");
  for (const Value& line : lines) {
    const std::string time = Text(line, "time");
    // The form is YYYY-MM-DDThh:mm:ss.mmmZ: ten characters of date put the T at index 10, the
    // point is at 19, and three digits and the Z make 24. The size is tested first so that the
    // indexes are valid.
    EXPECT_TRUE(time.size() == 24 && time[10] == 'T' && time[19] == '.' && time.ends_with("Z"))
        << time;
    const std::string pipeline = Text(line, "pipeline");
    // A line without a pipeline is about the service itself and has no run figures, so the checks
    // below do not apply to it.
    if (pipeline == "<none>") {
      EXPECT_EQ(Text(line, "level"), "info") << Text(line, "msg");
      continue;
    }
    const std::string outcome = Text(line, "outcome");
    const std::string error = Text(line, "error");
    EXPECT_GE(Number(line, "duration_ms"), 0);
    EXPECT_GE(Number(line, "wait_ms"), 0);
    if (pipeline == "good" && outcome == "success") {
      EXPECT_EQ(Text(line, "msg"), "Successfully ran the pipeline for 'good'");
      EXPECT_EQ(Text(line, "level"), "info");
      EXPECT_EQ(Number(line, "status"), 200);
      EXPECT_EQ(Number(line, "records"), 2);
      EXPECT_EQ(Number(line, "replaced"), 1);
      EXPECT_EQ(Number(line, "bytes"), static_cast<double>(messageBytes));
      EXPECT_EQ(error, "");
    } else if (pipeline == quotedName) {
      EXPECT_EQ(outcome, "failure");
      EXPECT_EQ(Text(line, "level"), "error");
      EXPECT_EQ(Number(line, "status"), 500);
      EXPECT_EQ(Number(line, "records"), 0);
      EXPECT_EQ(Number(line, "bytes"), 0);
      EXPECT_THAT(error, HasSubstr("500"));
      // The error quotes the source's URL, in which xxxxx has to appear where the password was.
      EXPECT_THAT(error, HasSubstr("xxxxx"));
      EXPECT_EQ(Text(line, "msg"), "error: " + quotedName + ": " + error);
    } else if (pipeline == "slow" && outcome == "skipped") {
      EXPECT_EQ(error, "run skipped: 1 runs still in progress");
      EXPECT_EQ(Text(line, "msg"), "error: slow: run skipped: 1 runs still in progress");
      // A skipped run did not ask the source, so there is no HTTP status to report.
      EXPECT_EQ(Number(line, "status"), 0);
    } else {
      // The one remaining kind of line. Joining both values makes a failure show which unexpected
      // pipeline and outcome turned up, such as "good failure".
      EXPECT_EQ(pipeline + " " + outcome, "slow success");
      EXPECT_EQ(Number(line, "records"), 1);
    }
  }
  EXPECT_FALSE(absl::StrContains(service.Log(), "pw-metrics-77")) << "the password stays hidden";

  // A graceful stop with a slow run in flight: /healthz turns 503 while the
  // run ends. The asking connection is open before the stop, so that the
  // question is sure to come while the run is still in flight.
  RawConnection asking(port);
  ASSERT_TRUE(asking.connected());
  // A request beyond this count belongs to a run that has just begun. The source delays its
  // answer, which leaves time to send the signal and ask for the health before that run ends.
  const int slowRequests = RequestsTo(source, "/slow.json");
  ASSERT_TRUE(WaitUntil([&] { return RequestsTo(source, "/slow.json") > slowRequests; }));
  kill(service.process().pid(), SIGTERM);
  // The question must wait for this line; sent earlier, it could still be answered with 200.
  ASSERT_TRUE(WaitUntil([&] { return absl::StrContains(service.Log(), "Stopping Tovalo..."); }));
  asking.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  const std::string health = asking.ReadAll();
  EXPECT_THAT(health, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_TRUE(health.ends_with("\r\n\r\nstopping")) << health;
  // The two stalled scrapers are still connected at this point, so they must not keep the process
  // from ending.
  EXPECT_TRUE(WaitUntil([&] { return !service.process().Running(); }, std::chrono::seconds(30)));
  EXPECT_THAT(service.Log(), HasSubstr(R"("msg":"Tovalo stopped")"));
}

// A reload that removes a pipeline takes its series away (an alert on them
// would fire for ever); a pipeline kept keeps counting.
TEST(MetricsTest, AReloadDropsTheSeriesOfRemovedPipelines) {
  RecordingServer source(R"({"/ok.json": {"body": "[{\"id\": 1}]"}})");
  ASSERT_TRUE(source.started()) << source.error();
  Receiver receiver;
  ASSERT_TRUE(receiver.started());
  const std::string url = source.Url("/ok.json");
  const int port = FreeTcpPort();
  Service service(PipelineFile({{.name = "kept", .source = url, .sendaroUrl = receiver.Url()},
                                {.name = "gone", .source = url, .sendaroUrl = receiver.Url()}}),
                  "", {"--metrics-address", absl::StrCat("127.0.0.1:", port)});
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("gone"), 1)) << service.Log();
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("kept"), 1)) << service.Log();
  // The same key is read before and after the reload, to show that the count was not started
  // afresh.
  const std::string keptSuccesses =
      Key("tovalo_pipeline_runs_total", {"outcome=success", "pipeline=kept"});
  std::map<std::string, std::string> types;
  Samples before = Parse(Get(port, "/metrics").body, types);
  ASSERT_GE(before[keptSuccesses], 1) << absl::StrJoin(before, "\n", absl::PairFormatter("="));

  // The new file has to be complete on disk before SIGHUP makes the service read it again. "kept"
  // is written with the same settings as before, which is why the reload reports it as unchanged.
  WriteFile(service.pipelinePath(),
            PipelineFile({{.name = "kept", .source = url, .sendaroUrl = receiver.Url()}}));
  ::kill(service.process().pid(), SIGHUP);
  ASSERT_TRUE(service.WaitForPrefix("reloaded: 0 added, 1 removed, 0 changed, 1 unchanged", 1))
      << service.Log();
  // A run of "gone" in flight at the reload keeps its series until it ends.
  Samples after;
  ASSERT_TRUE(WaitUntil(
      [&] {
        // `after` is captured by reference, so the checks below the wait use the last scrape that
        // was polled. Matching "pipeline=gone" in the whole key covers the series of every metric.
        after = Parse(Get(port, "/metrics").body, types);
        return std::none_of(after.begin(), after.end(), [](const auto& sample) {
          return absl::StrContains(sample.first, "pipeline=gone");
        });
      },
      std::chrono::seconds(20)))
      << absl::StrJoin(after, "\n", absl::PairFormatter("="));
  EXPECT_GE(after[keptSuccesses], before[keptSuccesses]);
  EXPECT_TRUE(after.contains(Key("tovalo_pipeline_runs_in_flight", {"pipeline=kept"})));
}

TEST(MetricsTest, TheSpoolIsScrapedPerPipeline) {
  // Nobody listens at the queue: every message goes to the spool.
  RecordingServer source(R"({"/ok.json": {"body": "[{\"id\": 1}]"}})");
  ASSERT_TRUE(source.started()) << source.error();
  // The port was free when asked for and nothing is started on it, so connections to the queue are
  // refused.
  const std::string nobody = absl::StrCat("ws://127.0.0.1:", FreeTcpPort());
  TempDir dir;
  const int port = FreeTcpPort();
  Service service(
      PipelineFile({{.name = "kept", .source = source.Url("/ok.json"), .sendaroUrl = nobody}}), "",
      {"--spool", dir.File("spool"), "--metrics-address", absl::StrCat("127.0.0.1:", port)});

  Samples samples;
  std::map<std::string, std::string> types;
  const std::string messages = Key("tovalo_spool_messages", {"pipeline=kept"});
  ASSERT_TRUE(WaitUntil(
      [&] {
        const HttpAnswer scrape = Get(port, "/metrics");
        // Parse records a test failure when its input cannot be read, even inside a poll, so it is
        // called only once the endpoint has answered.
        if (scrape.status != 200) return false;
        types.clear();
        samples = Parse(scrape.body, types);
        // contains comes first because operator[] would insert a 0 for a missing key. Waiting for
        // two messages shows that they pile up over several runs.
        return samples.contains(messages) && samples[messages] >= 2;
      },
      std::chrono::seconds(40)))
      << service.Log();
  EXPECT_EQ(types["tovalo_spool_messages"], "gauge");
  EXPECT_EQ(types["tovalo_spool_bytes"], "gauge");
  EXPECT_EQ(types["tovalo_spool_dropped_messages"], "counter");
  EXPECT_GT(samples[Key("tovalo_spool_bytes", {"pipeline=kept"})], 0);
  EXPECT_EQ(samples[Key("tovalo_spool_dropped_messages_total", {"pipeline=kept"})], 0);
}

TEST(MetricsTest, AnAddressThatCannotBeHadEndsTheStart) {
  const int port = FreeTcpPort();
  // Something else holds the port.
  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);

  TempDir dir;
  // The pipeline file itself is valid, so that the refusals below come from the command line's
  // values and not from the file.
  WriteFile(
      dir.File("p.json"),
      PipelineFile(
          {{.name = "a", .source = "http://127.0.0.1:1/x", .sendaroUrl = "ws://127.0.0.1:1"}}));
  struct Case {
    std::string name;
    std::string address;
    std::string wantErr;
  };
  const Case cases[] = {
      {"in use", absl::StrCat("127.0.0.1:", port),
       absl::StrCat("error starting the metrics endpoint: cannot listen on 127.0.0.1:", port,
                    ": Address already in use")},
      {"not an address of this machine", "192.0.2.1:9464",
       "error starting the metrics endpoint: cannot listen on 192.0.2.1:9464: "},
      {"a host name", "localhost:9464",
       "invalid value \"localhost:9464\" for --metrics-address: want HOST:PORT"},
  };
  for (const Case& c : cases) {
    // A start that wrongly succeeded would keep running, so the time limit keeps the test from
    // hanging.
    ProcessResult run = RunProcess({TovaloExe(), "run", "-d", "-c", dir.File("p.json"), "-l",
                                    dir.File("log"), "--metrics-address", c.address},
                                   RunOptions{.timeout = std::chrono::seconds(30)});
    EXPECT_EQ(run.exitCode, 1) << c.name << "\n" << run.err;
    EXPECT_THAT(run.err, HasSubstr(c.wantErr)) << c.name;
  }
  ProcessResult badFormat = RunProcess({TovaloExe(), "run", "-d", "-c", dir.File("p.json"), "-l",
                                        dir.File("log"), "--log-format", "xml"});
  EXPECT_EQ(badFormat.exitCode, 1);
  EXPECT_THAT(badFormat.out + badFormat.err,
              HasSubstr("invalid value \"xml\" for --log-format: want text or json"));
  // The port has to stay taken until every case has run, since the first one depends on it.
  close(holder);
}

}  // namespace
}  // namespace tovalo::testing
