// Runs that happen at once, in one process: many pipelines due together,
// overlapping runs of one slow pipeline, and a periodic task beside the cron
// runner. Meant for the ThreadSanitizer build (scripts/tsan.sh) as much as for
// the usual one.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "config/pipeline_file.h"
#include "core/logger.h"
#include "pipeline/built_pipeline.h"
#include "pipeline/production_environment.h"
#include "pipeline/run.h"
#include "schedule/cron_runner.h"
#include "schedule/task.h"
#include "support/matchers.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "support/service_harness.h"

namespace tovalo::testing {
namespace {

// Counts non-overlapping occurrences of `text`, so a line holding it twice counts twice. `text`
// must not be empty: the search advances by its length and would otherwise never end.
int CountLines(const std::string& log, const std::string& text) {
  int n = 0;
  for (size_t at = 0; (at = log.find(text, at)) != std::string::npos; at += text.size()) ++n;
  return n;
}

TEST(ConcurrencyTest, ManyPipelinesOverlappingRunsAndATaskBeside) {
  RecordingServer source(
      R"({"/ok.json": {"body": "[{\"id\": 1}, {\"id\": 2}]"},
          "/slow.json": {"body": "[{\"id\": 3}]", "delay": 0.7}})");
  Receiver receiver;
  ASSERT_TRUE(source.started()) << source.error();
  ASSERT_TRUE(receiver.started());

  std::vector<PipelineSpec> specs;
  constexpr int kFast = 8;
  for (int i = 0; i < kFast; ++i) {
    specs.push_back({.name = absl::StrCat("fast", i),
                     .source = source.Url("/ok.json"),
                     .sendaroUrl = receiver.Url(),
                     .cronPattern = "@every 500MS"});
  }
  // Due every 200 ms, answered after 700 ms: its runs overlap.
  specs.push_back({.name = "slow",
                   .source = source.Url("/slow.json"),
                   .sendaroUrl = receiver.Url(),
                   .cronPattern = "@every 200MS"});
  TempDir dir;
  WriteFile(dir.File("pipelines.json"), PipelineFile(specs));
  Result<std::vector<config::DataPipeline>> loaded =
      config::GetPipelines(dir.File("pipelines.json"));
  ASSERT_THAT(loaded, IsOk());

  std::FILE* logFile = std::fopen(dir.File("log").c_str(), "a");
  ASSERT_NE(logFile, nullptr);
  core::SetLogOutput(logFile);

  // Nothing in this test requests a stop on it, so runs under way at the end are left to finish
  // instead of being cancelled.
  std::stop_source cancellation;
  pipeline::ProductionEnvironment environment;
  schedule::CronRunner runner;
  for (config::DataPipeline& record : *loaded) {
    Result<pipeline::BuiltPipeline> built = pipeline::BuildPipeline(std::move(record));
    ASSERT_THAT(built, IsOk());
    // Overlapping runs of one pipeline share this single object, hence const. `record` has been
    // moved from by now, so the pattern, zone and name below are read from `shared`.
    auto shared = std::make_shared<const pipeline::BuiltPipeline>(std::move(*built));
    ASSERT_THAT(runner.AddCron(
                    shared->record.CronPattern, shared->zone,
                    pipeline::MakePipelineJob(shared, environment.Get(), cancellation.get_token()),
                    shared->record.Name),
                IsOk());
  }
  schedule::Task ticker(absl::Milliseconds(10), [] { core::Log("tick"); });
  // Declared after the runner and the ticker, so both threads are joined before the objects they
  // use are destroyed. The lambdas take no stop token: the explicit Stop calls below must come
  // first, or the joins could wait forever.
  std::jthread runnerThread([&] { runner.Start(); });
  std::jthread tickerThread([&] { ticker.Start(); });

  const std::string logPath = dir.File("log");
  const bool enough = WaitUntil(
      [&] {
        const std::string log = ReadFile(logPath);
        // The fast count is a total over all eight pipelines, 3 * 8 = 24 lines, not three from
        // each one.
        return CountLines(log, "Successfully ran the pipeline for 'fast") >= 3 * kFast &&
               CountLines(log, SuccessLine("slow")) >= 6;
      },
      std::chrono::seconds(60));
  runner.Stop();
  ticker.Stop();
  // Runs already started go on after Stop: wait until every run that reached
  // the source has written its line.
  const bool settled = WaitUntil(
      [&] {
        const std::string log = ReadFile(logPath);
        // Each run asks the source once, so finished runs, good or failed, must add up to the
        // requests. Failures count here too, so that one ends the wait and is reported by the
        // check below.
        return CountLines(log, "Successfully ran the pipeline for '") +
                   CountLines(log, "error: ") ==
               static_cast<int>(source.Requests().size());
      },
      std::chrono::seconds(30));
  // Detached before the file is closed, so that no later line is written to a closed stream. The
  // wait results are checked only after this.
  core::SetLogOutput(nullptr);
  std::fclose(logFile);

  const std::string log = ReadFile(logPath);
  EXPECT_TRUE(enough) << log;
  EXPECT_TRUE(settled) << source.Requests().size() << " requests\n" << log;
  EXPECT_EQ(CountLines(log, "error: "), 0) << log;
  EXPECT_GT(CountLines(log, "tick"), 0);
  // At least 24 + 6 = 30 messages; runs that finished after the threshold was met may add more.
  EXPECT_GE(receiver.Messages().size(), static_cast<size_t>(3 * kFast + 6));
}

}  // namespace
}  // namespace tovalo::testing
