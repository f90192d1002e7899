// The running service and the operator's signals: a graceful stop, a log
// reopened and a pipeline file reloaded, and the bounds on runs in flight.
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/json_writer.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"

// Pipelines are written with designated initialisers that leave the
// defaults of PipelineSpec in place.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovalo::testing {
namespace {

// A source that answers `/fast.json` at once and `/slow.json` after
// `slowSeconds`.
std::string Script(double slowSeconds) {
  return absl::StrCat(R"({"/fast.json": {"body": "[{\"id\": 1}]"},)",
                      R"( "/slow.json": {"body": "[{\"id\": 2}]", "delay": )", slowSeconds, "}}");
}

int RequestsTo(const RecordingServer& source, const std::string& path) {
  int n = 0;
  for (const RecordedRequest& r : source.Requests()) n += absl::StrContains(r.line, path) ? 1 : 0;
  return n;
}

// Index of the first log line whose text starts with `prefix`, or -1.
int LineIndex(const Service& service, const std::string& prefix) {
  const std::vector<LogLine> lines = service.Lines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (absl::StartsWith(lines[i].text, prefix)) return static_cast<int>(i);
  }
  return -1;
}

// Waits for the exit and returns its status (-1 when it did not end).
int WaitForExit(Service& service) {
  if (!WaitUntil([&] { return !service.process().Running(); }, std::chrono::seconds(30))) {
    return -1;
  }
  return service.process().Stop();
}

TEST(SignalsTest, StopLetsRunsInFlightEndOrEndsThemAtOnce) {
  RecordingServer source(Script(1.5));
  Receiver receiver;
  ASSERT_TRUE(source.started()) << source.error();
  ASSERT_TRUE(receiver.started());
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool secondSignal = false;
    int wantExit;
    std::string wantLast;  // the last line starts with it
  };
  const Case cases[] = {
      {"run in flight ends, then the service", {}, false, 0, "Tovalo stopped"},
      {"second signal ends it at once", {}, true, 1, "stopping now: "},
      {"shutdown timeout ends it", {"--shutdown-timeout", "500ms"}, false, 1, "stopping now: "},
  };
  for (const Case& c : cases) {
    const int before = RequestsTo(source, "/slow.json");
    Service service(PipelineFile({{.name = "slow",
                                   .source = source.Url("/slow.json"),
                                   .sendaroUrl = receiver.Url(),
                                   .cronPattern = "@every 3s"},
                                  {.name = "fast",
                                   .source = source.Url("/fast.json"),
                                   .sendaroUrl = receiver.Url(),
                                   .cronPattern = "@every 1s"}}),
                    "", c.args);
    ASSERT_TRUE(WaitUntil([&] { return RequestsTo(source, "/slow.json") > before; }))
        << c.name << "\n"
        << service.Log();
    ::kill(service.process().pid(), SIGTERM);
    ASSERT_TRUE(service.WaitForPrefix("Stopping Tovalo...", 1)) << c.name << "\n" << service.Log();
    if (c.secondSignal) ::kill(service.process().pid(), SIGINT);
    EXPECT_EQ(WaitForExit(service), c.wantExit) << c.name << "\n" << service.Log();

    const std::vector<LogLine> lines = service.Lines();
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_TRUE(absl::StartsWith(lines.back().text, c.wantLast)) << c.name << "\n" << service.Log();
    if (c.wantExit != 0) {
      // The slow run is named (a run of "fast" may be in flight beside it).
      EXPECT_TRUE(RE2::FullMatch(lines.back().text,
                                 R"(stopping now: [12] runs still in progress: (fast, )?slow)"))
          << c.name << "\n"
          << service.Log();
    }
    const int stopping = LineIndex(service, "Stopping Tovalo...");
    const int slowLine = LineIndex(service, SuccessLine("slow"));
    if (c.wantExit == 0) {
      // The run in flight had its line between the two.
      EXPECT_GT(slowLine, stopping) << c.name << "\n" << service.Log();
    } else {
      EXPECT_EQ(slowLine, -1) << c.name << "\n" << service.Log();
    }
    // No run started after the stop began.
    int fastAfter = 0;
    for (size_t i = static_cast<size_t>(stopping) + 1; i < lines.size(); ++i) {
      fastAfter += lines[i].text == SuccessLine("fast") ? 1 : 0;
    }
    EXPECT_LE(fastAfter, 1) << c.name << "\n" << service.Log();
  }
}

