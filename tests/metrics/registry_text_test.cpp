// The families of the runs written out whole, headers and samples byte for
// byte: what a scraper and the alert rules read.
#include <gtest/gtest.h>

#include <string>

#include "metrics/registry.h"
#include "support/fake_clock.h"

namespace tovalo::metrics {
namespace {

// The families of the runs alone: from the first of them up to the process
// families, which differ from machine to machine.
std::string RunFamiliesOf(const std::string& text) {
  // The header of the first run family marks the start, so what the registry writes before it,
  // such as its build information, stays out of the comparison.
  const size_t begin = text.find("# HELP tovalo_pipeline_runs_total");
  // This search begins at the start of the text, not at `begin`, so the length computed below is
  // right only while the process families come after the run families.
  const size_t end = text.find("# HELP process_");
  // Without the first header the whole text comes back, so the failed comparison shows what was
  // rendered instead of an empty string.
  if (begin == std::string::npos) return text;
  // substr takes a length, not an end position, hence the subtraction. With no process family in
  // the text the slice runs to its end. Whatever lies between the two markers is kept, so a family
  // added there must be added to the expected text too.
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Feeds one registry two pipelines, one merely tracked and one with a successful and a skipped
// run, then compares the rendered text as a single string. That pins what looser checks would
// miss: the order of families, pipelines and labels, the wording of the HELP lines and how numbers
// are written. A change to one of these has to be repeated in the expected text.
TEST(RegistryTextTest, TheRunFamiliesByteForByte) {
  // The clock is not advanced, so the success is stamped with exactly this moment: 1765700000123
  // ms appears as 1765700000.123 in the last success gauge, which shows that the fraction of a
  // second is kept.
  testing::FakeClock clock(absl::FromUnixMillis(1765700000123));
  Registry registry("1.0", clock);
  // Tracking alone gives a pipeline zero samples in the run counters, the histograms and the
  // in-flight gauge, among others. Last success, requests by code, watermark and commits have no
  // line for "idle", because a zero there would claim a time, an answer or a state that does not
  // exist.
  registry.Track("idle");
  pipeline::RunFigures figures;
  // The plain figures from here to `retries` all differ, so a value written under the wrong family
  // would show up in the comparison.
  figures.status = 200;
  figures.records = 7;
  figures.replaced = 2;
  figures.bytes = 512;
  figures.pages = 3;
  figures.requests = 4;
  figures.retries = 1;
  // These agree with the figures above: 3 answers of 200 and 1 of 503 make the 4 requests. Each
  // code becomes a sample of its own, and the total of 4 is written nowhere, since a reader gets
  // it by summing over the codes.
  figures.requestsByStatus = {{200, 3}, {503, 1}};
  // This flag is what the commit counter's single count for "orders" comes from.
  figures.state.committed = true;
  // Ten seconds before the clock's time, so a watermark gauge filled from the clock would not
  // match. Being a whole second, it is written without a decimal point.
  figures.state.watermark = absl::FromUnixSeconds(1765699990);
  // Raises the in-flight gauge, and the success reported next lowers it again, which is why the
  // expected text has 0 for "orders".
  registry.RunStarted("orders");
  // Histogram buckets are cumulative: each counts the observations up to its bound. The 1.5 s
  // duration is above le="1", so it counts from le="2.5" up to +Inf, with a sum of 1.5. The 20 ms
  // wait is above le="0.01", so it counts from le="0.025" on, with a sum of 0.02.
  registry.RunEnded(pipeline::RunReport{.pipeline = "orders",
                                        .outcome = pipeline::RunOutcome::kSuccess,
                                        .duration = absl::Milliseconds(1500),
                                        .wait = absl::Milliseconds(20),
                                        .figures = figures});
  // A skipped run has no RunStarted before it, and the in-flight gauge must still read 0
  // afterwards. It adds to the no_slot counter alone: both histograms stay at one observation, and
  // the source status stays at the 200 of the run before instead of being overwritten by a report
  // without figures.
  registry.RunEnded(pipeline::RunReport{.pipeline = "orders",
                                        .outcome = pipeline::RunOutcome::kSkipped,
                                        .skipReason = schedule::SkipReason::kNoSlot});
  // In a raw string every line break and space counts, so the lines must stay unindented, and the
  // last sample needs its line break before the closing delimiter. A parenthesis directly followed
  // by a double quote would end the literal early. Within each family "idle" comes before
  // "orders".
  const std::string want =
      R"(# HELP tovalo_pipeline_runs_total Runs of each pipeline by how they ended: success, failure, or skipped; a skipped run says why: its pipeline's own runs were still in progress (overlap), or no slot of the service freed before its next due time (no_slot).
# TYPE tovalo_pipeline_runs_total counter
tovalo_pipeline_runs_total{pipeline="idle",outcome="success"} 0
tovalo_pipeline_runs_total{pipeline="idle",outcome="failure"} 0
tovalo_pipeline_runs_total{pipeline="idle",outcome="skipped",reason="overlap"} 0
tovalo_pipeline_runs_total{pipeline="idle",outcome="skipped",reason="no_slot"} 0
tovalo_pipeline_runs_total{pipeline="orders",outcome="success"} 1
tovalo_pipeline_runs_total{pipeline="orders",outcome="failure"} 0
tovalo_pipeline_runs_total{pipeline="orders",outcome="skipped",reason="overlap"} 0
tovalo_pipeline_runs_total{pipeline="orders",outcome="skipped",reason="no_slot"} 1
tovalo_pipeline_runs_total{pipeline="orders",outcome="skipped",reason="nothing_to_fetch"} 0
# HELP tovalo_pipeline_run_duration_seconds How long the runs that started took, from start to end.
# TYPE tovalo_pipeline_run_duration_seconds histogram
tovalo_pipeline_run_duration_seconds_bucket{pipeline="idle",le="0.05"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="idle",le="0.1"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="idle",le="0.25"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="idle",le="0.5"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="idle",le="1"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="idle",le="2.5"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="idle",le="5"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="idle",le="10"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="idle",le="30"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="idle",le="60"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="idle",le="120"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="idle",le="300"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="idle",le="+Inf"} 0
tovalo_pipeline_run_duration_seconds_sum{pipeline="idle"} 0
tovalo_pipeline_run_duration_seconds_count{pipeline="idle"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="orders",le="0.05"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="orders",le="0.1"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="orders",le="0.25"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="orders",le="0.5"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="orders",le="1"} 0
tovalo_pipeline_run_duration_seconds_bucket{pipeline="orders",le="2.5"} 1
tovalo_pipeline_run_duration_seconds_bucket{pipeline="orders",le="5"} 1
tovalo_pipeline_run_duration_seconds_bucket{pipeline="orders",le="10"} 1
tovalo_pipeline_run_duration_seconds_bucket{pipeline="orders",le="30"} 1
tovalo_pipeline_run_duration_seconds_bucket{pipeline="orders",le="60"} 1
tovalo_pipeline_run_duration_seconds_bucket{pipeline="orders",le="120"} 1
tovalo_pipeline_run_duration_seconds_bucket{pipeline="orders",le="300"} 1
tovalo_pipeline_run_duration_seconds_bucket{pipeline="orders",le="+Inf"} 1
tovalo_pipeline_run_duration_seconds_sum{pipeline="orders"} 1.5
tovalo_pipeline_run_duration_seconds_count{pipeline="orders"} 1
# HELP tovalo_pipeline_run_wait_seconds How long the runs that started waited for a free slot, from their due time to their start; observed when they end.
# TYPE tovalo_pipeline_run_wait_seconds histogram
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="0.005"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="0.01"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="0.025"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="0.05"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="0.1"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="0.25"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="0.5"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="1"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="2.5"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="5"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="10"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="30"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="60"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="idle",le="+Inf"} 0
tovalo_pipeline_run_wait_seconds_sum{pipeline="idle"} 0
tovalo_pipeline_run_wait_seconds_count{pipeline="idle"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="0.005"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="0.01"} 0
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="0.025"} 1
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="0.05"} 1
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="0.1"} 1
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="0.25"} 1
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="0.5"} 1
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="1"} 1
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="2.5"} 1
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="5"} 1
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="10"} 1
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="30"} 1
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="60"} 1
tovalo_pipeline_run_wait_seconds_bucket{pipeline="orders",le="+Inf"} 1
tovalo_pipeline_run_wait_seconds_sum{pipeline="orders"} 0.02
tovalo_pipeline_run_wait_seconds_count{pipeline="orders"} 1
# HELP tovalo_pipeline_last_success_timestamp_seconds When the last successful run of each pipeline ended, in seconds since the Unix epoch; absent before the first success.
# TYPE tovalo_pipeline_last_success_timestamp_seconds gauge
tovalo_pipeline_last_success_timestamp_seconds{pipeline="orders"} 1765700000.123
# HELP tovalo_pipeline_runs_in_flight Runs of each pipeline in progress at the moment.
# TYPE tovalo_pipeline_runs_in_flight gauge
tovalo_pipeline_runs_in_flight{pipeline="idle"} 0
tovalo_pipeline_runs_in_flight{pipeline="orders"} 0
# HELP tovalo_pipeline_source_status The final HTTP status the source gave the last run of each pipeline; 0 when no answer came.
# TYPE tovalo_pipeline_source_status gauge
tovalo_pipeline_source_status{pipeline="idle"} 0
tovalo_pipeline_source_status{pipeline="orders"} 200
# HELP tovalo_pipeline_records_total Records sent to the queue.
# TYPE tovalo_pipeline_records_total counter
tovalo_pipeline_records_total{pipeline="idle"} 0
tovalo_pipeline_records_total{pipeline="orders"} 7
# HELP tovalo_pipeline_records_replaced_total Records left out of sent messages because a later record had the same key.
# TYPE tovalo_pipeline_records_replaced_total counter
tovalo_pipeline_records_replaced_total{pipeline="idle"} 0
tovalo_pipeline_records_replaced_total{pipeline="orders"} 2
# HELP tovalo_pipeline_message_bytes_total Bytes of the messages sent to the queue.
# TYPE tovalo_pipeline_message_bytes_total counter
tovalo_pipeline_message_bytes_total{pipeline="idle"} 0
tovalo_pipeline_message_bytes_total{pipeline="orders"} 512
# HELP tovalo_pipeline_pages_total Pages the source answered, over all runs that started, whether they succeeded or failed; a pipeline without pagination has one per answered request.
# TYPE tovalo_pipeline_pages_total counter
tovalo_pipeline_pages_total{pipeline="idle"} 0
tovalo_pipeline_pages_total{pipeline="orders"} 3
# HELP tovalo_pipeline_source_requests_total Requests made to the source, each attempt one, by the final HTTP status of their answer; code 0 when no answer came.
# TYPE tovalo_pipeline_source_requests_total counter
tovalo_pipeline_source_requests_total{pipeline="orders",code="200"} 3
tovalo_pipeline_source_requests_total{pipeline="orders",code="503"} 1
# HELP tovalo_pipeline_source_retries_total Attempts made after the first of a request, under the pipeline's retry.
# TYPE tovalo_pipeline_source_retries_total counter
tovalo_pipeline_source_retries_total{pipeline="idle"} 0
tovalo_pipeline_source_retries_total{pipeline="orders"} 1
# HELP tovalo_state_watermark_timestamp_seconds Where each pipeline with time-based state left off, in seconds since the Unix epoch.
# TYPE tovalo_state_watermark_timestamp_seconds gauge
tovalo_state_watermark_timestamp_seconds{pipeline="orders"} 1765699990
# HELP tovalo_state_commits_total Times each pipeline with state moved it after delivering a message.
# TYPE tovalo_state_commits_total counter
tovalo_state_commits_total{pipeline="orders"} 1
)";
  // Render gives the whole text at once, and the helper cuts it down to the run families, so
  // values that depend on the machine cannot make this fail.
  EXPECT_EQ(RunFamiliesOf(registry.Render()), want);
}

}  // namespace
}  // namespace tovalo::metrics
