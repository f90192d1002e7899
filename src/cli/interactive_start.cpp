#include "cli/interactive_start.h"

#include <unistd.h>

#include "absl/strings/str_format.h"
#include "platform/platform.h"
#include "cli/startup_checks.h"
#include "cli/terminal.h"

namespace tovalo::lib {

Status RunInteractiveStart(Config& config, WaitGroup& waitGroup,
                           const utils::AppServiceLimits& limits) {
  auto saved = platform::MakeRaw(STDIN_FILENO);
  if (!saved) {
    return Fail(absl::StrFormat("error setting up terminal: %s", saved.error().message()));
  }
  utils::ConsoleModeGuard restore(std::move(*saved));

  // The console's own descriptor serves both for keys and for what is shown.
  utils::LineEditor terminal(STDIN_FILENO, STDIN_FILENO, utils::LineEditorOptions{.prompt = ">"});
  const utils::QuillonexArgs args{
      .Version = config.Version,
      .ProductName = config.ProductName,
      .AppServiceBaseUrl = config.AppServiceBaseUrl,
  };
  if (Status checked = utils::StartupChecks(&terminal, args, limits); !checked) return checked;
  waitGroup.Done();
  return {};
}

}  // namespace tovalo::lib
