// The fault matrix: the built binary (a test build, whose request and queue
// limits are seconds rather than minutes) against sources and receivers on
// 127.0.0.1 that misbehave in one way each. For every row: each run of the
// faulty pipeline ends in exactly one log line naming it and the cause, the
// process keeps running, the next run happens, a healthy pipeline beside it
// goes on undisturbed, and once the pipelines are gone the process is back to
// the threads and descriptors of an idle service.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/json_writer.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"

namespace tovalo::testing {
namespace {

// A CSV body of a few MiB: its message is larger than what the socket buffers
// of both sides hold, so a receiver that stops reading stalls the send.
std::string BigCsv() {
  std::string csv = "id,v\n";
  const std::string filler(100, 'v');
  for (int i = 0; i < 50000; ++i) absl::StrAppend(&csv, i, ",", filler, "\n");
  return csv;
}

std::string Script() {
  std::string deepJson = std::string(1001, '[') + std::string(1001, ']');
  std::string deepXml = "<r>";
  for (int i = 0; i < 1001; ++i) deepXml += "<a>";
  for (int i = 0; i < 1001; ++i) deepXml += "</a>";
  deepXml += "</r>";
  struct Path {
    std::string path;
    std::string spec;  // the members besides the body
    std::string body;
  };
  const Path paths[] = {
      {"/ok.json", "", R"([{"id": 1}])"},
      // The second request's answer trickles (never ending, but never
      // quiet for the stall limit): a run that waits for its source.
      {"/held.json",
       R"("sequence": [{"body": "[{\"id\": 1}]"}, {"drip": true, "drip_interval": 1.0},)"
       R"( {"body": "[{\"id\": 1}]"}])",
       ""},
      {"/stall", R"("stall_after": 10)", ""},
      {"/trickle", R"("drip": true, "drip_interval": 1.0)", ""},
      {"/endless", R"("endless": true)", ""},
      {"/loop", R"("status": 302, "headers": [["Location", "/loop"]])", ""},
      {"/bad.json", "", R"({"id": [1, 2)"},
      {"/bad.xml", "", "<r><a>1</b></r>"},
      {"/bad.csv", "", "id,v\n1,2,3\n"},
      {"/deep.json", "", deepJson},
      {"/deep.xml", "", deepXml},
      // [{"id": "\xff"}] and <r><a><id>\xff</id></a></r>
      {"/utf8.json", R"("body_hex": "5b7b226964223a2022ff227d5d")", ""},
      {"/utf8.xml", R"("body_hex": "3c723e3c613e3c69643eff3c2f69643e3c2f613e3c2f723e")", ""},
      {"/big.csv", "", BigCsv()},
      {"/boom", R"("status": 500)", R"({"error":"boom"})"},
      {"/denied", R"("status": 401, "headers": [["Content-Type", "application/json"]])",
       "{\"error\":\"bad key\"}\n"},
  };
  std::string out = "{";
  for (const Path& p : paths) {
    if (out.size() > 1) out += ",\n";
    core::AppendJsonString(out, p.path);
    out += ": {\"body\": ";
    core::AppendJsonString(out, p.body);
    if (!p.spec.empty()) out += ", " + p.spec;
    out += "}";
  }
  return out + "}";
}

// What one row needs, made on demand.
class Env {
 public:
  RecordingServer& source() {
    if (!source_) source_ = std::make_unique<RecordingServer>(Script());
    return *source_;
  }
  Receiver& receiver(const std::string& mode) {
    auto& r = receivers_[mode];
    if (!r) r = std::make_unique<Receiver>(mode);
    return *r;
  }
  TempDir& dir() { return dir_; }
  // Requests of `path` received by the source.
  int Requests(const std::string& path) {
    int n = 0;
    for (const RecordedRequest& r : source().Requests()) {
      n += absl::StartsWith(r.line, "GET " + path + " ") ||
           absl::StartsWith(r.line, "GET " + path + "?");
    }
    return n;
  }
  // Kept alive for the row's length.
  std::vector<std::unique_ptr<RecordingServer>> extra;

