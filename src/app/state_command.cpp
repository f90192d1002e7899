/*
 * Checks an action and its operands, opens the file store named by --state and runs list, reset,
 * show or set on it. Mistakes on the command line leave through Usage before the disk is touched,
 * and what the store refuses leaves through Refused, which keeps the two exit statuses apart. The
 * branches share one open store, which lives until the command returns. Set depends on its order:
 * it reads the key, clears away a damaged entry, converts the new value by what was read, and
 * writes against the version it read.
 */
#include "app/state_command.h"

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "core/json_writer.h"
#include "core/value.h"
#include "pipeline/watermark.h"
#include "state/file_store.h"

namespace tovalo::app {
namespace {

// The reason and the usage line go to standard error, so standard output carries nothing but
// results.
int Usage(const std::string& why) {
  std::cerr << "Incorrect Usage: " << why << "\n" << kStateUsage << "\n";
  return kExitUsage;
}

int Refused(const std::string& why) {
  std::cerr << "state: " << why << "\n";
  return 1;
}

// List and show share this form, so a record has the same fields in both. Empty fields stay empty
// texts here, without the dash of the text format.
Value Record(const std::string& key, const state::Saved& saved) {
  return Value::Map({
      {"fieldType", Value::Text(saved.fieldType)},
      {"key", Value::Text(key)},
      {"mode", Value::Text(saved.mode)},
      {"runDue", Value::Text(saved.runDue)},
      {"savedAt", Value::Text(saved.savedAt)},
      {"watermark", Value::Text(saved.watermark)},
  });
}

// A key with no mode yet still fills its column in the tabbed list: key, "-", watermark.
std::string Shown(std::string_view text) { return text.empty() ? "-" : std::string(text); }

}  // namespace

int StateCommand(const CommandArgs& args) {
  if (args.plain.empty()) return Usage("name an action: list, show, set or reset");
  const std::string& action = args.plain.front();
  // `plain` includes the action itself: "set NAME VALUE" has three entries and so two operands.
  // The subtraction cannot wrap, as an empty `plain` has already returned.
  const size_t operands = args.plain.size() - 1;
  const bool known = (action == "list" && operands == 0) ||
                     ((action == "show" || action == "reset") && operands == 1) ||
                     (action == "set" && operands == 2);
  if (!known) {
    if (action != "list" && action != "show" && action != "set" && action != "reset") {
      return Usage(absl::StrFormat("unknown action \"%s\"", absl::CHexEscape(action)));
    }
    return Usage(absl::StrFormat("wrong number of arguments for %s", action));
  }
  const std::string folder = args.Value("state", "");
  if (folder.empty()) return Usage("the state folder is required: --state DIR");
  const std::string format = args.Value("format", "text");
  if (format != "text" && format != "json") {
    return Usage(
        absl::StrFormat("--format must be text or json, not \"%s\"", absl::CHexEscape(format)));
  }
  const bool json = format == "json";

  // A store that is not there yet is not made by looking at it.
  std::error_code ec;
  // The error_code overload answers false for a missing or unreadable path instead of throwing.
  // Set passes by this test and leaves the folder to Open.
  if (action != "set" && !std::filesystem::is_directory(folder, ec)) {
    return Refused(absl::StrFormat("%s is not a folder", folder));
  }
  Result<std::unique_ptr<state::FileStore>> opened = state::FileStore::Open(folder);
  if (!opened) {
    std::string why = opened.error().message();
    // The advice hangs on the wording of the store's error. If that text changes, the error still
    // appears, but without the hint.
    if (why.find(" is in use by ") != std::string::npos) why += "; stop the service first";
    return Refused(why);
  }
  state::Store& store = **opened;

  if (action == "list") {
    Result<std::vector<std::string>> keys = store.Keys();
    if (!keys) return Refused(keys.error().message());
    std::vector<Value> records;
    int status = 0;
    for (const std::string& key : *keys) {
      Result<std::optional<state::Loaded>> loaded = store.Load(key);
      if (!loaded) {
        // One unreadable key does not hide the others: its error goes to standard error, the loop
        // goes on, and the final status is 1.
        std::cerr << "state: " << loaded.error().message() << "\n";
        status = 1;
        continue;
      }
      // No error and no value means nothing is stored under the key, which leaves the status
      // alone.
      if (!*loaded) continue;
      if (json) {
        // Records are collected because JSON output is a single array, while text lines can be
        // written as they come.
        records.push_back(Record(key, (*loaded)->saved));
      } else {
        std::cout << absl::StrFormat("%s\t%s\t%s\n", key, Shown((*loaded)->saved.mode),
                                     (*loaded)->saved.watermark);
      }
    }
    // Keys that failed to load are not in the array; status 1 is the sign that it is incomplete.
    if (json) std::cout << core::ToJson(Value::List(std::move(records))).value_or("[]") << "\n";
    return status;
  }

  // List has returned by now, and the operand check gives each remaining action at least this one
  // entry.
  const std::string& key = args.plain[1];
  // Reset comes before Load, so a key whose state cannot be read can still be forgotten.
  if (action == "reset") {
    if (Status removed = store.Remove(key); !removed) return Refused(removed.error().message());
    std::cout << absl::StrFormat("state: %s reset; its next run starts from its initial value\n",
                                 key);
    return 0;
  }

  // A failed load is not refused at once, because show reports it while set repairs it.
  Result<std::optional<state::Loaded>> loaded = store.Load(key);
  if (action == "show") {
    if (!loaded) return Refused(loaded.error().message());
    if (!*loaded) return Refused(absl::StrFormat("no state named \"%s\" in %s", key, folder));
    const state::Saved& saved = (*loaded)->saved;
    if (json) {
      std::cout << core::ToJson(Record(key, saved)).value_or("{}") << "\n";
    } else {
      std::cout << absl::StrFormat(
          "key: %s\nmode: %s\nfield type: %s\nwatermark: %s\nsaved at: %s\nrun due: %s\n", key,
          Shown(saved.mode), Shown(saved.fieldType), saved.watermark, Shown(saved.savedAt),
          Shown(saved.runDue));
    }
    return 0;
  }

  // set: a damaged key is replaced by the operator's value, which is how it
  // is repaired; a readable one keeps its mode and checks the value for it.
  state::Saved saved;
  // Stays empty unless a readable state was loaded; CompareAndSet compares against it.
  std::optional<std::string> version;
  std::string was = "nothing";
  if (loaded && *loaded) {
    saved = (*loaded)->saved;
    version = (*loaded)->version;
    was = saved.watermark;
  } else if (!loaded) {
    // The damaged entry has to go first, since the write below has no version to name for it.
    if (Status removed = store.Remove(key); !removed) return Refused(removed.error().message());
    was = "a damaged file";
  }
  Result<std::string> value = pipeline::StoredFormOfValue(saved, args.plain[2]);
  if (!value) return Refused(value.error().message());
  saved.watermark = *value;
  // These two describe the run that saved the old watermark, so they do not carry over to a value
  // set by hand. Mode and field type do.
  saved.savedAt.clear();
  saved.runDue.clear();
  Result<bool> written = store.CompareAndSet(key, version, saved);
  // An error is a failure of the store; false below means the version no longer matched.
  if (!written) return Refused(written.error().message());
  if (!*written) return Refused(absl::StrFormat("\"%s\" changed meanwhile; nothing was set", key));
  std::cout << absl::StrFormat("state: %s set to %s (was %s)\n", key, *value, was);
  return 0;
}

}  // namespace tovalo::app

namespace tovalo::app {

OperatorCommand StateCommand() {
  return OperatorCommand{
      .name = "state",
      .usage = "List, show, set or reset where the pipelines with state left off",
      .argsUsage = "list|show NAME|set NAME VALUE|reset NAME",
      .options =
          {
              {.name = "state", .usage = "The state store `DIR`"},
              {.name = "format", .usage = "Write `FORMAT` text or json", .defaultText = "text"},
          },
      .optionsAfterArguments = true,
      .run = [](const Options& /*options*/, const CommandArgs& args) -> Result<int> {
        // A status of 1 or kExitUsage travels as a successful Result, because its message has
        // already been printed.
        return StateCommand(args);
      },
  };
}

}  // namespace tovalo::app
