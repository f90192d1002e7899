#pragma once

#include <string>
#include <vector>

#include "app/command_args.h"
#include "app/options.h"

namespace tovalo::app {

// `tovalo state list|show NAME|set NAME VALUE|reset NAME --state DIR
// [--format json]`: the stored state of stateful pipelines, for an operator
// who inspects it, rewinds it or starts a pipeline over. The folder is locked
// for the command's short life, so it refuses while a service holds it:
// "state: DIR is in use by process 4711; stop the service first".
//
//   list   every key with its mode and watermark
//   show   one key: mode, field type, watermark, when and by which run saved
//   set    the watermark of a key (an instant in RFC 3339 for the time-based
//          modes; a key no run saved yet takes any value, and the next run of
//          any mode adopts it)
//   reset  forgets a key: its next run starts from its initial value
//
// Status 0 on success, 1 when the store refuses or holds no such key,
// kExitUsage for a wrong command line.
[[nodiscard]] int StateCommand(const CommandArgs& args);
// The command as the command table lists it.
[[nodiscard]] OperatorCommand StateCommand();

// The usage line of the command.
inline constexpr const char* kStateUsage =
    "usage: tovalo state list|show NAME|set NAME VALUE|reset NAME --state DIR [--format json]";

}  // namespace tovalo::app
