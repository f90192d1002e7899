/*
 * Describes the `run` command and turns what was typed into a checked Config. GenerateCliApp makes
 * one Config, fills in defaults and hands it to every flag's callback; flags whose values need
 * parsing just store their text. The command's action then expects those callbacks to be done:
 * RunAction has ReadRunBounds parse and check the texts, settles the log path, calls the
 * interactive start where one is due, and names the chosen command last. The service itself is not
 * started here; the result is the Config, returned beside the app.
 */
#include "cli/cli.h"

#include <charconv>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "cli/file_structure.h"
#include "spool/spool.h"

namespace tovalo::cli {
namespace {

// A value from the command line in a message: quoted, control bytes escaped.
std::string Quoted(const std::string& text) { return "\"" + absl::CHexEscape(text) + "\""; }

// The texts of --max-runs and --shutdown-timeout, checked before anything
// else is asked or started.
Status ReadRunBounds(Config& config) {
  // An empty text leaves the parsed field at the value Config gave it. The blocks below follow the
  // same pattern, and the first bad value ends the function, with the fields before it already
  // set.
  if (!config.MaxRunsText.empty()) {
    int maxRuns = 0;
    // SimpleAtoi refuses trailing characters and numbers too large for an int, so "12x" and
    // "3000000000" fail there, while "0" parses and fails the second test.
    if (!absl::SimpleAtoi(config.MaxRunsText, &maxRuns) || maxRuns < 1) {
      return Fail(
          absl::StrFormat("invalid value %s for --max-runs: want a whole number of at least 1",
                          Quoted(config.MaxRunsText)));
    }
    config.MaxRuns = maxRuns;
  }
  if (!config.ShutdownTimeoutText.empty()) {
    absl::Duration timeout;
    // ParseDuration also accepts "-5s" and "inf", which is why both are excluded by hand. Zero
    // passes.
    if (!absl::ParseDuration(config.ShutdownTimeoutText, &timeout) ||
        timeout < absl::ZeroDuration() || timeout == absl::InfiniteDuration()) {
      return Fail(absl::StrFormat(
          "invalid value %s for --shutdown-timeout: want a duration such as 30s or 2m",
          Quoted(config.ShutdownTimeoutText)));
    }
    config.ShutdownTimeout = timeout;
  }
  if (!config.ShardText.empty()) {
    Result<config::Shard> shard = config::ParseShardHere(config.ShardText);
    // The parser's message explains the fault in the value, so it only needs the flag's name in
    // front.
    if (!shard) return Fail("invalid value for --shard: " + shard.error().message());
    config.Shard = *shard;
  }
  if (!config.SpoolMaxBytesText.empty()) {
    Result<uint64_t> bound = ParseSpoolMaxBytes(config.SpoolMaxBytesText);
    if (!bound) return Fail(bound.error());
    // This waits until all flags are stored, because --spool may follow --spool-max-bytes on the
    // command line. A bound without a folder is an error instead of being ignored.
    if (config.SpoolDir.empty()) {
      return Fail(absl::StrFormat("invalid value %s for --spool-max-bytes: no --spool DIR given",
                                  Quoted(config.SpoolMaxBytesText)));
    }
    config.SpoolMaxBytes = *bound;
  }
  if (!config.MaxDecodeMemoryText.empty()) {
    // The error passes through unchanged, as ParseMaxDecodeMemory already names the flag and
    // quotes the value. The address parser below does not know its flag, so its message is
    // wrapped.
    TOVALO_ASSIGN_OR_RETURN(config.MaxDecodeMemory,
                            ParseMaxDecodeMemory(config.MaxDecodeMemoryText));
  }
  if (!config.MetricsAddressText.empty()) {
    Result<metrics::ListenAddress> address = metrics::ParseListenAddress(config.MetricsAddressText);
    if (!address) {
      return Fail(absl::StrFormat("invalid value %s for --metrics-address: %s",
                                  Quoted(config.MetricsAddressText), address.error().message()));
    }
    config.MetricsAddress = *address;
  }
  if (!config.LogFormatText.empty()) {
    if (config.LogFormatText != "text" && config.LogFormatText != "json") {
      return Fail(absl::StrFormat("invalid value %s for --log-format: want text or json",
                                  Quoted(config.LogFormatText)));
    }
    // Just two texts get past the check above, so whatever is not json is text.
    config.LogFormat =
        config.LogFormatText == "json" ? core::LogFormat::kJson : core::LogFormat::kText;
  }
  return {};
}

}  // namespace

// Strips an optional unit and multiplies: "4GiB" leaves "4" with a unit of 2^30 and gives
// 4294967296, while "512" is 512 bytes. The suffix must match in case and follow the digits
// directly; "4 GiB" fails because the space is left over.
Result<uint64_t> ParseMaxDecodeMemory(const std::string& text) {
  std::string_view digits = text;
  uint64_t unit = 1;
  if (digits.ends_with("MiB")) {
    unit = uint64_t{1} << 20;
  } else if (digits.ends_with("GiB")) {
    unit = uint64_t{1} << 30;
  }
  // Both suffixes are three characters long, so one removal serves either; another unit of a
  // different length would need its own.
  if (unit > 1) digits.remove_suffix(3);
  uint64_t count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  // from_chars stops at the first character it cannot use, so comparing `end` is what rejects
  // "4GB". The limit is divided by the unit because the product could wrap: the largest count for
  // GiB is 17179869183, and one more would multiply to 0.
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || count < 1 ||
      count > std::numeric_limits<uint64_t>::max() / unit) {
    return Fail(absl::StrFormat(
        "invalid value %s for --max-decode-memory: want a whole number of bytes, at least 1, "
        "or of MiB or GiB such as 4GiB",
        Quoted(text)));
  }
  return count * unit;
}

