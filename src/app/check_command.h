#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "app/command_args.h"
#include "app/loaded_pipelines.h"
#include "app/options.h"
#include "config/shard.h"

namespace tovalo::app {

// One thing `check` found, at one place of the file.
struct Finding {
  enum class Severity { kError, kWarning };
  // Where: the keys and list positions that lead to the value, joined by
  // dots ("pipelines.0.timezone"), or "(root)"; "" for the file as a whole.
  std::string path;
  Severity severity = Severity::kError;
  std::string message;
  // Where in the file, counted from 1 (columns in bytes): the place of a
  // fault of the JSON text, or where the value at `path` begins; 0 when not
  // known.
  int line = 0;
  int column = 0;
  // The line of the text report (after "warning: " for a warning).
  std::string text;
};

// What `tovalo check` finds in a pipeline file.
struct CheckReport {
  std::string configPath;
  // Everything found, errors of every stage and warnings, in the order of
  // the stages: the environment values, the schema, the time zones and
  // schedules, then the warnings.
  std::vector<Finding> findings;
  // The start-up failures, in the very words `run` logs them; `run` starts
  // only when there are none.
  std::vector<std::string> errors;
  // Doubtful but accepted: they never change whether `run` starts (the
  // texts of the warnings among `findings`).
  std::vector<std::string> warnings;
  // The pipelines that were built, in file order.
  struct Plan {
    std::string name;
    std::string timezone;
    std::string cronPattern;
    absl::TimeZone zone;
    // Whose schedule gives the run times.
    std::shared_ptr<const pipeline::BuiltPipeline> built;
  };
  std::vector<Plan> pipelines;
  // The run times each plan lists from `from`: made one pipeline at a time
  // while the report is written (NextRunsOf), never all held at once.
  int nextRuns = 0;
  absl::Time from;
  // With `--shard I/N`: the shard asked about and the names of the pipelines
  // that fall to it, in file order (those `run --shard I/N` would run).
  std::optional<config::Shard> shard;
  std::vector<std::string> shardPipelines;

  bool ok() const { return errors.empty(); }
};

// Makes every check that `run` makes before it starts, on the file at
// `configPath` (read once), then the warnings; lists `nextRuns` run times of
// each pipeline from `now`, and with a `shard` the pipelines that fall to it.
// Where `run` stops at the first failing stage, `check` goes on through every
// stage and reports everything it finds: every variable that is not set, every
// schema violation (with suggestions for near misses), and every time zone
// and schedule that cannot be built.
CheckReport CheckPipelineFile(const std::string& configPath, int nextRuns, absl::Time now,
                              const std::optional<config::Shard>& shard = std::nullopt);

// The same on a file already loaded; what `once` warns about before its run.
CheckReport CheckLoadedPipelines(const LoadedPipelines& loaded, const std::string& configPath,
                                 int nextRuns, absl::Time now,
                                 const std::optional<config::Shard>& shard = std::nullopt);

// The next run times of `plan` the report lists.
[[nodiscard]] std::vector<absl::Time> NextRunsOf(const CheckReport& report,
                                                 const CheckReport::Plan& plan);

// The report as text, and as one JSON document, handed to `write` in pieces
// as they are made (the run times one pipeline at a time), so that a large
// file's report is never held whole. Not masked yet.
using CheckWriter = std::function<void(std::string_view piece)>;
void WriteCheckText(const CheckReport& report, const CheckWriter& write);
void WriteCheckJson(const CheckReport& report, const CheckWriter& write);

// `tovalo check [--config PATH] [--format text|json] [--next N] [--shard I/N]
// [--strict]`: the report on standard output with secrets masked; status 0
// when `run` would start, 1 when it would not (with --strict, also when there
// is a warning). A refused value is a usage error.
[[nodiscard]] Result<int> RunCheck(const Options& options, const CommandArgs& args);
OperatorCommand CheckCommand();

}  // namespace tovalo::app
