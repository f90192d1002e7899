#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/options.h"
#include "core/error.h"

namespace tovalo::app {

// The options and plain arguments of one of the operator's commands (`check`,
// `once`, ...), as the program's one command-line parser read them.
struct CommandArgs {
  std::map<std::string, std::string> values = {};  // valued options by name
  std::set<std::string> switches = {};             // switches that were named (and not set false)
  std::vector<std::string> plain = {};             // everything else, in order

  std::string Value(const std::string& name, const std::string& fallback) const;
};

// An option of an operator's command, as its help shows it. A word between
// back quotes in `usage` names the option's value.
struct CommandOption {
  std::string name;        // "config": written --config or -config
  std::string alias = "";  // "c"; empty for none
  std::string usage = "";
  std::string defaultText = "";  // shown as "(default: ...)"
  bool isSwitch = false;
};

// One of the operator's commands: they answer at once, without the
// service's start-up. `run` carries out the command on its parsed arguments
// and returns the exit status; a value the command refuses is a usage error,
// reported like the parser's own (exit status kExitUsage).
struct OperatorCommand {
  std::string name;
  std::string usage = "";      // one line, in the command list
  std::string argsUsage = "";  // what its arguments are, e.g. "NAME"
  std::vector<CommandOption> options = {};
  bool optionsAfterArguments = false;
  Result<int> (*run)(const Options& options, const CommandArgs& args) = nullptr;
};

// Exit status of an operator's command whose command line is wrong.
inline constexpr int kExitUsage = 2;

}  // namespace tovalo::app
