#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"

namespace tovalo::app {

// The options and plain arguments of one of the operator's commands (`check`,
// `once`). Options follow the program's usual spelling: one or two leading
// dashes, a value after "=" or as the next argument; a lone "--" ends them.
struct CommandArgs {
  std::map<std::string, std::string> values;  // valued options by name
  std::set<std::string> switches;             // switches that were named
  std::vector<std::string> plain;             // everything else, in order

  std::string Value(const std::string& name, const std::string& fallback) const;
};

// Parses `args` (the arguments after the command's name). `valued` and
// `switchNames` list the known option names; `aliases` maps a short name to
// its long one ("c" -> "config"). Fails with the usage error, e.g.
// "flag provided but not defined: -x" or "flag needs an argument: -config".
[[nodiscard]] Result<CommandArgs> ParseCommandArgs(
    const std::vector<std::string>& args, const std::set<std::string>& valued,
    const std::set<std::string>& switchNames, const std::map<std::string, std::string>& aliases);

// Exit status of an operator's command whose command line is wrong.
inline constexpr int kExitUsage = 2;

}  // namespace tovalo::app
