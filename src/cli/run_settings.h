#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "absl/time/time.h"
#include "cli/cli_parser.h"
#include "config/shard.h"
#include "core/logger.h"
#include "metrics/listen_address.h"
#include "schedule/cron_runner.h"

namespace tovalo::cli {

// The run settings: one record per process. GenerateCliApp fills the first
// three fields, option parsing the next three, and the `run` action completes
// LogFilePath in daemon mode and names itself in ChosenCommand. Read-only once
// the `run` action has succeeded.
struct Config {
  std::string ProductName;        // "Tovalo"
  std::string Version;            // the running version
  std::string AppServiceBaseUrl;  // asked about new versions; --app-service-url
  // --no-update-check: neither the interactive offer nor the periodic check.
  bool NoUpdateCheck = false;
  std::string ConfigPath;     // pipeline file; --config, default beside the executable
  bool IsDaemon = false;      // --daemon: skip the interactive start-up checks
  std::string LogFilePath;    // --log; empty: log to standard error
  std::string ChosenCommand;  // "run" once its action succeeded; empty: help only
  // --max-runs: the service-wide bound on runs in flight.
  int MaxRuns = schedule::kDefaultMaxRuns;
  // --shutdown-timeout: how long a stop waits for the runs in flight.
  absl::Duration ShutdownTimeout = absl::Seconds(30);
  // --shard I/N: run only the pipelines of that shard; absent: all of them.
  std::optional<config::Shard> Shard;
  // --spool DIR: keep undelivered messages there; empty: no spool.
  std::string SpoolDir;
  // --state DIR: the state store of pipelines with "state"; empty: none.
  std::string StateDir;
  // --spool-max-bytes: the bound of the whole spool; 0: the spool's default.
  uint64_t SpoolMaxBytes = 0;
  // --max-decode-memory: the ceiling on memory for decoding, shared by every
  // run in flight; 0: the default from the memory the process may use.
  uint64_t MaxDecodeMemory = 0;
  // --metrics-address HOST:PORT: where the metrics endpoint listens; absent: no endpoint.
  std::optional<metrics::ListenAddress> MetricsAddress;
  // --log-format text|json: the form of the log's lines.
  core::LogFormat LogFormat = core::LogFormat::kText;
  // The options' texts as given, checked by the `run` action.
  std::string SpoolMaxBytesText;
  std::string MaxDecodeMemoryText;
  std::string MaxRunsText;
  std::string ShutdownTimeoutText;
  std::string ShardText;
  std::string MetricsAddressText;
  std::string LogFormatText;
};

// The command-line application and the settings it fills. The application's
// `run` action and the caller share the Config; the caller reads it only
// after App.Run has returned.
struct Cli {
  CliApp App;
  std::shared_ptr<cli::Config> Config;
};

}  // namespace tovalo::cli
