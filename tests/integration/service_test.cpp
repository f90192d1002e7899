// The running service end to end: the built binary as a daemon, real sources
// and a real receiver on 127.0.0.1, and what ends up in the log.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "core/json_writer.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"

namespace tovalo::testing {
namespace {

std::string Fixture(const std::string& name) { return ReadFixture("service/" + name); }

// A recording-server script answering each path with the given body.
std::string Script(const std::vector<std::pair<std::string, std::string>>& bodies) {
  // The pair `/a.json` and `[{"id": 1}]` gives `{"/a.json": {"body": "[{\"id\": 1}]"}}`. The body
  // is carried as a JSON string whatever its format, so XML and CSV texts with quotes and line
  // breaks survive. An output longer than the opening brace already has an entry, hence the comma;
  // an empty list gives `{}`.
  std::string out = "{";
  for (const auto& [path, body] : bodies) {
    if (out.size() > 1) out += ",";
    core::AppendJsonString(out, path);
    out += ": {\"body\": ";
    core::AppendJsonString(out, body);
    out += "}";
  }
  return out + "}";
}

// A pipeline's name is the type of its messages. The order of `Messages()` is kept, and an empty
// result means that none has arrived yet, which the wait loop of the first test relies on.
std::vector<ReceivedMessage> MessagesOfType(const Receiver& receiver, const std::string& type) {
  std::vector<ReceivedMessage> out;
  for (ReceivedMessage& m : receiver.Messages()) {
    if (m.type == type) out.push_back(std::move(m));
  }
  return out;
}

TEST(ServiceTest, JsonXmlAndCsvPipelinesDeliverExactMessages) {
  RecordingServer source(Script({{"/orders.json", Fixture("orders.json")},
                                 {"/stations.xml", Fixture("stations.xml")},
                                 {"/readings.csv", Fixture("readings.csv")}}));
  Receiver receiver;
  ASSERT_TRUE(source.started()) << source.error();
  ASSERT_TRUE(receiver.started());

  // The `x=1` in the queue's URL is there to be dropped: the expected query holds the
  // `sendaroAuthData` alone, sorted by key and escaped, as `n=2&token=t%26k%3D1&user=demo`. The
  // source's `queryParams` come out sorted too, `limit` before `status`.
  PipelineSpec orders{.name = "orders feed",
                      .source = source.Url("/orders.json"),
                      .sendaroUrl = receiver.Url() + "/ignored?x=1",
                      .primaryFields = R"(["region", "id"])",
                      .isMultiple = "true",
                      .extra = R"("groupBy": "region", "separator": "-",)"
                               R"( "dataPath": ["data"], "recordTag": "orders",)"
                               R"( "queryParams": {"status": "open", "limit": "2"},)"
                               R"( "sendaroAuthData": {"user": "demo", "token": "t&k=1", "n": 2})"};
  PipelineSpec stations{.name = "stations",
                        .source = source.Url("/stations.xml"),
                        .sourceType = "XML",
                        .sendaroUrl = receiver.Url(),
                        .primaryFields = R"(["-id"])",
                        .extra = R"("dataPath": ["report", "stations"], "recordTag": "station")"};
  PipelineSpec readings{.name = "readings",
                        .source = source.Url("/readings.csv"),
                        .sourceType = "CSV",
                        .sendaroUrl = receiver.Url(),
                        .primaryFields = R"(["sensor", "time"])",
                        .extra = R"("separator": "@")"};
  Service service(PipelineFile({orders, stations, readings}));

  struct Case {
    std::string type;
    std::string wantQuery;
    std::string wantMessageFile;
    std::string wantRequestLine;
  };
  const Case cases[] = {
      {"orders feed", "n=2&token=t%26k%3D1&user=demo", "orders.message.json",
       "GET /orders.json?limit=2&status=open HTTP/1.1"},
      {"stations", "", "stations.message.json", "GET /stations.xml HTTP/1.1"},
      {"readings", "", "readings.message.json", "GET /readings.csv HTTP/1.1"},
  };
  // At least one message of each type has to be in before the checks, which read the first element
  // of each list. Runs repeat, so more may follow; the first is the one compared.
  ASSERT_TRUE(WaitUntil([&] {
    for (const Case& c : cases) {
      if (MessagesOfType(receiver, c.type).empty()) return false;
    }
    return true;
  })) << service.Log();
  for (const Case& c : cases) {
    std::vector<ReceivedMessage> got = MessagesOfType(receiver, c.type);
    EXPECT_EQ(got[0].query, c.wantQuery) << c.type;
    // The fixtures name the source's port as {port}.
    EXPECT_EQ(got[0].message, absl::StrReplaceAll(Fixture(c.wantMessageFile),
                                                  {{"{port}", std::to_string(source.port())}}))
        << c.type;
    // The success line is written after the message has gone out, so the message's arrival does
    // not mean that the line is in the log yet.
    EXPECT_TRUE(service.WaitForPrefix(SuccessLine(c.type), 1)) << c.type << "\n" << service.Log();
  }
  // The three pipelines fetch on their own and may repeat, so the request lines are searched for
  // rather than compared by position.
  std::vector<std::string> lines;
  for (const RecordedRequest& r : source.Requests()) lines.push_back(r.line);
  for (const Case& c : cases) {
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.wantRequestLine), lines.end())
        << c.type << "\n"
        << absl::StrJoin(lines, "\n");
  }
  EXPECT_EQ(service.CountPrefix("error"), 0) << service.Log();
  // The auth data is a secret: it never reaches the log.
  EXPECT_FALSE(absl::StrContains(service.Log(), "t&k=1")) << service.Log();
}

