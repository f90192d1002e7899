#pragma once

#include <functional>
#include <optional>
#include <string_view>

// The points of a stateful run where a crash (kill -9, a power cut) leaves
// something different behind, in the order a run passes them. A test build
// of the service stops the process dead at one of them to show what the
// next life finds; the shipped program sets no hook, and each point then
// costs the test of an empty function.
namespace tovalo::state {

enum class CrashPoint {
  // The records are read; the message has not left.
  kBeforeHandOver,
  // The queue took the message, or the spool kept it; the state is not yet
  // written.
  kHandedOver,
  // The new state file is complete and flushed under its temporary name.
  kNewFileWritten,
  // The new file was renamed over the current one; the folder is not yet
  // flushed.
  kNewFileRenamed,
  // The folder is flushed: the state moved.
  kCommitted,
};

// The point's name in a test's words: "before-hand-over", "handed-over",
// "new-file-written", "new-file-renamed", "committed".
[[nodiscard]] std::string_view CrashPointName(CrashPoint point);
// The point of that name, or nullopt.
[[nodiscard]] std::optional<CrashPoint> CrashPointNamed(std::string_view name);

// Called as a run passes each point; empty in the shipped program.
using CrashHook = std::function<void(CrashPoint)>;

inline void PassCrashPoint(const CrashHook& hook, CrashPoint point) {
  if (hook) hook(point);
}

}  // namespace tovalo::state
