#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "cli/run_settings.h"
#include "core/error.h"

namespace tovalo::cli {

// The interactive start: given the completed settings, it runs the start-up
// checks; the service starts only when it succeeds, and its error is the
// `run` action's.
using InteractiveStart = std::function<Status(const Config&)>;

// Builds the command line of the service: the application named
// "<productName> v<version>" with its one command `run` and the options
// --config/-c, --daemon/-d and --log/-l bound to the fields of the returned
// Config.
//
// The `run` action:
//  - daemon mode: an empty LogFilePath becomes defaultLogFilePath();
//  - interactive mode: `interactiveStart` runs and its error is the action's.
//    Without one (nullptr) the action fails with "interactive start is not
//    available in this build; start with --daemon".
//    With --no-update-check there is nothing to ask: no interactive start.
// When it succeeds, Config.ChosenCommand becomes "run"; it stays empty when
// the command line only asked for help or failed.
[[nodiscard]] Cli GenerateCliApp(const std::string& version, const std::string& appServiceBaseUrl,
                                 const std::string& productName,
                                 InteractiveStart interactiveStart = nullptr);

// The value of --max-decode-memory: a whole number of bytes, at least 1, or
// of mebibytes or gibibytes with the suffix "MiB" or "GiB" ("4GiB").
[[nodiscard]] Result<uint64_t> ParseMaxDecodeMemory(const std::string& text);

// An app service URL as the program uses it: without trailing slashes.
[[nodiscard]] std::string TrimAppServiceUrl(std::string url);

// The value of --spool-max-bytes: a whole number of bytes, at least 1.
[[nodiscard]] Result<uint64_t> ParseSpoolMaxBytes(const std::string& text);

}  // namespace tovalo::cli
