// The text the metrics endpoint serves: escaping, the histogram, the counts
// of runs by outcome, and families added by others.
#include "metrics/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "support/fake_clock.h"

namespace tovalo::metrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const absl::Time kNow = absl::FromUnixMillis(1765700000123);

// Figures left out stay at their defaults. The skip reason and the wait are not parameters; tests
// that need them set them on the returned report.
pipeline::RunReport Report(std::string name, pipeline::RunOutcome outcome, absl::Duration took,
                           pipeline::RunFigures figures = {}) {
  return pipeline::RunReport{
      .pipeline = std::move(name), .outcome = outcome, .duration = took, .figures = figures};
}

// The sample lines of `text` that start with `prefix`.
std::vector<std::string> Samples(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  for (absl::string_view line : absl::StrSplit(text, '\n')) {
    // A bare family name as prefix also takes in its _bucket, _sum and _count lines, but not the
    // "# TYPE" line, which starts with "#". The line is a view into text, so it is copied into the
    // result.
    if (absl::StartsWith(line, prefix)) out.emplace_back(line);
  }
  return out;
}

TEST(RegistryTest, LabelValuesAreEscapedAsTheFormatSays) {
  struct Case {
    std::string name;
    std::string value;
    std::string want;
  };
  // Two layers of escaping meet here. In "all at once" the value is three characters (backslash,
  // quote, line feed) and the wanted text is six: each turns into a backslash and one more. A
  // backslash added for the quote must not be escaped again. Tabs and UTF-8 bytes pass unchanged.
  const Case cases[] = {
      {"plain", "orders", "orders"},
      {"double quote", "a\"b", "a\\\"b"},
      {"backslash", "C:\\feeds", "C:\\\\feeds"},
      {"line feed", "two\nlines", "two\\nlines"},
      {"all at once", "\\\"\n", "\\\\\\\"\\n"},
      {"other bytes pass", "tab\there \xc3\xa9", "tab\there \xc3\xa9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.value), c.want) << c.name;
    // A fresh registry for each case, so the sample can only come from this name. Track alone is
    // enough to make the gauge appear, at 0.
    Registry registry("1.0");
    registry.Track(c.value);
    EXPECT_THAT(registry.Render(),
                HasSubstr("tovalo_pipeline_runs_in_flight{pipeline=\"" + c.want + "\"} 0\n"))
        << c.name;
  }
}

TEST(RegistryTest, SampleValuesReadBackExactly) {
  struct Case {
    double value;
    std::string want;
  };
  // The timestamp has 13 significant digits; the usual six of a stream or %g would turn it into
  // 1.7657e+09 and lose the time of day. On the other side, 0.05 must not grow the digits of its
  // binary approximation.
  const Case cases[] = {{0, "0"},
                        {1, "1"},
                        {0.05, "0.05"},
                        {300, "300"},
                        {1.5e-7, "1.5e-07"},
                        {1765700000.123, "1765700000.123"},
                        {std::numeric_limits<double>::infinity(), "+Inf"},
                        {-std::numeric_limits<double>::infinity(), "-Inf"}};
  for (const Case& c : cases) EXPECT_EQ(SampleValue(c.value), c.want) << c.want;
}

TEST(RegistryTest, TheHistogramIsCumulativeWithSumAndCount) {
  testing::FakeClock clock(kNow);
  Registry registry("1.0", clock);
  // Chosen around the bounds: 50 ms lies exactly on 0.05 and counts there, as "le" includes its
  // bound; 62.5 ms first counts at 0.1; 3 s at 5; 400 s is past the last bound of 300 and counts
  // only in +Inf. The sum is 0.05 + 0.0625 + 3 + 400 = 403.1125.
  const absl::Duration took[] = {absl::Milliseconds(50), absl::Microseconds(62500),
                                 absl::Seconds(3), absl::Seconds(400)};
  // Two waits of zero land in the lowest bucket, 20 ms is first counted at 0.025 and 2 s at 2.5,
  // which gives the 2, 3 and 4 below and the sum of 2.02.
  const absl::Duration waited[] = {absl::ZeroDuration(), absl::Milliseconds(20), absl::Seconds(2),
                                   absl::ZeroDuration()};
  for (int i = 0; i < 4; ++i) {
    registry.RunStarted("a");
    pipeline::RunReport report = Report("a", pipeline::RunOutcome::kSuccess, took[i]);
    report.wait = waited[i];
    registry.RunEnded(report);
  }
  // Skipped runs took no time and are in neither histogram, whatever they
  // waited.
  pipeline::RunReport skipped = Report("a", pipeline::RunOutcome::kSkipped, absl::ZeroDuration());
  skipped.skipReason = schedule::SkipReason::kNoSlot;
  // Were this wait counted, the wait sum would be 7.02 and its count 5.
  skipped.wait = absl::Seconds(5);
  registry.RunEnded(skipped);
  const std::string text = registry.Render();
  // The whole list is compared, so the order is tested too: rising bounds, then +Inf, the sum and
  // the count. The +Inf bucket must equal the count.
  EXPECT_EQ(Samples(text, "tovalo_pipeline_run_duration_seconds"),
            (std::vector<std::string>{
                R"(tovalo_pipeline_run_duration_seconds_bucket{pipeline="a",le="0.05"} 1)",
                R"(tovalo_pipeline_run_duration_seconds_bucket{pipeline="a",le="0.1"} 2)",
                R"(tovalo_pipeline_run_duration_seconds_bucket{pipeline="a",le="0.25"} 2)",
                R"(tovalo_pipeline_run_duration_seconds_bucket{pipeline="a",le="0.5"} 2)",
                R"(tovalo_pipeline_run_duration_seconds_bucket{pipeline="a",le="1"} 2)",
                R"(tovalo_pipeline_run_duration_seconds_bucket{pipeline="a",le="2.5"} 2)",
                R"(tovalo_pipeline_run_duration_seconds_bucket{pipeline="a",le="5"} 3)",
                R"(tovalo_pipeline_run_duration_seconds_bucket{pipeline="a",le="10"} 3)",
                R"(tovalo_pipeline_run_duration_seconds_bucket{pipeline="a",le="30"} 3)",
                R"(tovalo_pipeline_run_duration_seconds_bucket{pipeline="a",le="60"} 3)",
                R"(tovalo_pipeline_run_duration_seconds_bucket{pipeline="a",le="120"} 3)",
                R"(tovalo_pipeline_run_duration_seconds_bucket{pipeline="a",le="300"} 3)",
                R"(tovalo_pipeline_run_duration_seconds_bucket{pipeline="a",le="+Inf"} 4)",
                R"(tovalo_pipeline_run_duration_seconds_sum{pipeline="a"} 403.1125)",
                R"(tovalo_pipeline_run_duration_seconds_count{pipeline="a"} 4)",
            }));
  EXPECT_THAT(text, HasSubstr("# TYPE tovalo_pipeline_run_duration_seconds histogram\n"));
  for (const std::string line : {
           R"(tovalo_pipeline_run_wait_seconds_bucket{pipeline="a",le="0.005"} 2)",
           R"(tovalo_pipeline_run_wait_seconds_bucket{pipeline="a",le="0.025"} 3)",
           R"(tovalo_pipeline_run_wait_seconds_bucket{pipeline="a",le="2.5"} 4)",
           R"(tovalo_pipeline_run_wait_seconds_bucket{pipeline="a",le="+Inf"} 4)",
           R"(tovalo_pipeline_run_wait_seconds_sum{pipeline="a"} 2.02)",
           R"(tovalo_pipeline_run_wait_seconds_count{pipeline="a"} 4)",
       }) {
    // The line feed closes the match: without it a wanted count of 2 would also be found in a line
    // that ends in 25.
    EXPECT_THAT(text, HasSubstr(line + "\n")) << line;
  }
}

TEST(RegistryTest, RunsAreCountedByOutcomeAndOnlySentRecordsCount) {
  testing::FakeClock clock(kNow);
  Registry registry("0.0.1-alpha.3", clock);
  // Tracked but never run: it shows which series exist from the start, at 0.
  registry.Track("idle");
  registry.RunStarted("b");
  // Three starts and two ends in this test leave one run in flight; the skipped reports further
  // down must not bring that to zero or below.
  registry.RunStarted("b");
  // Only these figures may reach the totals. With the failed run's added, records would be 8,
  // replaced 3 and bytes 170 instead of 3, 2 and 100.
  registry.RunEnded(Report("b", pipeline::RunOutcome::kSuccess, absl::Seconds(1),
                           {.status = 200, .records = 3, .replaced = 2, .bytes = 100}));
  registry.RunStarted("b");
  // A message that did not reach the queue was not sent.
  registry.RunEnded(Report("b", pipeline::RunOutcome::kFailure, absl::Seconds(1),
                           {.status = 200, .records = 5, .replaced = 1, .bytes = 70}));
  pipeline::RunReport overlapped = Report("b", pipeline::RunOutcome::kSkipped, {});
  overlapped.skipReason = schedule::SkipReason::kOverlap;
  registry.RunEnded(overlapped);
  // The same report twice counts as two skipped runs: reports are added up, not told apart.
  registry.RunEnded(overlapped);
  pipeline::RunReport noSlot = overlapped;
  noSlot.skipReason = schedule::SkipReason::kNoSlot;
  noSlot.wait = absl::Seconds(5);
  registry.RunEnded(noSlot);

  const std::string text = registry.Render();
  const std::vector<std::string> want = {
      R"(tovalo_build_info{version="0.0.1-alpha.3"} 1)",
      R"(tovalo_pipeline_runs_total{pipeline="b",outcome="success"} 1)",
      R"(tovalo_pipeline_runs_total{pipeline="b",outcome="failure"} 1)",
      R"(tovalo_pipeline_runs_total{pipeline="b",outcome="skipped",reason="overlap"} 2)",
      R"(tovalo_pipeline_runs_total{pipeline="b",outcome="skipped",reason="no_slot"} 1)",
      R"(tovalo_pipeline_runs_total{pipeline="idle",outcome="success"} 0)",
      R"(tovalo_pipeline_runs_total{pipeline="idle",outcome="skipped",reason="no_slot"} 0)",
      R"(tovalo_pipeline_last_success_timestamp_seconds{pipeline="b"} 1765700000.123)",
      R"(tovalo_pipeline_runs_in_flight{pipeline="b"} 1)",
      R"(tovalo_pipeline_runs_in_flight{pipeline="idle"} 0)",
      R"(tovalo_pipeline_source_status{pipeline="b"} 200)",
      R"(tovalo_pipeline_source_status{pipeline="idle"} 0)",
      R"(tovalo_pipeline_records_total{pipeline="b"} 3)",
      R"(tovalo_pipeline_records_replaced_total{pipeline="b"} 2)",
      R"(tovalo_pipeline_message_bytes_total{pipeline="b"} 100)",
  };
  for (const std::string& line : want) EXPECT_THAT(text, HasSubstr(line + "\n")) << line;
  // A pipeline that has not succeeded gets no timestamp at all; a 0 would read as a success in
  // 1970.
  EXPECT_THAT(text, Not(HasSubstr(R"(last_success_timestamp_seconds{pipeline="idle"})")));
  for (const char* family :
       {"process_resident_memory_bytes", "process_open_fds", "process_cpu_seconds_total",
        "process_start_time_seconds", "process_threads"}) {
    // The values depend on the test's own process, so only their presence is checked. The space
    // after the name picks the sample without labels and keeps out longer names.
    EXPECT_EQ(Samples(text, std::string(family) + " ").size(), 1u) << family;
  }
  // The text format wants a line feed after the last line as well.
  EXPECT_TRUE(text.ends_with("\n"));
}

// A pipeline a reload removed leaves no series behind (an alert on them would
// fire for ever), but a run still in flight is counted until it ends.
TEST(RegistryTest, ForgottenPipelinesLeaveNoSeries) {
  testing::FakeClock clock(kNow);
  Registry registry("1.0", clock);
  // Three states before the removal: "idle" has not run, "busy" has a run in flight, "back" has a
  // finished run behind it.
  registry.Track("idle");
  registry.Track("busy");
  registry.Track("back");
  registry.RunStarted("busy");
  registry.RunStarted("back");
  registry.RunEnded(Report("back", pipeline::RunOutcome::kSuccess, absl::Seconds(1)));
  for (const char* name : {"idle", "busy", "back"}) registry.Forget(name);

  // Renders anew at every call, so it shows the state after the latest step. The closing quote in
  // the match keeps a name from matching a longer one that begins with it.
  const auto seriesOf = [&registry](const std::string& name) {
    std::vector<std::string> out;
    for (absl::string_view line : absl::StrSplit(registry.Render(), '\n')) {
      if (absl::StrContains(line, "pipeline=\"" + name + "\"")) out.emplace_back(line);
    }
    return out;
  };
  EXPECT_THAT(seriesOf("idle"), ::testing::IsEmpty());
  EXPECT_THAT(seriesOf("back"), ::testing::IsEmpty());
  // Forget must not drop a pipeline whose run is still open, or the end of that run would have
  // nowhere to be counted.
  EXPECT_THAT(seriesOf("busy"),
              ::testing::Contains(R"(tovalo_pipeline_runs_in_flight{pipeline="busy"} 1)"));

  // The run in flight ends and is counted; then the series go.
  registry.RunEnded(Report("busy", pipeline::RunOutcome::kSuccess, absl::Seconds(1)));
  EXPECT_THAT(seriesOf("busy"), ::testing::IsEmpty());
  // A report decided before the removal brings nothing back.
  pipeline::RunReport late = Report("idle", pipeline::RunOutcome::kSkipped, {});
  late.skipReason = schedule::SkipReason::kNoSlot;
  registry.RunEnded(late);
  // In the other tests RunStarted on a name that was not tracked creates its series, so the
  // registry has to tell a forgotten name from a new one; erasing its entry alone would let this
  // call bring it back.
  registry.RunStarted("idle");
  EXPECT_THAT(seriesOf("idle"), ::testing::IsEmpty());

  // Added again by a later reload: its series start afresh.
  registry.Track("back");
  // "back" had one success before it was forgotten. A count of 0 and no success timestamp show
  // that nothing of its earlier life was kept.
  EXPECT_THAT(
      seriesOf("back"),
      ::testing::Contains(R"(tovalo_pipeline_runs_total{pipeline="back",outcome="success"} 0)"));
  EXPECT_THAT(
      seriesOf("back"),
      ::testing::Not(::testing::Contains(::testing::HasSubstr("last_success_timestamp_seconds"))));
}

// Requests count however the run ended: a failed run asked the source as
// much as a good one. Codes appear once seen, 0 for requests without answer.
TEST(RegistryTest, PagesRequestsAndRetriesCountEveryRunThatStarted) {
  Registry registry("1.0");
  registry.Track("idle");
  registry.RunStarted("p");
  // In both runs the codes add up to the requests: 3 + 2 = 5 here and 2 + 1 = 3 in the failed one.
  // Together they make 4 pages, 4 retries and 3 + 1 = 4 requests with code 200.
  registry.RunEnded(Report("p", pipeline::RunOutcome::kSuccess, absl::Seconds(1),
                           {.status = 200,
                            .pages = 3,
                            .requests = 5,
                            .retries = 2,
                            .requestsByStatus = {{200, 3}, {503, 2}}}));
  registry.RunStarted("p");
  registry.RunEnded(
      Report("p", pipeline::RunOutcome::kFailure, absl::Seconds(1),
             {.pages = 1, .requests = 3, .retries = 2, .requestsByStatus = {{0, 2}, {200, 1}}}));
  pipeline::RunReport skipped = Report("p", pipeline::RunOutcome::kSkipped, {});
  skipped.skipReason = schedule::SkipReason::kOverlap;
  registry.RunEnded(skipped);

  const std::string text = registry.Render();
  const std::vector<std::string> want = {
      "# TYPE tovalo_pipeline_pages_total counter",
      R"(tovalo_pipeline_pages_total{pipeline="p"} 4)",
      R"(tovalo_pipeline_pages_total{pipeline="idle"} 0)",
      "# TYPE tovalo_pipeline_source_requests_total counter",
      R"(tovalo_pipeline_source_requests_total{pipeline="p",code="0"} 2)",
      R"(tovalo_pipeline_source_requests_total{pipeline="p",code="200"} 4)",
      R"(tovalo_pipeline_source_requests_total{pipeline="p",code="503"} 2)",
      "# TYPE tovalo_pipeline_source_retries_total counter",
      R"(tovalo_pipeline_source_retries_total{pipeline="p"} 4)",
      R"(tovalo_pipeline_source_retries_total{pipeline="idle"} 0)",
  };
  for (const std::string& line : want) EXPECT_THAT(text, HasSubstr(line + "\n")) << line;
  // Unlike pages and retries, which show 0 from Track on, the requests have no line for "idle", as
  // there is no code yet to label one with.
  EXPECT_THAT(text, Not(HasSubstr(R"(tovalo_pipeline_source_requests_total{pipeline="idle")")));
}

TEST(RegistryTest, CollectorsAppendTheirFamiliesAtEachRendering) {
  Registry registry("1.0");
  int calls = 0;
  // A collector is handed the text under construction and has to append to it; replacing it would
  // wipe out the families written before.
  registry.AddCollector([&calls](std::string& out) {
    ++calls;
    out += "# TYPE spool_items gauge\nspool_items 7\n";
  });
  // Also fixes the order: the collector's text comes after the registry's own families.
  EXPECT_TRUE(registry.Render().ends_with("spool_items 7\n"));
  EXPECT_THAT(registry.Render(), HasSubstr("spool_items 7\n"));
  // Two renderings, two calls: the collector's text is asked for again and not kept from the first
  // time.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tovalo::metrics
