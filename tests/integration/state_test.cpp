// Pipelines with state, end to end: the built binary against a source that
// records the values it is asked for and the Sendaro receiver from tools/.
// Windows tile, a refused message asks again, a kill -9 at any time leaves no
// gap, the largest value and the token move the state, a damaged file and a
// held folder stop with a clear line, and the state command.
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/json_reader.h"
#include "support/matchers.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"

namespace tovalo::testing {
namespace {

namespace fs = std::filesystem;

// An instant the request carried in RFC 3339.
absl::Time At(const std::string& text) {
  // The parsed instant lets callers compare times as times. As text "06:00:00.5Z" sorts before
  // "06:00:00Z", because '.' comes before 'Z'. A bad text fails the test but does not stop it,
  // since ASSERT_* cannot be used in a function that returns a value.
  absl::Time t = absl::InfinitePast();
  std::string error;
  EXPECT_TRUE(absl::ParseTime(absl::RFC3339_full, text, &t, &error)) << text << ": " << error;
  return t;
}

// Runs the binary once and waits for its result. `args` is taken by value because the program's
// path is put in front of it; callers pass only what follows the program name.
ProcessResult Tovalo(std::vector<std::string> args) {
  args.insert(args.begin(), ShortLimitsTovaloExe());
  return RunProcess(args);
}

// The query parameters of a recorded request, decoded.
std::map<std::string, std::string> Query(const RecordedRequest& request) {
  // From "GET /orders?from=A&to=B HTTP/1.1" the pattern takes "/orders?from=A&to=B". A line that
  // does not match leaves `target` empty, so the result is an empty map, the same as for a target
  // without a query.
  std::map<std::string, std::string> out;
  std::string target;
  RE2::PartialMatch(request.line, R"(^\S+ (\S+) )", &target);
  const size_t q = target.find('?');
  if (q == std::string::npos) return out;
  for (const std::string& pair :
       std::vector<std::string>(absl::StrSplit(target.substr(q + 1), '&'))) {
    // Only the first '=' splits, so a value may hold further ones. A name that comes twice keeps
    // its last value.
    const size_t eq = pair.find('=');
    std::string value = pair.substr(eq + 1);
    // All replacements happen in one pass that does not look again at replaced text, so "%2B" ends
    // as "+" and is not turned into a space afterwards. "00%3A00%2B01%3A00" becomes "00:00+01:00".
    // Only these escapes are decoded; any other stays as sent, so a test that needs one must add
    // it here.
    absl::StrReplaceAll({{"%3A", ":"}, {"%2B", "+"}, {"+", " "}}, &value);
    out[pair.substr(0, eq)] = value;
  }
  return out;
}

// The answer is the same single record for whatever window is asked, so differences between
// requests come from the pipeline's state and not from the data.
constexpr const char* kRecords = R"({"/orders": {"status": 200, "body": "[{\"id\": 1}]"}})";

// A window pipeline asking for `from` and `to` in RFC 3339.
std::string WindowFile(const RecordingServer& source, const std::string& sendaroUrl,
                       const std::string& stateExtra = "",
                       const std::string& cronPattern = "@every 1s") {
  return PipelineFile(
      {{.name = "orders",
        .source = source.Url("/orders"),
        .sendaroUrl = sendaroUrl,
        .extra = absl::StrCat(
            R"("state": {"mode": "window", "initial": "NOW - 1h", "format": "rfc3339")", stateExtra,
            R"(}, "queryParams": {"from": "WINDOW_START", "to": "WINDOW_END"})"),
        .cronPattern = cronPattern}});
}

TEST(StateTest, WindowsTileAndARefusedMessageIsAskedForAgain) {
  RecordingServer source(kRecords);
  ASSERT_TRUE(source.started()) << source.error();
  Receiver receiver;
  Receiver refusing("close-1011");
  ASSERT_TRUE(receiver.started() && refusing.started());
  TempDir dir;
  const std::string good = dir.File("good.json");
  const std::string bad = dir.File("bad.json");
  WriteFile(good, WindowFile(source, receiver.Url()));
  WriteFile(bad, WindowFile(source, refusing.Url()));
  const std::string state = dir.File("state");

  struct Step {
    std::string config;
    int wantExit;
  };
  const std::vector<Step> steps = {{good, 0}, {good, 0}, {bad, 1}, {bad, 1}, {good, 0}, {good, 0}};
  for (const Step& step : steps) {
    ProcessResult r = Tovalo({"once", "orders", "-c", step.config, "--state", state});
    EXPECT_EQ(r.exitCode, step.wantExit) << r.err;
  }
  const std::vector<RecordedRequest> requests = source.Requests();
  ASSERT_EQ(requests.size(), steps.size());
  std::vector<std::map<std::string, std::string>> q;
  for (const RecordedRequest& r : requests) q.push_back(Query(r));
  for (size_t i = 1; i < q.size(); ++i) {
    SCOPED_TRACE(i);
    // After a delivered run the next window starts at its end; after a
    // refused one at the same start again.
    const bool previousDelivered = steps[i - 1].wantExit == 0;
    EXPECT_EQ(q[i]["from"], previousDelivered ? q[i - 1]["to"] : q[i - 1]["from"]);
    EXPECT_LT(At(q[i]["from"]), At(q[i]["to"]));
  }
  EXPECT_EQ(receiver.Messages().size(), 4u);

  ProcessResult shown = Tovalo({"state", "show", "orders", "--state", state, "--format", "json"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  Result<Value> record = core::ParseJson(shown.out);
  ASSERT_THAT(record, IsOk()) << shown.out;
  EXPECT_EQ(record->Find("watermark")->asText(), q.back()["to"]);
  EXPECT_EQ(record->Find("mode")->asText(), "window");
}

TEST(StateTest, MaxWindowCatchesUpOneWindowAtATime) {
  RecordingServer source(kRecords);
  Receiver receiver;
  ASSERT_TRUE(source.started() && receiver.started());
  TempDir dir;
  const std::string config = dir.File("p.json");
  WriteFile(config, WindowFile(source, receiver.Url(), R"(, "maxWindow": "1h")"));
  const std::string state = dir.File("state");
  // As after a pause of a few hours.
  ASSERT_EQ(
      Tovalo({"state", "set", "orders", "2026-01-01T00:00:00+01:00", "--state", state}).exitCode,
      0);
  for (int i = 0; i < 3; ++i) {
    ProcessResult r = Tovalo({"once", "orders", "-c", config, "--state", state});
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  const std::vector<RecordedRequest> requests = source.Requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"2025-12-31T23:00:00Z", "2026-01-01T00:00:00Z"},
      {"2026-01-01T00:00:00Z", "2026-01-01T01:00:00Z"},
      {"2026-01-01T01:00:00Z", "2026-01-01T02:00:00Z"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(Query(requests[i])["from"], want[i].first) << i;
    EXPECT_EQ(Query(requests[i])["to"], want[i].second) << i;
  }
}

TEST(StateTest, MaxValueAndTokenMoveWithTheRecords) {
  RecordingServer source(R"({
    "/updates": {"status": 200, "body": "[{\"id\": 2, \"at\": \"2026-12-14T06:00:00.5Z\", \"seq\": 9223372036854775807}, {\"id\": 1, \"at\": \"2026-12-14T05:00:00Z\", \"seq\": 9223372036854775806}]"},
    "/sync": {"status": 200, "body": "{\"items\": [{\"id\": 1}], \"next\": \"tok-1\"}"}})");
  Receiver receiver;
  ASSERT_TRUE(source.started() && receiver.started());
  TempDir dir;
  const std::string config = dir.File("p.json");
  WriteFile(
      config,
      PipelineFile({
          {.name = "by-time",
           .source = source.Url("/updates"),
           .sendaroUrl = receiver.Url(),
           .extra =
               R"("state": {"mode": "maxValue", "field": ["at"], "initial": "NOW - 7D", "format": "rfc3339"},
                             "queryParams": {"since": "WATERMARK"})"},
          {.name = "by-seq",
           .source = source.Url("/updates"),
           .sendaroUrl = receiver.Url(),
           .extra =
               R"("state": {"mode": "maxValue", "field": ["seq"], "fieldType": "number", "initial": "0"},
                             "headers": {"X-After": "WATERMARK"})"},
          {.name = "by-token",
           .source = source.Url("/sync"),
           .sendaroUrl = receiver.Url(),
           .extra = R"("dataPath": ["items"], "state": {"mode": "token", "tokenPath": ["next"]},
                             "queryParams": {"syncToken": "WATERMARK", "limit": "10"})"},
      }));
  const std::string state = dir.File("state");
  for (const char* name : {"by-time", "by-time", "by-seq", "by-seq", "by-token", "by-token"}) {
    ProcessResult r = Tovalo({"once", name, "-c", config, "--state", state});
    ASSERT_EQ(r.exitCode, 0) << name << "\n" << r.err;
  }
  const std::vector<RecordedRequest> requests = source.Requests();
  ASSERT_EQ(requests.size(), 6u);
  // Newest first in the answer; the largest value counts, fractions kept.
  EXPECT_TRUE(RE2::FullMatch(Query(requests[0])["since"], R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)"));
  EXPECT_EQ(Query(requests[1])["since"], "2026-12-14T06:00:00.5Z");
  // Nineteen digits, exactly.
  EXPECT_EQ(requests[2].Values("X-After"), std::vector<std::string>{"0"});
  EXPECT_EQ(requests[3].Values("X-After"), std::vector<std::string>{"9223372036854775807"});
  // The first run has no token to send: the parameter is left out.
  EXPECT_EQ(Query(requests[4]), (std::map<std::string, std::string>{{"limit", "10"}}));
  EXPECT_EQ(Query(requests[5])["syncToken"], "tok-1");
}

TEST(StateTest, KeywordsWithoutStateAreSentAsWritten) {
  RecordingServer source(kRecords);
  Receiver receiver;
  ASSERT_TRUE(source.started() && receiver.started());
  TempDir dir;
  const std::string config = dir.File("p.json");
  WriteFile(
      config,
      PipelineFile({{.name = "plain",
                     .source = source.Url("/orders"),
                     .sendaroUrl = receiver.Url(),
                     .extra = R"("queryParams": {"from": "WINDOW_START", "w": "WATERMARK"})"}}));
  ProcessResult r = Tovalo({"once", "plain", "-c", config});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(source.Requests().size(), 1u);
  EXPECT_EQ(Query(source.Requests()[0]),
            (std::map<std::string, std::string>{{"from", "WINDOW_START"}, {"w", "WATERMARK"}}));
}

TEST(StateTest, DamagedStateStopsTheRunsUntilRepaired) {
  RecordingServer source(kRecords);
  Receiver receiver;
  ASSERT_TRUE(source.started() && receiver.started());
  TempDir dir;
  const std::string config = dir.File("p.json");
  WriteFile(config, WindowFile(source, receiver.Url()));
  const std::string state = dir.File("state");
  // Exactly one run before the damage. The message expected below says that no earlier copy is
  // usable, and a second save could leave one.
  ASSERT_EQ(Tovalo({"once", "orders", "-c", config, "--state", state}).exitCode, 0);
  // The test relies on this on-disk name for the pipeline "orders"; if the naming changes, this
  // line must follow.
  const std::string file = state + "/s_orders.state";
  std::string bytes = ReadFile(file);
  // Flipping one bit always changes the byte, whatever it held, and keeps the file's length, so
  // the mismatch must be found by the checksum and not by a missing part.
  bytes[bytes.size() - 4] ^= 0x01;
  WriteFile(file, bytes);
  // Two runs, because the first failure must not repair or replace the file: the second has to
  // meet the same damage and give the same message.
  for (int i = 0; i < 2; ++i) {
    ProcessResult r = Tovalo({"once", "orders", "-c", config, "--state", state});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(absl::StrContains(
        r.err, "error: orders: state: " + file +
                   " is damaged (checksum mismatch) and no earlier copy is usable; run 'tovalo "
                   "state set orders VALUE' or 'tovalo state reset orders'"))
        << r.err;
  }
  EXPECT_EQ(source.Requests().size(), 1u);  // nothing was asked for meanwhile
  // Setting a value has to work over a file that cannot be read, since the error message names it
  // as a way out. It needs no configuration file.
  ProcessResult set = Tovalo({"state", "set", "orders", "2026-12-14T05:00:00Z", "--state", state});
  EXPECT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(set.out, "state: orders set to 2026-12-14T05:00:00Z (was a damaged file)\n");
  ASSERT_EQ(Tovalo({"once", "orders", "-c", config, "--state", state}).exitCode, 0);
  ASSERT_EQ(source.Requests().size(), 2u);
  // The run starts from the value set by hand, neither from the initial "NOW - 1h" nor from the
  // end of the window delivered before the damage.
  EXPECT_EQ(Query(source.Requests()[1])["from"], "2026-12-14T05:00:00Z");
}

TEST(StateTest, StateCommand) {
  TempDir dir;
  const std::string state = dir.File("state");
  struct Case {
    std::vector<std::string> args;
    int wantExit;
    std::string wantOut;
    std::string wantErr;  // a fragment
  };
  const std::vector<Case> cases = {
      {{"set", "orders", "2026-12-14T07:00:00+01:00"},
       0,
       "state: orders set to 2026-12-14T06:00:00Z (was nothing)\n",
       ""},
      {{"set", "cursor", "abc"}, 0, "state: cursor set to abc (was nothing)\n", ""},
      {{"list"}, 0, "cursor\t-\tabc\norders\t-\t2026-12-14T06:00:00Z\n", ""},
      {{"show", "orders"}, 0, "", ""},
      {{"show", "orders", "--format", "json"},
       0,
       R"({"fieldType":"","key":"orders","mode":"","runDue":"","savedAt":)",
       ""},
      {{"reset", "orders"},
       0,
       "state: orders reset; its next run starts from its initial value\n",
       ""},
      {{"show", "orders"}, 1, "", "state: no state named \"orders\" in " + state},
      {{"list", "--format", "json"}, 0, R"([{"fieldType":"","key":"cursor","mode":"")", ""},
      {{"drop", "orders"}, 2, "", "unknown action \"drop\""},
      {{"show"}, 2, "", "wrong number of arguments for show"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"state"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--state", state});
    ProcessResult r = Tovalo(args);
    const std::string name = absl::StrJoin(c.args, " ");
    EXPECT_EQ(r.exitCode, c.wantExit) << name << "\n" << r.out << r.err;
    EXPECT_TRUE(absl::StartsWith(r.out, c.wantOut)) << name << "\n" << r.out;
    EXPECT_TRUE(absl::StrContains(r.err, c.wantErr)) << name << "\n" << r.err;
  }
  ProcessResult noFolder = Tovalo({"state", "list"});
  EXPECT_EQ(noFolder.exitCode, 2);

  const std::string help =
      "tovalo state - List, show, set or reset where the pipelines with state left off\n"
      "\n"
      "USAGE:\n"
      "   tovalo state list|show NAME|set NAME VALUE|reset NAME [command options]\n"
      "\n"
      "OPTIONS:\n"
      "   --state DIR\n"
      "         The state store DIR\n"
      "   --format FORMAT\n"
      "         Write FORMAT text or json (default: text)\n"
      "   --help, -h\n"
      "         show help\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"help", "state"}, std::vector<std::string>{"state", "--help"}}) {
    std::vector<std::string> argv = {TovaloExe()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exitCode, 0) << args[0];
    EXPECT_EQ(r.out, help) << args[0];
  }
}

TEST(StateTest, RefusedConfigurations) {
  TempDir dir;
  struct Case {
    std::string name;
    std::string extra;
    std::vector<std::string> args;  // of `run` after the usual ones
    std::string wantLog;            // a fragment
  };
  const std::string window = R"("state": {"mode": "window", "initial": "NOW - 1h"})";
  const std::vector<Case> cases = {
      {"no store",
       window,
       {},
       "error loading pipeline configuration: pipelines.0.state needs a state store: start with "
       "--state DIR"},
      {"runs in parallel",
       window + R"(, "maxConcurrentRuns": 2)",
       {"--state", dir.File("s")},
       "- pipelines.0.maxConcurrentRuns: a pipeline with state runs one run at a time; remove "
       "maxConcurrentRuns or set it to 1"},
      {"key of another mode",
       R"("state": {"mode": "window", "initial": "NOW", "tokenPath": ["x"]})",
       {"--state", dir.File("s")},
       "- pipelines.0.state.tokenPath: not used by mode \"window\""},
      {"no initial",
       R"("state": {"mode": "window"})",
       {"--state", dir.File("s")},
       "- pipelines.0.state: initial is required with mode \"window\""},
      {"initial not a time",
       R"("state": {"mode": "window", "initial": "yesterday"})",
       {"--state", dir.File("s")},
       "state.initial: \"yesterday\" is not a relative time expression"},
  };
  for (const Case& c : cases) {
    const std::string config = dir.File("p.json");
    WriteFile(config, PipelineFile({{.name = "orders",
                                     .source = "http://127.0.0.1:1/x",
                                     .sendaroUrl = "ws://127.0.0.1:1",
                                     .extra = c.extra}}));
    const std::string log = dir.File("run.log");
    std::vector<std::string> args = {"run", "-d", "-c", config, "-l", log};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ProcessResult r = Tovalo(args);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_TRUE(absl::StrContains(ReadFile(log), c.wantLog)) << c.name << "\n" << ReadFile(log);
  }
}

// The windows the source was asked for, in order.
std::vector<std::pair<std::string, std::string>> Windows(const RecordingServer& source) {
  // A request without one of the parameters gives empty text in its place, which At() then reports
  // in the caller.
  std::vector<std::pair<std::string, std::string>> out;
  for (const RecordedRequest& r : source.Requests()) {
    std::map<std::string, std::string> q = Query(r);
    out.emplace_back(q["from"], q["to"]);
  }
  return out;
}

// The service holds the folder; a kill -9 between runs or during one, and a
// restart, leave every window asked for again or continued, never skipped.
TEST(StateTest, KillsAndRestartsLeaveNoGap) {
  RecordingServer source(R"({"/orders": {"status": 200, "body": "[{\"id\": 1}]", "delay": 0.3}})");
  Receiver receiver;
  ASSERT_TRUE(source.started() && receiver.started());
  TempDir dir;
  const std::string state = dir.File("state");
  const std::string file = WindowFile(source, receiver.Url());
  for (int life = 0; life < 3; ++life) {
    SCOPED_TRACE(life);
    Service service(file, "", {"--state", state});
    ASSERT_TRUE(service.WaitForPrefix(SuccessLine("orders"), 2)) << service.Log();
    if (life == 0) {
      ProcessResult held = Tovalo({"state", "list", "--state", state});
      EXPECT_EQ(held.exitCode, 1);
      EXPECT_EQ(held.err, "state: " + state + " is in use by process " +
                              std::to_string(service.process().pid()) +
                              "; stop the service first\n");
      const std::string log = dir.File("second.log");
      ProcessResult second =
          Tovalo({"run", "-d", "-c", service.pipelinePath(), "-l", log, "--state", state});
      EXPECT_EQ(second.exitCode, 1);
      EXPECT_TRUE(absl::StrContains(ReadFile(log), "state: " + state + " is in use by process"))
          << ReadFile(log);
    }
    // Odd lives die while the source holds a request unanswered, even ones
    // right after a run's line.
    const size_t asked = source.Requests().size();
    if (life % 2 == 1) {
      ASSERT_TRUE(WaitUntil([&] { return source.Requests().size() > asked; }));
    }
    service.process().Stop(9);
  }
  const auto windows = Windows(source);
  ASSERT_GE(windows.size(), 6u);
  for (size_t i = 1; i < windows.size(); ++i) {
    SCOPED_TRACE(absl::StrCat(i, ": ", windows[i].first, " after ", windows[i - 1].first, "/",
                              windows[i - 1].second));
    // Either the next window or the same one again: never a gap, never a
    // step back past a delivered window.
    EXPECT_TRUE(windows[i].first == windows[i - 1].second ||
                windows[i].first == windows[i - 1].first);
    EXPECT_LT(At(windows[i].first), At(windows[i].second));
  }
}

// Each row of the crash matrix, through the built binary: the run dies at the
// point as kill -9 would (the test build stops itself there), and the next
// run asks for the same window again (the old state) or for the next one
// (the new state). The receiver holds every window at least once: a window
// is asked for again only when its message may have left, never skipped.
TEST(StateTest, EachCrashPointLeavesTheOldStateOrTheNew) {
  struct Case {
    std::string name;
    std::string crashAt;       // TOVALO_CRASH_AT for the second run; "" for none
    std::string receiverMode;  // of the second run's receiver
    bool spool;
    bool wantNew;            // the third run continues after the second's window
    size_t wantSecondGot;    // messages the second run's receiver recorded
    bool wantTemporaryLeft;  // the crash left a half-done commit in the folder
  };
  const std::vector<Case> cases = {
      {"before the message left", "before-hand-over", "normal", false, false, 0, false},
      {"the receiver got it, its close never came", "", "bad-opcode", false, false, 1, false},
      {"after the hand-over", "handed-over", "normal", false, false, 1, false},
      {"after the new file was flushed", "new-file-written", "normal", false, false, 1, true},
      // A process that dies keeps the rename; a power cut might lose it and
      // give the old state: a duplicate then, as in the rows before.
      {"after the rename", "new-file-renamed", "normal", false, true, 1, false},
      {"after the folder was flushed", "committed", "normal", false, true, 1, false},
      // The receiver refuses; the spool keeps the message, and delivers it
      // at the next run before that run's own.
      {"kept in the spool, the state not written", "handed-over", "close-1011", true, false, 1,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer source(kRecords);
    Receiver receiver;
    Receiver second(c.receiverMode);
    ASSERT_TRUE(source.started() && receiver.started() && second.started());
    TempDir dir;
    const std::string good = dir.File("good.json");
    const std::string other = dir.File("other.json");
    WriteFile(good, WindowFile(source, receiver.Url()));
    WriteFile(other, WindowFile(source, second.Url()));
    const std::string state = dir.File("state");
    std::vector<std::string> extra = {"--state", state};
    if (c.spool) extra.insert(extra.end(), {"--spool", dir.File("spool")});
    auto once = [&](const std::string& config, const std::string& crashAt) {
      std::vector<std::string> args = {ShortLimitsTovaloExe(), "once", "orders", "-c", config};
      args.insert(args.end(), extra.begin(), extra.end());
      RunOptions options;
      if (!crashAt.empty()) options.env["TOVALO_CRASH_AT"] = crashAt;
      return RunProcess(args, options);
    };

    ASSERT_EQ(once(good, "").exitCode, 0);
    ProcessResult crashed = once(other, c.crashAt);
    EXPECT_NE(crashed.exitCode, 0) << crashed.err;
    EXPECT_EQ(fs::exists(state + "/s_orders.state.tmp"), c.wantTemporaryLeft);
    ProcessResult next = once(good, "");
    ASSERT_EQ(next.exitCode, 0) << next.err;
    EXPECT_FALSE(fs::exists(state + "/s_orders.state.tmp"));

    const auto windows = Windows(source);
    ASSERT_EQ(windows.size(), 3u);
    EXPECT_EQ(windows[1].first, windows[0].second);
    EXPECT_EQ(windows[2].first, c.wantNew ? windows[1].second : windows[1].first);
    EXPECT_EQ(second.Messages().size(), c.wantSecondGot);
    EXPECT_EQ(receiver.Messages().size(), c.spool ? 3u : 2u);
  }
}

}  // namespace
}  // namespace tovalo::testing