// Takes plain bytes without a unit, so "1GiB" is refused here although --max-decode-memory accepts
// it. Zero parses but is refused, as is a number beyond 64 bits.
Result<uint64_t> ParseSpoolMaxBytes(const std::string& text) {
  uint64_t bound = 0;
  if (!absl::SimpleAtoi(text, &bound) || bound < 1) {
    return Fail(absl::StrFormat(
        "invalid value %s for --spool-max-bytes: want a whole number of bytes, at least 1",
        Quoted(text)));
  }
  return bound;
}

// Every slash at the end goes, not just one. A text made of slashes alone ends up empty, where
// ends_with is false and the loop stops before pop_back could meet an empty string.
std::string TrimAppServiceUrl(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

namespace {

Status RunAction(Config& config, const InteractiveStart& interactiveStart) {
  TOVALO_RETURN_IF_ERROR(ReadRunBounds(config));
  // This must come before "-" is cleared. With --daemon and --log - the path is not empty here, so
  // the default is skipped and the path is emptied afterwards; in the other order the default file
  // would replace the chosen standard error.
  if (config.IsDaemon && config.LogFilePath.empty()) config.LogFilePath = defaultLogFilePath();
  // "-" is standard error, in daemon mode too: under a supervisor that keeps
  // it (the journal, a container runtime), the log needs no file of its own.
  if (config.LogFilePath == "-") config.LogFilePath.clear();
  if (!config.IsDaemon && !config.NoUpdateCheck) {
    // Without the update offer the interactive start has nothing to ask.
    if (!interactiveStart) {
      // An empty callback matters on this path alone: with --daemon or --no-update-check it is not
      // called.
      return Fail("interactive start is not available in this build; start with --daemon");
    }
    TOVALO_RETURN_IF_ERROR(interactiveStart(config));
  }
  // Set last, so an error from the checks or from the interactive start leaves the command
  // unchosen.
  config.ChosenCommand = "run";
  return {};
}

}  // namespace

Cli GenerateCliApp(const std::string& version, const std::string& appServiceBaseUrl,
                   const std::string& productName, InteractiveStart interactiveStart) {
  // The callbacks, the action and the returned Cli each hold this pointer. They all see one
  // Config, and it outlives this function for as long as any of them does.
  auto config = std::make_shared<Config>();
  config->ProductName = productName;
  config->Version = version;
  config->AppServiceBaseUrl = appServiceBaseUrl;
  // This is the effective default, which --config overwrites; the flag's DefaultText only
  // describes it.
  config->ConfigPath = defaultConfigFilePath();

  CliApp app;
  app.Name = absl::StrFormat("%s v%s", productName, version);
  app.HelpName = "tovalo";
  app.Description =
      "A Command Line Application to Extract Data and REST API and push it over to a Sendaro "
      "instance";

  CliFlag configFlag;
  configFlag.Name = "config";
  configFlag.Alias = "c";
  configFlag.Usage =
      "The `CONFIG_FILE_PATH` for the JSON file where the pipelines are to be found.";
  configFlag.DefaultText = "\"" + defaultConfigFilePath() + "\"";
  configFlag.SetText = [config](const std::string& path) { config->ConfigPath = path; };

  CliFlag daemonFlag;
  daemonFlag.Name = "daemon";
  daemonFlag.Alias = "d";
  daemonFlag.Usage =
      absl::StrFormat("Run in the background. It will log to '%s' by default if running as daemon",
                      defaultLogFilePath());
  daemonFlag.DefaultText = "false";
  // A switch delivers a bool, so it leaves no text for ReadRunBounds to parse.
  daemonFlag.SetSwitch = [config](bool on) { config->IsDaemon = on; };

  CliFlag logFlag;
  logFlag.Name = "log";
  logFlag.Alias = "l";
  logFlag.Usage =
      "Append the log to `LOG_FILE_PATH` instead of writing it to standard error (created if "
      "missing); - is standard error";
  logFlag.SetText = [config](const std::string& path) { config->LogFilePath = path; };

  CliFlag maxRunsFlag;
  maxRunsFlag.Name = "max-runs";
  maxRunsFlag.Usage =
      "At most `N` runs in flight at once in the whole service; a due run past it waits for a "
      "free slot, first come first served";
  maxRunsFlag.DefaultText = std::to_string(schedule::kDefaultMaxRuns);
  // The callback returns no status and so could not report a bad number; it keeps the text for
  // ReadRunBounds.
  maxRunsFlag.SetText = [config](const std::string& text) { config->MaxRunsText = text; };

  CliFlag shutdownTimeoutFlag;
  shutdownTimeoutFlag.Name = "shutdown-timeout";
  shutdownTimeoutFlag.Usage =
      "On SIGTERM or SIGINT, wait at most `DURATION` (e.g. 30s, 2m) for the runs in flight";
  // This code does not parse the "30s". While ShutdownTimeoutText is empty, ShutdownTimeout keeps
  // its initial value from Config, so the two must be kept in step.
  shutdownTimeoutFlag.DefaultText = "30s";
  shutdownTimeoutFlag.SetText = [config](const std::string& text) {
    config->ShutdownTimeoutText = text;
  };

  CliFlag shardFlag;
  shardFlag.Name = "shard";
  shardFlag.Usage =
      "Run only the pipelines of shard `I/N` (I from 0 to N-1): those whose name's FNV-1a 64 "
      "hash modulo N is I; auto/N takes I from the host name's trailing ordinal (tovalo-2: 2)";
  shardFlag.SetText = [config](const std::string& text) { config->ShardText = text; };

  CliFlag spoolFlag;
  spoolFlag.Name = "spool";
  spoolFlag.Usage =
      "Keep each message that could not be delivered in the folder `DIR` and deliver it later, "
      "in order";
  // The folder is stored as typed; the one test on it in this code is that --spool-max-bytes needs
  // it to be non-empty.
  spoolFlag.SetText = [config](const std::string& path) { config->SpoolDir = path; };

  CliFlag stateFlag;
  stateFlag.Name = "state";
  stateFlag.Usage =
      "Keep where each pipeline with \"state\" left off in the folder `DIR`, locked while the "
      "service runs";
  stateFlag.SetText = [config](const std::string& path) { config->StateDir = path; };

  CliFlag spoolMaxBytesFlag;
  spoolMaxBytesFlag.Name = "spool-max-bytes";
  spoolMaxBytesFlag.Usage =
      "At most `N` bytes in the whole spool, shared equally by the pipelines; when a share is "
      "full, its oldest messages are dropped with a line";
  spoolMaxBytesFlag.DefaultText = std::to_string(spool::kDefaultMaxBytes);
  spoolMaxBytesFlag.SetText = [config](const std::string& text) {
    config->SpoolMaxBytesText = text;
  };

  CliFlag maxDecodeMemoryFlag;
  maxDecodeMemoryFlag.Name = "max-decode-memory";
  maxDecodeMemoryFlag.Usage =
      "At most `BYTES` (or MiB, GiB) of memory for decoding the sources' answers, shared by "
      "every run in flight; a run waits for its share, up to a minute, or fails with a line";
  // Words in place of a number, because the amount depends on where the service runs.
  maxDecodeMemoryFlag.DefaultText = "half the memory of the machine or container";
  maxDecodeMemoryFlag.SetText = [config](const std::string& text) {
    config->MaxDecodeMemoryText = text;
  };

  CliFlag metricsAddressFlag;
  metricsAddressFlag.Name = "metrics-address";
  metricsAddressFlag.Usage =
      "Serve /metrics (Prometheus text format) and /healthz on `HOST:PORT` (e.g. 127.0.0.1:9464; "
      "no authentication: keep it on loopback or a private network)";
  metricsAddressFlag.SetText = [config](const std::string& text) {
    config->MetricsAddressText = text;
  };

  CliFlag logFormatFlag;
  logFormatFlag.Name = "log-format";
  logFormatFlag.Usage = "Write the log as `FORMAT` text, or json with one object per line";
  logFormatFlag.DefaultText = "text";
  logFormatFlag.SetText = [config](const std::string& text) { config->LogFormatText = text; };

  CliFlag appServiceFlag;
  appServiceFlag.Name = "app-service-url";
  appServiceFlag.Usage =
      "Ask the app service at `URL` about new versions (also TOVALO_APP_SERVICE_URL)";
  appServiceFlag.DefaultText = "\"" + appServiceBaseUrl + "\"";
  // The URL is trimmed as it is stored and replaces the one handed to GenerateCliApp.
  appServiceFlag.SetText = [config](const std::string& url) {
    config->AppServiceBaseUrl = TrimAppServiceUrl(url);
  };

  CliFlag noUpdateCheckFlag;
  noUpdateCheckFlag.Name = "no-update-check";
  noUpdateCheckFlag.Usage =
      "Never ask the app service: no offer of a newer version at start, no periodic check";
  noUpdateCheckFlag.DefaultText = "false";
  noUpdateCheckFlag.SetSwitch = [config](bool on) { config->NoUpdateCheck = on; };

  CliCommand run;
  run.Name = "run";
  run.Usage = "Get data from a REST API and push it over to a Sendaro instance";
  // A flag must be complete before this point, as its local is moved from here. One that is built
  // above but not listed here would not belong to the command.
  run.Flags = {std::move(configFlag),
               std::move(daemonFlag),
               std::move(logFlag),
               std::move(maxRunsFlag),
               std::move(shutdownTimeoutFlag),
               std::move(shardFlag),
               std::move(spoolFlag),
               std::move(spoolMaxBytesFlag),
               std::move(maxDecodeMemoryFlag),
               std::move(metricsAddressFlag),
               std::move(logFormatFlag),
               std::move(appServiceFlag),
               std::move(noUpdateCheckFlag),
               std::move(stateFlag)};
  // The context is unused because the flags have already written to the Config. The callback is
  // moved into the action, so it lives as long as the command does.
  run.Action = [config, interactiveStart = std::move(interactiveStart)](const CliContext&) {
    return RunAction(*config, interactiveStart);
  };
  app.Commands.push_back(std::move(run));

  // The default paths come from the same functions as the flags' texts, so help and examples
  // agree.
  app.Examples = {
      {"run", "Start the service with the pipelines in '" + defaultConfigFilePath() +
                  "', after offering a newer version if there is one"},
      {"run --daemon --config pipelines.json",
       "Start without questions, with the pipelines in pipelines.json, logging to '" +
           defaultLogFilePath() + "'"},
      {"help run", "Show every option of run"},
  };

  // Moving this pointer out leaves the callbacks intact, since each captured its own copy.
  return Cli{std::move(app), std::move(config)};
}

}  // namespace tovalo::cli