 private:
  std::unique_ptr<RecordingServer> source_;
  std::map<std::string, std::unique_ptr<Receiver>> receivers_;
  TempDir dir_;
};

// The faulty pipeline of a row and what its error lines must say.
struct Fault {
  PipelineSpec pipeline;
  std::string causeRegex;    // the whole text after "error: bad: "
  std::string countedPath;   // source path requested once per run; "" when none is recorded
  bool holdsTheRun = false;  // the fault makes a run last until a limit ends it
  // Not a fault after all: the runs succeed, and each message holds this.
  std::string wantMessagePart;
  // Each of these matches the cause of some error line (waited for).
  std::vector<std::string> wantCauses;
  // Values from the environment: none may appear in the log or a message;
  // those `sent` must reach the source (in the request line or a header).
  struct Secret {
    std::string value;
    bool sent = true;
  };
  std::vector<Secret> secrets;
};

struct Row {
  const char* name;
  std::function<Fault(Env&)> make;
};

std::string Get(const std::string& url) { return "Get \"" + RE2::QuoteMeta(url) + "\": "; }

// A fault of the source at `path` of the recording server. A request fault's
// cause follows the request's `Get "<url>": `; a decoding fault's stands alone.
enum class Stage { kRequest, kDecoding };

Fault SourceFault(Env& env, const std::string& path, const std::string& type,
                  const std::string& cause, bool holds, Stage stage = Stage::kRequest) {
  const std::string url = env.source().Url(path);
  return {{.name = "bad",
           .source = url,
           .sourceType = type,
           .sendaroUrl = env.receiver("normal").Url(),
           .extra = type == "XML" ? R"("dataPath": ["r"], "recordTag": "a")" : ""},
          stage == Stage::kRequest ? Get(url) + cause : cause,
          path,
          holds};
}

Fault ReceiverFault(Env& env, const std::string& url, const std::string& cause, bool holds) {
  return {{.name = "bad",
           .source = env.source().Url("/big.csv"),
           .sourceType = "CSV",
           .sendaroUrl = url},
          cause,
          "/big.csv",
          holds};
}

// A receiver fault after a small message: the close's limit then measures
// the receiver's answer alone, not its reading of a large message.
Fault ReceiverCloseFault(Env& env, const std::string& mode, const std::string& cause, bool holds) {
  return {{.name = "bad",
           .source = env.source().Url("/ok.json"),
           .sendaroUrl = env.receiver(mode).Url()},
          cause,
          "",
          holds};
}

const Row kRows[] = {
    {"SourceRefuses",
     [](Env& env) {
       const std::string url = absl::StrCat("http://127.0.0.1:", FreeTcpPort(), "/x");
       return Fault{{.name = "bad", .source = url, .sendaroUrl = env.receiver("normal").Url()},
                    Get(url) + ".*[Cc]onnection refused.*"};
     }},
    {"SourceResolvesToNothing",
     [](Env& env) {
       // A label longer than 63 characters: the resolver refuses the name
       // without sending a query anywhere.
       const std::string url = "http://" + std::string(64, 'n') + ".invalid/x";
       return Fault{{.name = "bad", .source = url, .sendaroUrl = env.receiver("normal").Url()},
                    Get(url) + ".*resolve.*"};
     }},
    {"SourceAcceptsAndNeverAnswers",
     [](Env& env) {
       // The receiver's no-answer mode is a TCP server that reads and never
       // writes: a source that never answers.
       const std::string url =
           absl::StrCat("http://127.0.0.1:", env.receiver("no-answer").port(), "/x");
       return Fault{{.name = "bad", .source = url, .sendaroUrl = env.receiver("normal").Url()},
                    Get(url) + "transfer stalled: nothing received for 2s",
                    "",
                    true};
     }},
    {"SourceStallsMidBody",
     [](Env& env) {
       return SourceFault(env, "/stall", "JSON", "transfer stalled: nothing received for 2s", true);
     }},
    {"SourceTricklesAByteASecond",
     [](Env& env) {
       return SourceFault(env, "/trickle", "JSON", "no complete response within 5s", true);
     }},
    {"SourceSendsMoreThanTheBodyBound",
     [](Env& env) {
       return SourceFault(env, "/endless", "JSON", "response body exceeds the limit of 8 MiB",
                          false);
     }},
    {"SourceRedirectsInALoop",
     [](Env& env) {
       Fault f = SourceFault(env, "/loop", "JSON", "stopped after 10 redirects", false);
       f.causeRegex = Get(env.source().Url("/loop")) + "stopped after 10 redirects";
       f.countedPath = "";  // eleven requests a run
       return f;
     }},
    {"SourceCertificateNobodyTrusts",
     [](Env& env) {
       ProcessResult made =
           RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                       env.dir().File("key.pem"), "-out", env.dir().File("cert.pem"), "-days", "1",
                       "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
       EXPECT_EQ(made.exitCode, 0) << made.err;
       env.extra.push_back(std::make_unique<RecordingServer>(
           R"({"/x": {"body": "[]"}})",
           std::vector<std::string>{"--tls", env.dir().File("cert.pem"),
                                    env.dir().File("key.pem")}));
       const std::string url = absl::StrCat("https://127.0.0.1:", env.extra.back()->port(), "/x");
       return Fault{{.name = "bad", .source = url, .sendaroUrl = env.receiver("normal").Url()},
                    Get(url) + ".*certificate.*"};
     }},
    {"SourceAnswers500WithAJsonBody",
     [](Env& env) {
       return SourceFault(env, "/boom", "JSON",
                          RE2::QuoteMeta(R"(status 500 Internal Server Error: {"error":"boom"})"),
                          false);
     }},
    {"SourceAnswers401",
     [](Env& env) {
       return SourceFault(env, "/denied", "JSON",
                          RE2::QuoteMeta(R"(status 401 Unauthorized: {"error":"bad key"}\n)"),
                          false);
     }},
    {"SourceMalformedJson",
     [](Env& env) {
       return SourceFault(
           env, "/bad.json", "JSON",
           RE2::QuoteMeta("invalid JSON: unexpected end of input in array at line 1, column 13"),
           false, Stage::kDecoding);
     }},
    {"SourceMalformedXml",
     [](Env& env) {
       return SourceFault(env, "/bad.xml", "XML",
                          RE2::QuoteMeta("XML syntax error on line 1, column 10: mismatched tag"),
                          false, Stage::kDecoding);
     }},
    {"SourceMalformedCsv",
     [](Env& env) {
       return SourceFault(env, "/bad.csv", "CSV",
                          RE2::QuoteMeta("record on line 2: wrong number of fields"), false,
                          Stage::kDecoding);
     }},
    {"SourceJsonNestedDeeperThanTheLimit",
     [](Env& env) {
       return SourceFault(
           env, "/deep.json", "JSON",
           RE2::QuoteMeta("invalid JSON: nesting deeper than 1000 levels at line 1, column 1001"),
           false, Stage::kDecoding);
     }},
    {"SourceXmlNestedDeeperThanTheLimit",
     [](Env& env) {
       return SourceFault(
           env, "/deep.xml", "XML",
           RE2::QuoteMeta(
               "XML syntax error on line 1, column 3001: elements nested deeper than 1000 levels"),
           false, Stage::kDecoding);
     }},
    {"SourceJsonInvalidUtf8",
     [](Env& env) {
       // The byte is read as the replacement character U+FFFD: the message
       // stays valid UTF-8 and JSON, and the run succeeds.
       Fault f = SourceFault(env, "/utf8.json", "JSON", "", false);
       f.wantMessagePart = "\"data\":{\"\xEF\xBF\xBD\":{\"id\":\"\xEF\xBF\xBD\"}}";
       return f;
     }},
    {"SourceXmlInvalidUtf8",
     [](Env& env) {
       return SourceFault(env, "/utf8.xml", "XML", R"(XML syntax error on line 1, column \d+: .+)",
                          false, Stage::kDecoding);
     }},
    {"ReceiverRefuses",
     [](Env& env) {
       const int nobody = FreeTcpPort();
       return ReceiverFault(
           env, absl::StrCat("ws://127.0.0.1:", nobody),
           absl::StrCat("dial: connect to 127.0.0.1:", nobody, ": Connection refused"), false);
     }},
    {"ReceiverNeverAnswersTheHandshake",
     [](Env& env) {
       return ReceiverFault(env, env.receiver("no-answer").Url(),
                            "dial: opening the connection took longer than 2s", true);
     }},
    {"ReceiverAnswersTheHandshakeWrongly",
     [](Env& env) {
       return ReceiverFault(env, env.receiver("answer-200").Url(), "dial: websocket: bad handshake",
                            false);
     }},
    {"ReceiverStopsReadingMidMessage",
     [](Env& env) {
       return ReceiverFault(env, env.receiver("stop-reading").Url(),
                            "websocket: the receiver took no data for 2s", true);
     }},
    {"ReceiverClosesMidMessage",
     [](Env& env) {
       return ReceiverFault(env, env.receiver("close-mid").Url(), "websocket: write: .+", false);
     }},
    {"ReceiverClosesWith1008AfterTheHandshake",
     [](Env& env) {
       return ReceiverCloseFault(
           env, "close-1008",
           R"(websocket: the receiver closed the connection first with code 1008 \("not allowed"\); )"
           "the message may not have been taken",
           false);
     }},
    // A server that shuts down says "going away" before it reads anything:
    // that close is no answer to ours, so the message was not taken.
    {"ReceiverClosesFirstGoingAway",
     [](Env& env) {
       return ReceiverCloseFault(
           env, "close-first",
           R"(websocket: the receiver closed the connection first with code 1001 \("going away"\); )"
           "the message may not have been taken",
           false);
     }},
    {"ReceiverDropsTcpAfterThe101",
     [](Env& env) {
       return ReceiverCloseFault(
           env, "drop-after-101",
           "websocket: (write: .+|the connection ended before the receiver answered the close.*)",
           false);
     }},
    {"ReceiverReadsThenClosesWith1011",
     [](Env& env) {
       return ReceiverCloseFault(
           env, "close-1011",
           R"(websocket: the receiver closed the connection (first )?with code 1011 )"
           R"(\("receiver failed"\)(; the message may not have been taken)?)",
           false);
     }},
    {"ReceiverSendsAReservedOpcode",
     [](Env& env) {
       // The library fails the connection on the frame; what ends the wait
       // depends on how far its own closing got.
       return ReceiverCloseFault(env, "bad-opcode",
                                 "websocket: the (receiver did not answer the close within 2s|"
                                 "connection ended before the receiver answered the close.*)",
                                 true);
     }},
    {"ReceiverAnnouncesAHugeFrameAndFallsSilent",
     [](Env& env) {
       return ReceiverCloseFault(
           env, "huge-frame", "websocket: the receiver did not answer the close within 2s", true);
     }},
    // The close is answered, so the message was taken; the TCP connection
    // the receiver keeps open is ours to drop, within the close's limit.
    {"ReceiverAnswersTheCloseButKeepsTcpOpen",
     [](Env& env) {
       Fault fault = ReceiverCloseFault(env, "hold-after-close", "", false);
       fault.wantMessagePart = "\"data\"";
       return fault;
     }},
    // Runs that stall longer than the schedule's period meet the pipeline's
    // bound: the due runs in between are skipped, one line each.
    {"RunSkippedAtThePipelinesBound",
     [](Env& env) {
       Fault f =
           SourceFault(env, "/stall", "JSON", "transfer stalled: nothing received for 2s", true);
       f.pipeline.extra = R"("maxConcurrentRuns": 1)";
       const std::string skipped = "run skipped: 1 runs still in progress";
       f.wantCauses = {skipped, f.causeRegex};
       f.causeRegex = "(" + skipped + "|" + f.causeRegex + ")";
       f.countedPath = "";  // skipped runs request nothing
       return f;
     }},
    // Secrets from the environment in the query and a header, on a failing
    // source whose error line shows the URL, and on a working one whose
    // message carries the source in its meta.
    {"SecretsFromTheEnvironmentOnAFailingSource",
     [](Env& env) {
       ::setenv("FAULT_QUERY_KEY", "query-secret-4711", 1);
       ::setenv("FAULT_HEADER_TOKEN", "header-secret-0815", 1);
       const std::string url = env.source().Url("/denied");
       Fault f = SourceFault(env, "/denied", "JSON", "", false);
       f.pipeline.extra = R"("queryParams": {"key": "${FAULT_QUERY_KEY}"},
                            "headers": {"X-Token": "${FAULT_HEADER_TOKEN}"})";
       f.causeRegex = Get(url + "?key=xxxxx") + R"(status 401 Unauthorized: .*)";
       f.secrets = {{"query-secret-4711"}, {"header-secret-0815"}};
       return f;
     }},
    {"SecretsFromTheEnvironmentOnAWorkingSource",
     [](Env& env) {
       // A query written in the source is not sent, but "meta" shows it.
       ::setenv("FAULT_SOURCE_KEY", "source-secret-1234", 1);
       ::setenv("FAULT_HEADER_TOKEN", "header-secret-0815", 1);
       Fault f = SourceFault(env, "/ok.json", "JSON", "", false);
       f.pipeline.source += "?key=${FAULT_SOURCE_KEY}";
       f.pipeline.extra = R"("headers": {"X-Token": "${FAULT_HEADER_TOKEN}"})";
       f.wantMessagePart = "\"source\":\"" + env.source().Url("/ok.json") + "?key=xxxxx\"";
       f.secrets = {{"source-secret-1234", false}, {"header-secret-0815"}};
       return f;
     }},
};

