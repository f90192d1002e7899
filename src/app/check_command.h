#pragma once

#include <optional>
#include <string>
#include <vector>

#include "absl/time/time.h"
#include "app/options.h"
#include "config/shard.h"

namespace tovalo::app {

// What `tovalo check` finds in a pipeline file.
struct CheckReport {
  std::string configPath;
  // The start-up failures, in the very words `run` logs them; `run` starts
  // only when there are none.
  std::vector<std::string> errors;
  // Doubtful but accepted: they never change whether `run` starts.
  std::vector<std::string> warnings;
  // The pipelines that were built, in file order, with their next run times
  // (as many as asked for).
  struct Plan {
    std::string name;
    std::string timezone;
    std::string cronPattern;
    absl::TimeZone zone;
    std::vector<absl::Time> nextRuns;
  };
  std::vector<Plan> pipelines;
  // With `--shard I/N`: the shard asked about and the names of the pipelines
  // that fall to it, in file order (those `run --shard I/N` would run).
  std::optional<config::Shard> shard;
  std::vector<std::string> shardPipelines;

  bool ok() const { return errors.empty(); }
};

// Makes every check that `run` makes before it starts, on the file at
// `configPath` (GetPipelines, then BuildPipeline for each pipeline), then the
// warnings; lists `nextRuns` run times of each pipeline from `now`, and with
// a `shard` the pipelines that fall to it.
CheckReport CheckPipelineFile(const std::string& configPath, int nextRuns, absl::Time now,
                              const std::optional<config::Shard>& shard = std::nullopt);

// The report as text, and as one JSON document. Neither is masked yet.
std::string FormatCheckText(const CheckReport& report);
std::string FormatCheckJson(const CheckReport& report);

// `tovalo check [--config PATH] [--format text|json] [--next N] [--shard I/N]`:
// the report on
// standard output with secrets masked; status 0 when `run` would start, 1
// when it would not, kExitUsage for a wrong command line.
int CheckCommand(const Options& options, const std::vector<std::string>& args);

}  // namespace tovalo::app
