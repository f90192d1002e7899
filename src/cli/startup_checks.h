#pragma once

#include <string>

#include "cli/terminal.h"
#include "core/error.h"
#include "update/updates.h"

// The interactive start-up step: the offer to download a newer version.
namespace tovalo::cli {

// The settings the interactive step receives, from the run settings of the
// same names.
struct QuillonexArgs {
  std::string Version;
  std::string ProductName;
  std::string AppServiceBaseUrl;
};

// StartupChecks runs downloadUpdateIfAvailable on `terminal`. Without a
// terminal (nullptr) it puts standard input into raw mode itself (failing with
// the system's reason) and asks on a LineEditor over standard input with the
// prompt "> "; the console's previous mode is then restored on every way out.
//
// An error stops the start-up: the app service unreachable or answering badly,
// a failed terminal read or write, end of input at the question, a failed
// download, and after a completed download the instructions text itself.
[[nodiscard]] Status StartupChecks(CustomTerminal* terminal, const QuillonexArgs& args,
                                   const update::AppServiceLimits& limits = {});

// Asks the app service for a newer version; when there is one, offers it
// (promptForUpdateDownload). Any error of the check is the result, also when
// the app service is merely unreachable.
[[nodiscard]] Status downloadUpdateIfAvailable(CustomTerminal& terminal, const QuillonexArgs& args,
                                               const update::AppServiceLimits& limits = {});

// Asks "A new version %s is available for download. Do you wish to download
// it?" with Y) Yes and N) No. "No" succeeds; "Yes" writes
// "Update Download started.\n", downloads, and on success fails with the
// instructions text, so that the start-up stops and shows them.
[[nodiscard]] Status promptForUpdateDownload(CustomTerminal& terminal, const QuillonexArgs& args,
                                             const std::string& newVersion,
                                             const update::AppServiceLimits& limits = {});

}  // namespace tovalo::cli