// The threads and descriptors a process holds.
struct Level {
  int threads = 0;
  int descriptors = 0;
};

int Entries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

Level LevelOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  return {Entries(proc + "/task"), Entries(proc + "/fd")};
}

// The names of the process's threads with their counts, and what each waits
// in: what a test shows when the process holds more than it should.
std::string Threads(pid_t pid) {
  std::map<std::string, int> counts;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string dir = it->path().string();
    std::string name = ReadFile(dir + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    ++counts[name + " in " + ReadFile(dir + "/wchan")];
  }
  std::string out;
  for (const auto& [name, n] : counts) absl::StrAppend(&out, n, " x ", name, "\n");
  return out;
}

std::ostream& operator<<(std::ostream& out, const Level& l) {
  return out << l.threads << " threads, " << l.descriptors << " descriptors";
}

// A pipeline file whose one pipeline runs hourly: nothing runs while a test
// looks.
std::string IdleFile(Env& env) {
  return PipelineFile({{.name = "idle",
                        .source = env.source().Url("/ok.json"),
                        .sendaroUrl = env.receiver("normal").Url(),
                        .cronPattern = "@every 1h"}});
}

// Reloads `service` with the idle file and waits until its threads and
// descriptors come down to those of a service started with that file, give
// or take one of each: whatever the faulty runs held is given back.
void ExpectBackToIdle(Env& env, Service& service, const std::string& rowName) {
  WriteFile(service.pipelinePath(), IdleFile(env));
  ::kill(service.process().pid(), SIGHUP);
  ASSERT_TRUE(service.WaitForPrefix("reloaded: 1 added, 2 removed", 1, std::chrono::seconds(60)))
      << rowName << "\n"
      << service.Log();
  // Started while the faulty runs still in flight end, which may keep a
  // busy machine busier: its first line is waited for generously.
  Service reference(IdleFile(env));
  ASSERT_TRUE(WaitUntil([&] { return !reference.Lines().empty(); }, std::chrono::seconds(60)))
      << rowName;
  Level now;
  Level idle;
  const bool back = WaitUntil(
      [&] {
        // Both read afresh: the reference may still be starting its own.
        idle = LevelOf(reference.process().pid());
        now = LevelOf(service.process().pid());
        return now.threads <= idle.threads + 1 && now.descriptors <= idle.descriptors + 1;
      },
      // Runs still in flight at the reload end first: generous, for a
      // machine that is busy with other work.
      std::chrono::seconds(120));
  if (!back) {
    const std::string log = service.Log();
    ADD_FAILURE() << rowName << ": " << now << ", an idle service " << idle << "\nthreads:\n"
                  << Threads(service.process().pid()) << "end of the log:\n"
                  << log.substr(log.size() > 3000 ? log.size() - 3000 : 0);
  }
  std::cout << "[ idle     ] " << now << " (an idle service: " << idle << ")\n";
  EXPECT_TRUE(service.process().Running()) << rowName;
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

// The source was given every secret of the row, and neither the log nor any
// message shows one.
void ExpectNoSecret(Env& env, const Service& service, const Fault& fault,
                    const std::string& rowName) {
  if (fault.secrets.empty()) return;
  const std::string log = service.Log();
  std::string messages;
  for (const ReceivedMessage& m : env.receiver("normal").Messages()) {
    messages += m.type + "?" + m.query + "\n" + m.message + "\n";
  }
  std::string requests;
  for (const RecordedRequest& r : env.source().Requests()) {
    requests += r.line + "\n";
    for (const auto& [name, value] : r.headers) requests += name + ": " + value + "\n";
  }
  for (const auto& [secret, sent] : fault.secrets) {
    if (sent) {
      EXPECT_TRUE(absl::StrContains(requests, secret)) << rowName << ": " << secret;
    }
    EXPECT_FALSE(absl::StrContains(log, secret)) << rowName << ": " << secret << "\n" << log;
    EXPECT_FALSE(absl::StrContains(messages, secret)) << rowName << ": " << secret << "\n"
                                                      << messages;
  }
}

class FaultMatrixTest : public ::testing::TestWithParam<Row> {};

TEST_P(FaultMatrixTest, EachRunIsOneLineAndTheServiceGoesOn) {
  const Row& row = GetParam();
  Env env;
  ASSERT_TRUE(env.source().started()) << env.source().error();
  ASSERT_TRUE(env.receiver("normal").started());
  Fault fault = row.make(env);
  for (const auto& server : env.extra) ASSERT_TRUE(server->started()) << server->error();

  PipelineSpec good{.name = "good",
                    .source = env.source().Url("/ok.json"),
                    .sendaroUrl = env.receiver("normal").Url()};
  Service service(PipelineFile({fault.pipeline, good}));

  if (!fault.wantMessagePart.empty()) {
    ASSERT_TRUE(service.WaitForPrefix(SuccessLine("bad"), 2)) << row.name << "\n" << service.Log();
    EXPECT_EQ(service.CountPrefix("error"), 0) << row.name << "\n" << service.Log();
    for (const ReceivedMessage& m : env.receiver("normal").Messages()) {
      if (m.type != "bad") continue;
      EXPECT_TRUE(absl::StrContains(m.message, fault.wantMessagePart)) << row.name << "\n"
                                                                       << m.message;
    }
    ExpectNoSecret(env, service, fault, row.name);
    ExpectBackToIdle(env, service, row.name);
    return;
  }
  // The next due run happens after a failed one.
  ASSERT_TRUE(service.WaitForPrefix(ErrorPrefix("bad"), 2, std::chrono::seconds(60)))
      << row.name << "\n"
      << service.Log();
  EXPECT_TRUE(service.process().Running()) << row.name;
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("good"), 2)) << row.name << "\n" << service.Log();
  for (const std::string& cause : fault.wantCauses) {
    EXPECT_TRUE(WaitUntil(
        [&] {
          for (const LogLine& line : service.Lines()) {
            if (RE2::FullMatch(line.text, RE2::QuoteMeta(ErrorPrefix("bad")) + cause)) return true;
          }
          return false;
        },
        std::chrono::seconds(30)))
        << row.name << ": no line with " << cause << "\n"
        << service.Log();
  }

  int badLines = 0;
  int goodBeforeFirstBad = 0;
  for (const LogLine& line : service.Lines()) {
    if (line.text == "Started Tovalo...Just sit and relax") continue;
    if (line.text == SuccessLine("good")) {
      goodBeforeFirstBad += badLines == 0;
      continue;
    }
    // The first cause is shown, for the record of each row's outcome.
    if (++badLines == 1) std::cout << "[ cause    ] " << line.text << "\n";
    EXPECT_TRUE(absl::StartsWith(line.text, ErrorPrefix("bad")))
        << row.name << ": unexpected line " << line.text;
    EXPECT_TRUE(RE2::FullMatch(line.text, RE2::QuoteMeta(ErrorPrefix("bad")) + fault.causeRegex))
        << row.name << ": " << line.text << "\nwanted: " << fault.causeRegex;
  }
  // A run that a limit ends lasts seconds; the healthy pipeline runs meanwhile.
  if (fault.holdsTheRun) {
    EXPECT_GE(goodBeforeFirstBad, 1) << row.name << "\n" << service.Log();
  }
  // No run logs twice: there are no more lines than runs that reached the source.
  if (!fault.countedPath.empty()) {
    EXPECT_LE(badLines, env.Requests(fault.countedPath)) << row.name << "\n" << service.Log();
  }
  EXPECT_TRUE(service.process().Running()) << row.name;
  ExpectNoSecret(env, service, fault, row.name);
  ExpectBackToIdle(env, service, row.name);
}