TEST(SignalsTest, HangUpReopensTheLogFile) {
  RecordingServer source(Script(0));
  Receiver receiver;
  ASSERT_TRUE(source.started()) << source.error();
  ASSERT_TRUE(receiver.started());
  Service service(PipelineFile(
      {{.name = "p", .source = source.Url("/fast.json"), .sendaroUrl = receiver.Url()}}));
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("p"), 1)) << service.Log();

  const std::string rotated = service.logPath() + ".1";
  ASSERT_EQ(std::rename(service.logPath().c_str(), rotated.c_str()), 0);
  ::kill(service.process().pid(), SIGHUP);
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("p"), 1)) << ReadFile(rotated);
  EXPECT_EQ(service.CountExact("reloaded: 0 added, 0 removed, 0 changed, 1 unchanged"), 1)
      << service.Log();
  EXPECT_TRUE(absl::StrContains(ReadFile(rotated), SuccessLine("p")));
  EXPECT_TRUE(service.process().Running());
}

TEST(SignalsTest, HangUpReloadsAPassingFileAndKeepsTheOldOnAFailingOne) {
  RecordingServer source(Script(0));
  Receiver receiver;
  ASSERT_TRUE(source.started()) << source.error();
  ASSERT_TRUE(receiver.started());
  const std::string url = source.Url("/fast.json");
  const std::string ws = receiver.Url();
  Service service(PipelineFile({{.name = "kept", .source = url, .sendaroUrl = ws},
                                {.name = "changed", .source = url, .sendaroUrl = ws},
                                {.name = "gone", .source = url, .sendaroUrl = ws}}));
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("gone"), 1)) << service.Log();

  // A file that fails a start-up check: the report, and nothing changes.
  WriteFile(
      service.pipelinePath(),
      PipelineFile(
          {{.name = "kept", .source = url, .sendaroUrl = ws, .cronPattern = "99 * * * * * *"}}));
  ::kill(service.process().pid(), SIGHUP);
  ASSERT_TRUE(service.WaitForPrefix("reload refused: every pipeline keeps running as before", 1))
      << service.Log();
  EXPECT_EQ(service.CountPrefix("error scheduling pipeline kept: "), 1) << service.Log();
  const int goneRuns = service.CountExact(SuccessLine("gone"));
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("gone"), goneRuns + 2)) << service.Log();

  // A passing file: one pipeline kept, one changed, one removed, one added.
  WriteFile(service.pipelinePath(),
            PipelineFile(
                {{.name = "kept", .source = url, .sendaroUrl = ws},
                 {.name = "changed", .source = url, .sendaroUrl = ws, .cronPattern = "@every 2s"},
                 {.name = "added", .source = url, .sendaroUrl = ws}}));
  ::kill(service.process().pid(), SIGHUP);
  ASSERT_TRUE(service.WaitForPrefix("reloaded: 1 added, 1 removed, 1 changed, 1 unchanged", 1))
      << service.Log();
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("added"), 2)) << service.Log();
  const int reloadedAt = LineIndex(service, "reloaded:");
  const std::vector<LogLine> lines = service.Lines();
  // A run of "gone" already in flight may still end after the reload; one at
  // most, and none starts later.
  int goneAfter = 0;
  for (size_t i = static_cast<size_t>(reloadedAt) + 1; i < lines.size(); ++i) {
    goneAfter += lines[i].text == SuccessLine("gone") ? 1 : 0;
  }
  EXPECT_LE(goneAfter, 1) << service.Log();
  EXPECT_TRUE(service.process().Running());
}

