#include "cli/interactive_start.h"

#include "absl/strings/str_format.h"
#include "cli/startup_checks.h"
#include "cli/terminal.h"
#include "platform/platform.h"

namespace tovalo::lib {

Status RunInteractiveStart(const Config& config, const utils::AppServiceLimits& limits) {
  const int console = platform::StandardInput();
  auto saved = platform::MakeRaw(console);
  if (!saved) {
    // Started by a supervisor or a pipe, the console is no terminal: the
    // operator's way out is daemon mode, so the line says so.
    const char* hint = platform::IsTerminal(console) ? "" : " (no terminal: start with --daemon)";
    return Fail(absl::StrFormat("error setting up terminal: %s%s", saved.error().message(), hint));
  }
  utils::ConsoleModeGuard restore(std::move(*saved));

  // The console's own descriptor serves both for keys and for what is shown.
  utils::LineEditor terminal(console, console, utils::LineEditorOptions{.prompt = ">"});
  const utils::QuillonexArgs args{
      .Version = config.Version,
      .ProductName = config.ProductName,
      .AppServiceBaseUrl = config.AppServiceBaseUrl,
  };
  return utils::StartupChecks(&terminal, args, limits);
}

}  // namespace tovalo::lib
