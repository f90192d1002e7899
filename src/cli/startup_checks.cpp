#include "cli/startup_checks.h"

#include "absl/strings/str_format.h"
#include "core/text_form.h"
#include "platform/platform.h"

namespace tovalo::cli {
Status StartupChecks(CustomTerminal* terminal, const QuillonexArgs& args,
                     const update::AppServiceLimits& limits) {
  if (terminal != nullptr) return downloadUpdateIfAvailable(*terminal, args, limits);

  const int console = platform::StandardInput();
  TOVALO_ASSIGN_OR_RETURN(platform::SavedMode saved, platform::MakeRaw(console));
  ConsoleModeGuard restore(std::move(saved));
  LineEditor editor(console, console, LineEditorOptions{.prompt = "> "});
  return downloadUpdateIfAvailable(editor, args, limits);
}

Status downloadUpdateIfAvailable(CustomTerminal& terminal, const QuillonexArgs& args,
                                 const update::AppServiceLimits& limits) {
  TOVALO_ASSIGN_OR_RETURN(const std::string newVersion,
                          update::GetLatestUpdateVersion(args.AppServiceBaseUrl, args.Version,
                                                         args.ProductName, limits));
  if (newVersion.empty()) return {};
  return promptForUpdateDownload(terminal, args, newVersion, limits);
}

Status promptForUpdateDownload(CustomTerminal& terminal, const QuillonexArgs& args,
                               const std::string& newVersion,
                               const update::AppServiceLimits& limits) {
  const QuestionOptions options = {{"Y", Value::Text("Yes")}, {"N", Value::Text("No")}};
  TOVALO_ASSIGN_OR_RETURN(
      const Value answer,
      AskObjectivesQuestion(
          terminal,
          absl::StrFormat("A new version %s is available for download. Do you wish to download it?",
                          newVersion),
          options));
  if (core::TextForm(answer) == "No") return {};

  TOVALO_RETURN_IF_ERROR(terminal.Write("Update Download started.\n"));
  TOVALO_ASSIGN_OR_RETURN(
      std::string instructions,
      update::DownloadLatestUpdate(args.AppServiceBaseUrl, newVersion, args.ProductName, limits));
  return Fail(std::move(instructions));
}

}  // namespace tovalo::cli