// Where a run meets a process without descriptors, and its line's cause
// after "error: bad: " for a source at `url`, as text.
enum class Meets { kSourceSocket, kSourceWait };

std::string DescriptorCause(Meets where, const std::string& url) {
  const std::string request = "Get \"" + url + "\": ";
  switch (where) {
    case Meets::kSourceSocket:
      return request + "cannot open a socket: too many open files";
    case Meets::kSourceWait:
      return request + "cannot wait for the answer: too many open files";
  }
  return "";
}

// The process runs out of descriptors: its limit is lowered to none while it
// runs, at each moment of a run's life where that changes what fails. Every
// run in that time fails at once with one line naming the cause, the process
// lives on, and runs succeed again once the limit is back.
TEST(FaultMatrixResourcesTest, DescriptorsRunningOutAreNamedAndRunsRecover) {
  struct Case {
    std::string name;
    std::string cronPattern;
    std::string path;
    // The limit falls while a run waits for its source's answer, rather than
    // between runs.
    bool whileWaiting;
    // Where the first failed run meets it, when only one place can be: a run
    // may be under way when the limit falls between runs.
    std::optional<Meets> first;
  };
  const Case cases[] = {
      {"between runs", "@every 1s", "/ok.json", false, std::nullopt},
      // Longer than the idle limit of the short-limits build: each run's
      // worker ends after it and the next run starts a new one, all while no
      // descriptor can be had.
      {"while workers end and start", "@every 2s", "/ok.json", false, std::nullopt},
      // The run holds its source's connection, and the limit is now below
      // the descriptors the process holds: waiting for the answer fails.
      {"while a run waits for its source", "@every 2s", "/held.json", true, Meets::kSourceWait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    ASSERT_TRUE(env.source().started()) << env.source().error();
    ASSERT_TRUE(env.receiver("normal").started());
    const std::string url = env.source().Url(c.path);
    Service service(PipelineFile({{.name = "bad",
                                   .source = url,
                                   .sendaroUrl = env.receiver("normal").Url(),
                                   .cronPattern = c.cronPattern}}));
    // What the service said, and whether it lives: a process that died says
    // why on its standard error only.
    const auto said = [&] {
      return absl::StrCat("log:\n", service.Log(), "standard error:\n", service.process().Stderr(),
                          "running: ", service.process().Running());
    };
    ASSERT_TRUE(service.WaitForPrefix(SuccessLine("bad"), 1)) << c.name << "\n" << said();
    if (c.whileWaiting) {
      // The second request is the one whose answer is held; the source
      // records a request before it answers it.
      ASSERT_TRUE(WaitUntil([&] { return env.Requests(c.path) >= 2; }, std::chrono::seconds(30)))
          << c.name << "\n"
          << said();
    }
    const pid_t pid = service.process().pid();
    rlimit original{};
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, nullptr, &original), 0);
    // A limit of 0: no new descriptor at all, whatever the process holds.
    rlimit none = original;
    none.rlim_cur = 0;
    ASSERT_EQ(::prlimit(pid, RLIMIT_NOFILE, &none, nullptr), 0);
    // Three runs' lines, or a process that ended: no use waiting for those.
    const bool failed = WaitUntil(
        [&] {
          return service.CountPrefix(ErrorPrefix("bad")) >= 3 || !service.process().Running();
        },
        std::chrono::seconds(30));
    const bool restored = ::prlimit(pid, RLIMIT_NOFILE, &original, nullptr) == 0;
    ASSERT_TRUE(failed && service.process().Running()) << c.name << "\n" << said();
    ASSERT_TRUE(restored) << c.name;

    const int succeeded = service.CountExact(SuccessLine("bad"));
    EXPECT_TRUE(service.WaitForPrefix(SuccessLine("bad"), succeeded + 2)) << c.name << "\n"
                                                                          << said();
    bool first = true;
    for (const LogLine& line : service.Lines()) {
      if (!absl::StartsWith(line.text, ErrorPrefix("bad"))) continue;
      if (first) {
        std::cout << "[ cause    ] " << c.name << ": " << line.text << "\n";
        if (c.first) {
          EXPECT_EQ(line.text, ErrorPrefix("bad") + DescriptorCause(*c.first, url)) << c.name;
        }
      }
      first = false;
      // The source is asked first, so that is where a run finds none left: at
      // its socket, or at its wait when it had the socket before the limit
      // fell; a run that got past its source before then fails at the queue.
      EXPECT_TRUE(RE2::FullMatch(
          line.text, RE2::QuoteMeta(ErrorPrefix("bad")) + "(" +
                         RE2::QuoteMeta(DescriptorCause(Meets::kSourceSocket, url)) + "|" +
                         RE2::QuoteMeta(DescriptorCause(Meets::kSourceWait, url)) +
                         "|dial: .*[Tt]oo many open files)"))
          << c.name << ": " << line.text;
    }
    EXPECT_TRUE(service.process().Running()) << c.name;
  }
}