TEST(ServiceTest, RefusedSourceIsOneErrorLinePerRunAndTheServiceGoesOn) {
  // The port is free and the test starts nothing on it, so a connection is refused at once instead
  // of running into a timeout.
  const int nobody = FreeTcpPort();
  Receiver receiver;
  ASSERT_TRUE(receiver.started());
  const std::string url = absl::StrCat("http://127.0.0.1:", nobody, "/data.json");
  Service service(PipelineFile({{.name = "down", .source = url, .sendaroUrl = receiver.Url()}}));

  // The next run happens after a failed one.
  ASSERT_TRUE(service.WaitForPrefix(ErrorPrefix("down"), 2)) << service.Log();
  EXPECT_TRUE(service.process().Running());
  // Apart from the start line, each line has to be this pipeline's error with the full URL, so a
  // failure that spread over a second line or an unrelated warning would fail here.
  for (const LogLine& line : service.Lines()) {
    if (line.text == "Started Tovalo...Just sit and relax") continue;
    EXPECT_TRUE(absl::StartsWith(line.text, ErrorPrefix("down") + "Get \"" + url + "\": "))
        << line.text;
    EXPECT_TRUE(absl::StrContains(line.text, "refused")) << line.text;
  }
  // A failed extract makes no queue connection.
  EXPECT_TRUE(receiver.Messages().empty());
}

TEST(ServiceTest, PipelinesDueTogetherBothRunWithOneLineEach) {
  RecordingServer source(Script({{"/a.json", R"([{"id": 1}])"}}));
  Receiver receiver;
  ASSERT_TRUE(source.started()) << source.error();
  ASSERT_TRUE(receiver.started());
  // Registered together with the same interval: due at the same instants.
  Service service(PipelineFile({{
                                    .name = "first",
                                    .source = source.Url("/a.json"),
                                    .sendaroUrl = receiver.Url(),
                                },
                                {
                                    .name = "second",
                                    .source = source.Url("/a.json"),
                                    .sendaroUrl = receiver.Url(),
                                }}));
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("first"), 3)) << service.Log();
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("second"), 3)) << service.Log();
  // Signal 9 ends the process with no chance to finish, which freezes both counts; while it ran,
  // new messages and lines could come in between the two readings.
  service.process().Stop(9);

  // One line per run: as many success lines as messages that arrived (a
  // message can arrive just before the process was ended, its line not yet
  // written).
  for (const std::string name : {"first", "second"}) {
    // With 3 lines, 3 or 4 messages pass. Five messages would mean runs without a line, and 2
    // would mean a success line for a run that delivered nothing.
    const int lines = service.CountExact(SuccessLine(name));
    const int messages = static_cast<int>(MessagesOfType(receiver, name).size());
    EXPECT_TRUE(messages == lines || messages == lines + 1)
        << name << ": " << lines << " lines, " << messages << " messages\n"
        << service.Log();
  }
  EXPECT_EQ(service.CountPrefix("error"), 0) << service.Log();
}