// A storm of reloads that change one pipeline leaves the others alone: an
// unchanged pipeline keeps its interval, where restarting it at each reload
// would postpone its runs for as long as the storm lasts.
TEST(SignalsTest, ReloadsOfOtherPipelinesDoNotRestartAnInterval) {
  RecordingServer source(Script(0));
  Receiver receiver;
  ASSERT_TRUE(source.started()) << source.error();
  ASSERT_TRUE(receiver.started());
  const std::string url = source.Url("/fast.json");
  const auto file = [&](int generation) {
    return PipelineFile({{.name = "steady",
                          .source = url,
                          .sendaroUrl = receiver.Url(),
                          .cronPattern = "@every 2s"},
                         {.name = "churning",
                          .source = url + "?generation=" + std::to_string(generation),
                          .sendaroUrl = receiver.Url(),
                          .cronPattern = "@every 1h"}});
  };
  Service service(file(0));
  ASSERT_TRUE(service.WaitForPrefix(SuccessLine("steady"), 1)) << service.Log();
  const int before = service.CountExact(SuccessLine("steady"));
  // A reload every 300 ms for 7 s: "steady" is due at least three times
  // meanwhile.
  for (int generation = 1; generation <= 24; ++generation) {
    WriteFile(service.pipelinePath(), file(generation));
    ::kill(service.process().pid(), SIGHUP);
    ASSERT_TRUE(
        service.WaitForPrefix("reloaded: 0 added, 0 removed, 1 changed, 1 unchanged", generation))
        << service.Log();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  EXPECT_GE(service.CountExact(SuccessLine("steady")), before + 2) << service.Log();
}

TEST(SignalsTest, BoundsOnRunsInFlightSkipDueRunsWithALine) {
  RecordingServer source(Script(1.5));
  Receiver receiver;
  ASSERT_TRUE(source.started()) << source.error();
  ASSERT_TRUE(receiver.started());
  const std::string slow = source.Url("/slow.json");
  struct Case {
    std::string name;
    std::vector<PipelineSpec> pipelines;
    std::vector<std::string> args;
    std::string wantRegex;  // some skipped line matches it
  };
  const Case cases[] = {
      {"maxConcurrentRuns of the pipeline",
       {{.name = "one",
         .source = slow,
         .sendaroUrl = receiver.Url(),
         .extra = R"("maxConcurrentRuns": 1)"}},
       {},
       "error: one: run skipped: 1 runs still in progress"},
      {"--max-runs of the service",
       {{.name = "one", .source = slow, .sendaroUrl = receiver.Url()},
        {.name = "two", .source = slow, .sendaroUrl = receiver.Url()}},
       {"--max-runs", "1"},
       // The other waits for the slot; it is skipped only once its next due
       // time comes first.
       R"(error: (one|two): run skipped: no free slot for 1s \(1 runs in progress\); )"
       R"(next run due at \d\d:\d\d:\d\d)"},
  };
  for (const Case& c : cases) {
    Service service(PipelineFile(c.pipelines), "", c.args);
    EXPECT_TRUE(WaitUntil([&] {
      for (const LogLine& line : service.Lines()) {
        if (RE2::FullMatch(line.text, c.wantRegex)) return true;
      }
      return false;
    })) << c.name
        << "\n"
        << service.Log();
    // Runs within the bound still go through.
    EXPECT_TRUE(service.WaitForPrefix(SuccessLine("one"), 1)) << c.name << "\n" << service.Log();
  }
}

TEST(SignalsTest, BadRunBoundsAreRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string wantErr;
  };
  const Case cases[] = {
      {"max-runs zero", {"--max-runs", "0"}, "invalid value \"0\" for --max-runs"},
      {"max-runs text", {"--max-runs", "many"}, "invalid value \"many\" for --max-runs"},
      {"timeout without unit",
       {"--shutdown-timeout", "30"},
       "invalid value \"30\" for --shutdown-timeout"},
      {"spool bound zero",
       {"--spool", "spool", "--spool-max-bytes", "0"},
       "invalid value \"0\" for --spool-max-bytes: want a whole number of bytes, at least 1"},
      {"spool bound without a spool",
       {"--spool-max-bytes", "1000"},
       "invalid value \"1000\" for --spool-max-bytes: no --spool DIR given"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    std::vector<std::string> argv{TovaloExe(),      "run", "-d", "-c", dir.File("none.json"), "-l",
                                  dir.File("x.log")};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunOptions options;
    options.workingDir = dir.path();
    const ProcessResult r = RunProcess(argv, options);
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_TRUE(absl::StrContains(r.err + r.out, c.wantErr)) << c.name << "\n" << r.err << r.out;
  }
}

}  // namespace
}  // namespace tovalo::testing
