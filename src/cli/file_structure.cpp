#include "cli/file_structure.h"

#include "core/build_info.h"
#include "core/logger.h"
#include "platform/platform.h"

namespace tovalo::cli {
namespace {

std::string JoinPath(const std::string& dir, const std::string& name) {
  const char sep = platform::PathSeparator();
  // A root of "/" already ends in the separator: "/" and "tovalo.log" give "/tovalo.log".
  if (!dir.empty() && dir.back() == sep) return dir + name;
  return dir + sep + name;
}

const std::string& RootDirectoryOrDie() {
  static const std::string root = [] {
    Result<std::string> dir = GetRootDirectory();
    if (!dir) core::LogFatal(dir.error().message());
    return *dir;
  }();
  return root;
}

}  // namespace

Result<std::string> GetRootDirectory() {
  TOVALO_ASSIGN_OR_RETURN(const std::string exe, platform::ExecutablePath());
  const size_t last = exe.rfind(platform::PathSeparator());
  if (last == std::string::npos) return Fail("executable path has no directory: " + exe);
  // An executable at the top of the tree lives in the root directory itself.
  if (last == 0) return exe.substr(0, 1);
  // The separator itself is dropped: "/opt/app/tovalo" has it at index 8 and yields "/opt/app".
  return exe.substr(0, last);
}

const std::string& defaultConfigFilePath() {
  static const std::string path =
      JoinPath(*core::kDefaultConfigDir != '\0' ? core::kDefaultConfigDir : RootDirectoryOrDie(),
               "tovaloConfig.json");
  return path;
}

const std::string& defaultLogFilePath() {
  static const std::string path = JoinPath(
      *core::kDefaultLogDir != '\0' ? core::kDefaultLogDir : RootDirectoryOrDie(), "tovalo.log");
  return path;
}

}  // namespace tovalo::cli