TEST(ServiceTest, ReceiverAnsweringTheHandshakeWith200FailsTheRun) {
  RecordingServer source(Script({{"/a.json", R"([{"id": 1}])"}}));
  // In this mode the receiver answers the upgrade request with status 200, where a WebSocket
  // handshake needs 101 Switching Protocols.
  Receiver receiver("answer-200");
  ASSERT_TRUE(source.started()) << source.error();
  ASSERT_TRUE(receiver.started());
  Service service(
      PipelineFile({{.name = "p", .source = source.Url("/a.json"), .sendaroUrl = receiver.Url()}}));
  ASSERT_TRUE(service.WaitForPrefix(ErrorPrefix("p"), 2)) << service.Log();
  EXPECT_TRUE(service.process().Running());
  // One count takes whole lines and the other any ending, so equal counts mean that each error
  // line of `p` is this text and nothing more.
  EXPECT_EQ(service.CountExact(ErrorPrefix("p") + "dial: websocket: bad handshake"),
            service.CountPrefix(ErrorPrefix("p")))
      << service.Log();
}

TEST(ServiceTest, LogFileIsAppendedToAndNeverTruncated) {
  RecordingServer source(Script({{"/a.json", R"([{"id": 1}])"}}));
  Receiver receiver;
  ASSERT_TRUE(source.started()) << source.error();
  ASSERT_TRUE(receiver.started());
  TempDir dir;
  const std::string log = dir.File("service.log");
  WriteFile(log, "2000/01/01 00:00:00 a line from before\n");
  const std::string file =
      PipelineFile({{.name = "p", .source = source.Url("/a.json"), .sendaroUrl = receiver.Url()}});
  // The counts run over the whole file, so the second round needs two start lines: one from the
  // first service and its own. A truncated log would hold just one and the wait would fail. The
  // service goes out of scope at the end of a round, before the next one is made.
  for (int start = 1; start <= 2; ++start) {
    Service service(file, log);
    ASSERT_TRUE(service.WaitForPrefix("Started Tovalo...Just sit and relax", start))
        << service.Log();
    ASSERT_TRUE(service.WaitForPrefix(SuccessLine("p"), start)) << service.Log();
    EXPECT_TRUE(absl::StartsWith(service.Log(), "2000/01/01 00:00:00 a line from before\n"))
        << service.Log();
  }
}

