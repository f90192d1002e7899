#include "cli/startup_checks.h"

#include <unistd.h>

#include "absl/strings/str_format.h"
#include "core/text_form.h"
#include "platform/platform.h"

namespace tovalo::utils {
Status StartupChecks(CustomTerminal* terminal, const QuillonexArgs& args,
                     const AppServiceLimits& limits) {
  if (terminal != nullptr) return downloadUpdateIfAvailable(*terminal, args, limits);

  auto saved = platform::MakeRaw(STDIN_FILENO);
  if (!saved) return Fail(saved.error());
  ConsoleModeGuard restore(std::move(*saved));
  LineEditor editor(STDIN_FILENO, STDIN_FILENO, LineEditorOptions{.prompt = "> "});
  return downloadUpdateIfAvailable(editor, args, limits);
}

Status downloadUpdateIfAvailable(CustomTerminal& terminal, const QuillonexArgs& args,
                                 const AppServiceLimits& limits) {
  auto newVersion =
      GetLatestUpdateVersion(args.AppServiceBaseUrl, args.Version, args.ProductName, limits);
  if (!newVersion) return Fail(newVersion.error());
  if (newVersion->empty()) return {};
  return promptForUpdateDownload(terminal, args, *newVersion, limits);
}

Status promptForUpdateDownload(CustomTerminal& terminal, const QuillonexArgs& args,
                               const std::string& newVersion, const AppServiceLimits& limits) {
  const Objectives options = {{"Y", Value::Text("Yes")}, {"N", Value::Text("No")}};
  auto answer = AskObjectivesQuestion(
      terminal,
      absl::StrFormat("A new version %s is available for download. Do you wish to download it?",
                      newVersion),
      options);
  if (!answer) return Fail(answer.error());
  if (lib::TextForm(*answer) == "No") return {};

  if (auto written = terminal.Write("Update Download started.\n"); !written) {
    return Fail(written.error());
  }
  auto instructions =
      DownloadLatestUpdate(args.AppServiceBaseUrl, newVersion, args.ProductName, limits);
  if (!instructions) return Fail(instructions.error());
  return Fail(*instructions);
}

}  // namespace tovalo::utils
