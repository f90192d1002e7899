#pragma once

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "core/error.h"

namespace tovalo::cli {

// A small command-line application: one level of commands, each with its own
// options. Its rules are fixed because users and scripts depend on them:
//
//  - The application's own options come before the command name, a command's
//    options after it. Either kind may be written with one or two leading
//    dashes ("-config", "--config").
//  - A valued option takes its value after "=" ("-c=path") or as the next
//    argument, whatever that argument looks like ("-c -x" sets "-x").
//  - A switch is true when named; "=true"/"=false" (also 1, t, T, TRUE, True
//    and 0, f, F, FALSE, False) set it explicitly.
//  - Reading of options stops at the first argument that is not an option
//    ("-" alone counts as such) and after a lone "--", which is consumed.
//    A command that takes arguments may also read options after them
//    (`once NAME --dry-run`); a lone "--" still ends the options.
//  - Every level has --help/-h; the command `help` (alias `h`) prints the
//    application's help, or with a command name that command's help.
//  - Help and usage errors go to `out`; an unknown command name to `err`,
//    followed by exit status 3.

// The values the parser hands to an action.
struct CliContext {
  std::vector<std::string> Args;  // the arguments after the options
};

struct CliFlag {
  std::string Name;   // "config": written --config or -config
  std::string Alias;  // "c"; empty for none
  // Shown in help. A word between back quotes names the option's value: it is
  // printed without the quotes and after the option's names.
  std::string Usage;
  std::string DefaultText;  // shown as "(default: ...)"; empty shows none
  // Exactly one of these is set: a valued option stores its text, a switch
  // its boolean.
  std::function<void(const std::string&)> SetText;
  std::function<void(bool)> SetSwitch;

  bool IsSwitch() const { return static_cast<bool>(SetSwitch); }
};

struct CliCommand {
  std::string Name;
  std::vector<std::string> Aliases;
  std::string Usage;      // one line, shown in the command list
  std::string ArgsUsage;  // what follows the options in the usage line
  std::vector<CliFlag> Flags;
  // Options may also follow the arguments.
  bool OptionsAfterArguments = false;
  // A usage error goes to `Err` instead of `Out`: the command's standard
  // output is its report, which a script reads.
  bool UsageErrorsToErr = false;
  // Listed after the `help` command in the application's help, whose first
  // lines users know.
  bool ListedAfterHelp = false;
  // Called only when the command is named and its options parse; its error
  // becomes the result of CliApp::Run.
  std::function<Status(const CliContext&)> Action;
};

// One example line of the application's help: the arguments after the
// program's name, and what they do.
struct CliExample {
  std::string Args;
  std::string Meaning;
};

class CliApp {
 public:
  std::string Name;         // heads the help, e.g. "Tovalo v0.0.1-alpha.3"
  std::string HelpName;     // the program in usage lines; Run takes it from argv[0]
  std::string Usage;        // one line; empty shows "A new cli application"
  std::string Description;  // longer text under the usage
  std::vector<CliCommand> Commands;
  std::vector<CliExample> Examples;

  // Where help and usage errors go, and where an unknown command is reported.
  std::ostream* Out;
  std::ostream* Err;
  // Ends the process for an unknown command (status 3). Tests replace it; if
  // it returns, Run returns the message as its error.
  std::function<void(int)> Exit;
  // When set, the application has the global switch --version, listed after
  // --help; naming it runs this and nothing else.
  std::function<void()> VersionAction;

  CliApp();

  // Parses `argv` (the program's name as invoked first) and runs what it asks
  // for: help, or a command's action. Returns the usage error or the action's
  // error; success when help was printed or the action succeeded.
  Status Run(const std::vector<std::string>& argv);

  // The help texts, as printed.
  std::string AppHelp() const;
  std::string CommandHelp(const CliCommand& command) const;

  // The command named `name` or one of its aliases, or nullptr.
  const CliCommand* FindCommand(const std::string& name) const;

  // After Run: the command the arguments named (nullptr when none, or when
  // it is unknown), whether its options were refused or not.
  const CliCommand* Chosen() const { return chosen_; }

 private:
  Status RunHelpCommand(const CliContext& context);
  Status UnknownCommand(const std::string& name);

  // Added by the parser: lists the commands or shows one command's help.
  CliCommand helpCommand_;
  const CliCommand* chosen_ = nullptr;
};

}  // namespace tovalo::cli