TEST(ServiceTest, StartUpFailuresAreOneFatalLine) {
  RecordingServer source(Script({{"/a.json", R"([{"id": 1}])"}}));
  ASSERT_TRUE(source.started()) << source.error();
  const std::string url = source.Url("/a.json");
  const std::string ws = "ws://127.0.0.1:1";
  // A stamp is 20 characters with its trailing space, as in `2000/01/01 00:00:00 `. That is the
  // length cut off the log's line below to compare it with standard error.
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  // `wantErrRegex` is read only for a case with no `wantLogRegex`; in the others standard error is
  // compared with the log itself.
  struct Case {
    std::string name;
    std::string file;
    bool logInMissingDir = false;
    std::string wantLogRegex;  // the whole log file; empty: no log file at all
    std::string wantErrRegex;  // the whole of standard error
  };
  // The patterns have to match the whole text, and `.` does not match a line break in RE2, so an
  // extra line fails a case. Only the schema violation may span lines: a heading, then one or more
  // lines that begin with `- `. In the time zone case the bad pipeline stands between two good
  // ones, so a good first one must not let the start go ahead.
  const Case cases[] = {
      {"log file in a missing directory",
       PipelineFile({{.name = "p", .source = url, .sendaroUrl = ws}}), true, "",
       stamp + "error setting up log file.*[Nn]o such file or directory.*\n"},
      {"schema violation", R"({"pipelines": [{"name": "p", "source": "ftp://x"}]})", false,
       stamp + R"(error loading pipeline configuration)" +
           RE2::QuoteMeta("The config is not valid. see errors :\n") + R"((- .*\n)+)",
       ""},
      {"second of three time zones missing",
       PipelineFile({{.name = "one", .source = url, .sendaroUrl = ws},
                     {.name = "two",
                      .source = url,
                      .sendaroUrl = ws,
                      .timezone = "Canada/East-Saskatchewan"},
                     {.name = "three", .source = url, .sendaroUrl = ws}}),
       false, stamp + "error loading timezone for pipeline two.+\n", ""},
      {"refused cron pattern",
       PipelineFile(
           {{.name = "one", .source = url, .sendaroUrl = ws},
            {.name = "bad", .source = url, .sendaroUrl = ws, .cronPattern = "99 * * * * * *"}}),
       false, stamp + "error scheduling pipeline bad: .+\n", ""},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh directory: the log is appended to, so a shared one would carry the
    // lines of the case before.
    TempDir dir;
    WriteFile(dir.File("pipelines.json"), c.file);
    const std::string log = c.logInMissingDir ? dir.File("missing/x.log") : dir.File("x.log");
    RunOptions options;
    options.workingDir = dir.path();
    options.timeout = std::chrono::seconds(30);
    ProcessResult r = RunProcess(
        {TovaloExe(), "run", "-d", "-c", dir.File("pipelines.json"), "-l", log}, options);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    if (!c.wantLogRegex.empty()) {
      // On an empty log `substr(20)` would throw; the `min` below makes it an empty string
      // instead, and the case fails by its expectations.
      const std::string logText = ReadFile(log);
      EXPECT_TRUE(RE2::FullMatch(logText, c.wantLogRegex)) << c.name << "\n" << logText;
      // A supervisor's journal shows the same reason: the log's line, without
      // its time stamp, on standard error.
      EXPECT_EQ(r.err, logText.substr(std::min<size_t>(logText.size(), 20))) << c.name;
    } else {
      // With no log file to write to, the line on standard error keeps its time stamp, unlike the
      // copy compared above.
      EXPECT_TRUE(RE2::FullMatch(r.err, c.wantErrRegex)) << c.name << "\n" << r.err;
    }
  }
  // No pipeline ran, not even the one registered before the failing one.
  EXPECT_TRUE(source.Requests().empty());
}

// The decode memory ceiling is the whole service's: a body whose bound alone
// passes it fails its run with a line naming the option, and a ceiling with
// room lets the same run through.
TEST(ServiceTest, TheDecodeMemoryCeilingFailsARunWhoseBodyCannotFit) {
  RecordingServer source(R"({"/o.json": {"body": "[{\"id\": \"1\"}]"}})");
  ASSERT_TRUE(source.started()) << source.error();
  Receiver receiver;
  ASSERT_TRUE(receiver.started());
  PipelineSpec orders;
  orders.name = "orders";
  orders.source = source.Url("/o.json");
  orders.sendaroUrl = receiver.Url();
  // The body is 13 bytes, yet its bound is 17 MiB: the refusal rests on what decoding may take,
  // not on memory really used. 17 is above the 8 given here and below the 64 given further down.
  Service tight(PipelineFile({orders}), "", {"--max-decode-memory", "8MiB"});
  ASSERT_TRUE(tight.WaitForPrefix(ErrorPrefix("orders"), 1)) << tight.Log();
  EXPECT_TRUE(absl::StrContains(tight.Log(),
                                "error: orders: decoding the body may take 17 MiB, more than the "
                                "decode memory ceiling of 8 MiB (--max-decode-memory)\n"))
      << tight.Log();
  // `tight` is still running here, with the same source and receiver. The ceiling is set for each
  // process on its command line, so the small one does not bind this service, and the wait reads
  // this service's own log.
  Service roomy(PipelineFile({orders}), "", {"--max-decode-memory", "64MiB"});
  EXPECT_TRUE(roomy.WaitForPrefix(SuccessLine("orders"), 1)) << roomy.Log();
}

}  // namespace
}  // namespace tovalo::testing
