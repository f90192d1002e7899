#include "cli/cli_parser.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "platform/platform.h"

namespace tovalo::cli {
namespace {

constexpr const char* kDefaultUsage = "A new cli application";
constexpr const char* kIndent = "   ";
constexpr const char* kUsageIndent = "         ";

// The setter keeps the pointer, so the bool must live as long as the flag; callers pass a local
// and keep the flag in a local list.
CliFlag HelpFlag(bool* help) {
  CliFlag flag;
  flag.Name = "help";
  flag.Alias = "h";
  flag.Usage = "show help";
  flag.SetSwitch = [help](bool on) { *help = on; };
  return flag;
}

// The boolean spellings a switch accepts after "=".
std::optional<bool> ParseBool(const std::string& text) {
  for (const char* yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (text == yes) return true;
  }
  for (const char* no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

// Quotes a value for an error message so that blanks and control characters
// stay visible.
std::string Quote(const std::string& text) {
  std::string out = "\"";
  // Read as unsigned, so that bytes from 0x80 up are not taken for control characters: UTF-8 text
  // passes unchanged, while the byte 0x1b comes out as \x1b.
  for (unsigned char ch : text) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (ch < 0x20 || ch == 0x7f) {
          out += absl::StrFormat("\\x%02x", ch);
        } else {
          out.push_back(static_cast<char>(ch));
        }
    }
  }
  return out + "\"";
}

const CliFlag* FindFlag(const std::vector<CliFlag>& flags, const std::string& name) {
  for (const CliFlag& flag : flags) {
    // The number of dashes is not known here, so "-config" and "--c" match as well. The first
    // match wins, and an empty alias stands for none.
    if (flag.Name == name || (!flag.Alias.empty() && flag.Alias == name)) return &flag;
  }
  return nullptr;
}

// Reads the options at the start of `args` into their flags and returns the
// arguments after them. The error texts are part of the interface.
Result<std::vector<std::string>> ParseOptions(const std::vector<CliFlag>& flags,
                                              const std::vector<std::string>& args,
                                              bool optionsAfterArguments = false) {
  // Collects what is not an option. With optionsAfterArguments, `NAME --dry-run -- -x` puts NAME
  // here, sets the switch, consumes "--" and has the tail copy below add "-x". Without it, the
  // loop stops at NAME and the tail copy takes everything from there.
  std::vector<std::string> plain;
  size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {
      if (!optionsAfterArguments) break;
      plain.push_back(arg);
      ++i;
      continue;
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is consumed
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail("bad flag syntax: " + arg);
    }
    // Steps past the option first, so that `i` points at its possible value below.
    ++i;

    std::optional<std::string> value;
    // Splits at the first "=", so "--config=a=b" gives the value "a=b". "--log=" gives an empty
    // value, which is not the same as none: the next argument is then left alone.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const CliFlag* flag = FindFlag(flags, name);
    if (flag == nullptr) return Fail("flag provided but not defined: -" + name);

    if (flag->IsSwitch()) {
      bool on = true;
      // A switch takes a value only after "=": in `--daemon false` the switch is turned on and
      // "false" remains as an argument.
      if (value) {
        std::optional<bool> parsed = ParseBool(*value);
        if (!parsed) {
          return Fail(absl::StrCat("invalid boolean value ", Quote(*value), " for -", name,
                                   ": parse error"));
        }
        on = *parsed;
      }
      flag->SetSwitch(on);
      continue;
    }
    if (!value) {
      if (i == args.size()) return Fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    // Takes effect at once, as for a switch. When a later option is refused, the settings made
    // before it stay.
    flag->SetText(*value);
  }
  plain.insert(plain.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return plain;
}

CliFlag VersionFlag(bool* version) {
  CliFlag flag;
  flag.Name = "version";
  flag.Usage = "print the version";
  flag.SetSwitch = [version](bool on) { *version = on; };
  return flag;
}

std::string Dashed(const std::string& name) { return (name.size() == 1 ? "-" : "--") + name; }

// Splits a usage text into the value's placeholder (the word between back
// quotes) and the text as printed (without the quotes).
std::pair<std::string, std::string> UnquoteUsage(const std::string& usage) {
  // Only the first pair of back quotes counts: "log to `FILE` now" gives FILE and "log to FILE
  // now". A single quote without a partner leaves the text as it is, with no placeholder.
  size_t open = usage.find('`');
  if (open == std::string::npos) return {"", usage};
  size_t close = usage.find('`', open + 1);
  if (close == std::string::npos) return {"", usage};
  std::string word = usage.substr(open + 1, close - open - 1);
  std::string text = usage.substr(0, open) + word + usage.substr(close + 1);
  return {word, text};
}

void AppendFlags(std::string& out, const std::vector<CliFlag>& flags) {
  for (const CliFlag& flag : flags) {
    auto [placeholder, text] = UnquoteUsage(flag.Usage);
    // A valued option must show that it takes something, so it falls back to "value"; a switch
    // shows a placeholder only if its usage text has one. With an alias the line reads "--log
    // LOG_FILE_PATH, -l LOG_FILE_PATH".
    if (!flag.IsSwitch() && placeholder.empty()) placeholder = "value";
    std::string names = Dashed(flag.Name);
    if (!placeholder.empty()) absl::StrAppend(&names, " ", placeholder);
    if (!flag.Alias.empty()) {
      absl::StrAppend(&names, ", ", Dashed(flag.Alias));
      if (!placeholder.empty()) absl::StrAppend(&names, " ", placeholder);
    }
    absl::StrAppend(&out, kIndent, names, "\n", kUsageIndent, text);
    if (!flag.DefaultText.empty()) absl::StrAppend(&out, " (default: ", flag.DefaultText, ")");
    out += "\n";
  }
}

std::string CommandNames(const CliCommand& command) {
  std::vector<std::string> names{command.Name};
  names.insert(names.end(), command.Aliases.begin(), command.Aliases.end());
  return absl::StrJoin(names, ", ");
}

// std::exit does not unwind the stack, so the locals of CliApp::Run are not destroyed on this
// path.
void DefaultExit(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  std::exit(code);
}

}  // namespace

// The streams are borrowed, not owned; a replacement must outlive its use by the application. The
// help command gets no Action, because Run recognises it by its address.
CliApp::CliApp() : Out(&std::cout), Err(&std::cerr), Exit(DefaultExit) {
  helpCommand_.Name = "help";
  helpCommand_.Aliases = {"h"};
  helpCommand_.Usage = "Shows a list of commands or help for one command";
  helpCommand_.ArgsUsage = "[command]";
}

const CliCommand* CliApp::FindCommand(const std::string& name) const {
  // Registered commands are searched before the built-in one, so a command named "help" or "h"
  // takes its place. The pointer returned refers into Commands and is valid only until that list
  // changes.
  for (const CliCommand& command : Commands) {
    if (command.Name == name) return &command;
    for (const std::string& alias : command.Aliases) {
      if (alias == name) return &command;
    }
  }
  if (name == helpCommand_.Name || name == helpCommand_.Aliases.front()) return &helpCommand_;
  return nullptr;
}

Status CliApp::Run(const std::vector<std::string>& argv) {
  if (!argv.empty() && !argv[0].empty()) {
    const std::string& invoked = argv[0];
    // Keeps the part after the last separator: with "/", "bin/tovalo" becomes "tovalo". An empty
    // or absent program name leaves HelpName as it was set.
    size_t sep = invoked.rfind(platform::PathSeparator());
    HelpName = sep == std::string::npos ? invoked : invoked.substr(sep + 1);
  }
  std::vector<std::string> args;
  if (argv.size() > 1) args.assign(argv.begin() + 1, argv.end());

  // Cleared so that a second Run does not report the command of the first.
  chosen_ = nullptr;
  bool help = false;
  bool version = false;
  std::vector<CliFlag> globalFlags = {HelpFlag(&help)};
  if (VersionAction) globalFlags.push_back(VersionFlag(&version));
  Result<std::vector<std::string>> rest = ParseOptions(globalFlags, args);
  if (!rest) {
    *Out << "Incorrect Usage. " << rest.error().message() << "\n\n" << AppHelp();
    Out->flush();
    return Fail(rest.error());
  }
  // Help wins when both switches are given. A command named after --version is neither looked up
  // nor run.
  if (version && !help) {
    VersionAction();
    return {};
  }
  if (help || rest->empty()) {
    *Out << AppHelp();
    Out->flush();
    return {};
  }

  const std::string& name = rest->front();
  const CliCommand* command = FindCommand(name);
  if (command == nullptr) return UnknownCommand(name);
  chosen_ = command;

  // Works on a copy, because the help flag points at a local of this call. It is added last, so a
  // command's own option with the same name or alias is found first.
  std::vector<CliFlag> flags = command->Flags;
  flags.push_back(HelpFlag(&help));
  Result<std::vector<std::string>> commandArgs =
      ParseOptions(flags, std::vector<std::string>(rest->begin() + 1, rest->end()),
                   command->OptionsAfterArguments);
  if (!commandArgs) {
    std::ostream& usage = command->UsageErrorsToErr ? *Err : *Out;
    usage << "Incorrect Usage: " << commandArgs.error().message() << "\n\n"
          << CommandHelp(*command);
    usage.flush();
    return Fail(commandArgs.error());
  }
  // Reached only when the options parsed, so their setters have already run; only the action is
  // skipped.
  if (help) {
    *Out << CommandHelp(*command);
    Out->flush();
    return {};
  }

  CliContext context{std::move(*commandArgs)};
  if (command == &helpCommand_) return RunHelpCommand(context);
  // Calling an empty std::function would throw, so a command without an action simply succeeds.
  if (!command->Action) return {};
  return command->Action(context);
}

Status CliApp::RunHelpCommand(const CliContext& context) {
  if (context.Args.empty()) {
    *Out << AppHelp();
  } else {
    const CliCommand* topic = FindCommand(context.Args.front());
    if (topic == nullptr) return UnknownCommand(context.Args.front());
    *Out << CommandHelp(*topic);
  }
  Out->flush();
  return {};
}

Status CliApp::UnknownCommand(const std::string& name) {
  std::string message = absl::StrCat("No help topic for '", name, "'");
  Out->flush();
  *Err << message << "\n";
  Err->flush();
  // Comes after the flushes because it may end the process. The return below is reached only when
  // a replaced Exit comes back.
  Exit(3);
  return Fail(message);
}

std::string CliApp::AppHelp() const {
  std::string out = absl::StrCat(Name, " - ", Usage.empty() ? kDefaultUsage : Usage, "\n\n");
  absl::StrAppend(&out, "USAGE:\n", kIndent, HelpName,
                  " [global options] command [command options] [arguments...]\n\n");
  if (!Description.empty()) absl::StrAppend(&out, "DESCRIPTION:\n", kIndent, Description, "\n\n");

  // Two passes over Commands place the built-in help between the ordinary commands and those
  // marked ListedAfterHelp, each group in its order of registration.
  std::vector<const CliCommand*> all;
  for (const CliCommand& command : Commands) {
    if (!command.ListedAfterHelp) all.push_back(&command);
  }
  all.push_back(&helpCommand_);
  for (const CliCommand& command : Commands) {
    if (command.ListedAfterHelp) all.push_back(&command);
  }
  size_t width = 0;
  for (const CliCommand* command : all) width = std::max(width, CommandNames(*command).size());
  out += "COMMANDS:\n";
  for (const CliCommand* command : all) {
    std::string names = CommandNames(*command);
    // Pads the names to one column, two blanks past the longest. With "run" and "help, h" the
    // width is 7, so run gets 7 - 3 + 2 = 6 blanks. The width is the maximum, so the subtraction
    // cannot wrap.
    absl::StrAppend(&out, kIndent, names, std::string(width - names.size() + 2, ' '),
                    command->Usage, "\n");
  }

  // HelpFlag and VersionFlag need a target, but printing calls no setter, so this stays false.
  bool unused = false;
  out += "\nGLOBAL OPTIONS:\n";
  std::vector<CliFlag> globalFlags = {HelpFlag(&unused)};
  if (VersionAction) globalFlags.push_back(VersionFlag(&unused));
  AppendFlags(out, globalFlags);

  if (!Examples.empty()) {
    out += "\nEXAMPLES:\n";
    for (const CliExample& example : Examples) {
      absl::StrAppend(&out, kIndent, HelpName, " ", example.Args, "\n", kUsageIndent,
                      example.Meaning, "\n");
    }
  }
  return out;
}

std::string CliApp::CommandHelp(const CliCommand& command) const {
  std::string out = absl::StrCat(HelpName, " ", command.Name);
  if (!command.Aliases.empty()) {
    absl::StrAppend(&out, command.Aliases.size() == 1 ? " (alias: " : " (aliases: ",
                    absl::StrJoin(command.Aliases, ", "), ")");
  }
  absl::StrAppend(&out, " - ", command.Usage, "\n\n");
  absl::StrAppend(&out, "USAGE:\n", kIndent, HelpName, " ", command.Name);
  // The usage line puts the arguments where the parser accepts them: before the options when these
  // may follow, otherwise after.
  if (command.OptionsAfterArguments && !command.ArgsUsage.empty()) {
    absl::StrAppend(&out, " ", command.ArgsUsage, " [command options]");
  } else {
    absl::StrAppend(&out, " [command options]");
    if (!command.ArgsUsage.empty()) absl::StrAppend(&out, " ", command.ArgsUsage);
  }
  out += "\n\nOPTIONS:\n";
  bool unused = false;
  std::vector<CliFlag> flags = command.Flags;
  flags.push_back(HelpFlag(&unused));
  AppendFlags(out, flags);
  return out;
}

}  // namespace tovalo::cli