// A control group of the `pids` controller made for one test: its tasks may
// not pass `pids.max`. Removed, with the processes in it gone, as it ends.
class PidsGroup {
 public:
  PidsGroup() {
    // Version 1 mounts the controller on its own; version 2 has it at the
    // root when the machine hands it down.
    for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
      const std::string dir = root + "/tovalo-test-" + std::to_string(::getpid());
      std::error_code ec;
      if (!std::filesystem::create_directory(dir, ec)) continue;
      if (std::filesystem::exists(dir + "/pids.max")) {
        root_ = root;
        dir_ = dir;
        return;
      }
      std::filesystem::remove(dir, ec);
    }
  }
  ~PidsGroup() {
    if (dir_.empty()) return;
    std::error_code ec;
    std::filesystem::remove(dir_, ec);
  }
  PidsGroup(const PidsGroup&) = delete;
  PidsGroup& operator=(const PidsGroup&) = delete;

  bool made() const { return !dir_.empty(); }
  void Take(pid_t pid) { WriteFile(dir_ + "/cgroup.procs", std::to_string(pid) + "\n"); }
  int Current() const { return std::atoi(ReadFile(dir_ + "/pids.current").c_str()); }
  void Limit(const std::string& max) { WriteFile(dir_ + "/pids.max", max + "\n"); }

 private:
  std::string root_;
  std::string dir_;
};

