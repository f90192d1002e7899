#include "app/command_args.h"

#include <cstddef>

namespace tovalo::app {

std::string CommandArgs::Value(const std::string& name, const std::string& fallback) const {
  auto it = values.find(name);
  return it == values.end() ? fallback : it->second;
}

Result<CommandArgs> ParseCommandArgs(const std::vector<std::string>& args,
                                     const std::set<std::string>& valued,
                                     const std::set<std::string>& switchNames,
                                     const std::map<std::string, std::string>& aliases) {
  CommandArgs parsed;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") {
      parsed.plain.insert(parsed.plain.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                          args.end());
      break;
    }
    if (arg.size() < 2 || arg[0] != '-') {
      parsed.plain.push_back(arg);
      continue;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::string value;
    const size_t eq = name.find('=');
    const bool hasValue = eq != std::string::npos;
    if (hasValue) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const std::string written = name;
    if (auto alias = aliases.find(name); alias != aliases.end()) name = alias->second;
    if (switchNames.contains(name)) {
      if (hasValue && value != "true" && value != "false") {
        return Fail("invalid boolean value \"" + value + "\" for -" + written);
      }
      if (!hasValue || value == "true") parsed.switches.insert(name);
      if (hasValue && value == "false") parsed.switches.erase(name);
      continue;
    }
    if (!valued.contains(name)) return Fail("flag provided but not defined: -" + written);
    if (!hasValue) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + written);
      value = args[++i];
    }
    parsed.values[name] = value;
  }
  return parsed;
}

}  // namespace tovalo::app