// The system refuses new threads (a task limit, as systemd's TasksMax or a
// container's pids limit sets): runs that need one fail with one line naming
// the cause, the process lives on, and runs succeed again once threads can
// be had.
TEST(FaultMatrixResourcesTest, ThreadsRefusedAreNamedAndRunsRecover) {
  PidsGroup group;
  if (!group.made()) {
    GTEST_SKIP() << "no control group of the pids controller can be made here";
  }
  Env env;
  ASSERT_TRUE(env.source().started()) << env.source().error();
  ASSERT_TRUE(env.receiver("normal").started());
  // Runs one after another reuse the workers' threads, and a queue given by
  // address (or a name looked up in the last minute) connects without a
  // lookup, so nothing would need a new task: the queue is named and looked
  // up for each connection, and each lookup needs a thread of its own.
  Service service(PipelineFile({{.name = "bad",
                                 .source = env.source().Url("/ok.json"),
                                 .sendaroUrl = absl::StrCat("ws://localhost:",
                                                            env.receiver("normal").port())}}),
                  "", {}, {{"TOVALO_LOOK_UP_EVERY_TIME", "1"}});
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("bad"), 1)) << service.Log();
  group.Take(service.process().pid());
  // Not one task more than the process has now.
  group.Limit(std::to_string(group.Current()));
  const bool failed = service.WaitForPrefix(ErrorPrefix("bad"), 2);
  group.Limit("max");
  ASSERT_TRUE(failed) << service.Log();
  EXPECT_TRUE(service.process().Running());

  const int succeeded = service.CountExact(SuccessLine("bad"));
  EXPECT_TRUE(service.WaitForPrefix(SuccessLine("bad"), succeeded + 2)) << service.Log();
  bool shown = false;
  for (const LogLine& line : service.Lines()) {
    if (!absl::StartsWith(line.text, ErrorPrefix("bad"))) continue;
    if (!shown) std::cout << "[ cause    ] " << line.text << "\n";
    shown = true;
    // The run's own thread, or the one the queue connection starts for its
    // name lookup.
    EXPECT_TRUE(RE2::FullMatch(line.text, RE2::QuoteMeta(ErrorPrefix("bad")) +
                                              "(dial: )?cannot start a thread: Resource "
                                              "temporarily unavailable"))
        << line.text;
  }
  EXPECT_TRUE(service.process().Running());
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrixTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tovalo::testing
