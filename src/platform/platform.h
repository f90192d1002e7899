#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

// Everything that differs between operating systems sits behind these calls.
namespace tovalo::platform {

// Full path of the running executable.
[[nodiscard]] Result<std::string> ExecutablePath();

// This machine's host name (in a Kubernetes pod: the pod's name).
[[nodiscard]] Result<std::string> HostName();

// The platform's path separator ('/' here, '\\' on Windows).
char PathSeparator();

// Opens `path` for reading and appending, creating it with permissions 0666
// less the process's file-creation mask. Every write goes to the end.
[[nodiscard]] Result<std::FILE*> OpenAppendFile(const std::string& path);

// Opens a socket as socket(2) does with these arguments, closed on exec.
// Fails with the system's reason alone, in lower case (e.g. "too many open
// files"), so that the cause of a failed connection is not lost.
[[nodiscard]] Result<int> OpenSocket(int family, int type, int protocol);

// Whether the process may open one more descriptor now: opens one and closes
// it again. Fails with the system's reason alone ("too many open files").
[[nodiscard]] Status CanOpenDescriptor();

// The handle of the process's standard input.
int StandardInput();

// Reads what is available from the console `fd`, at most `size` bytes, into
// `buffer`, waiting for at least one. Returns the count; 0 at the end of the
// input, which includes a console that went away. An interrupted read is
// retried. Fails with the system's reason alone.
[[nodiscard]] Result<size_t> ReadConsole(int fd, char* buffer, size_t size);

// Writes all of `bytes` to the console `fd`; an interrupted write is resumed.
// Fails with the system's reason alone.
[[nodiscard]] Status WriteConsole(int fd, std::string_view bytes);

// True when `fd` is a console (a terminal device).
bool IsTerminal(int fd);

// The mode of a console before MakeRaw changed it, to be handed to Restore.
struct SavedMode {
  int fd = -1;
  std::vector<std::byte> state;  // the system's own record of the mode
};

// Puts the console on `fd` into raw mode: no echo by the system, no line
// buffering, no processing of control keys (Ctrl-C arrives as a byte), no
// translation of output. Returns the previous mode. Fails with the system's
// reason alone (e.g. "Inappropriate ioctl for device" when `fd` is a file or a
// pipe); callers add their own context.
[[nodiscard]] Result<SavedMode> MakeRaw(int fd);

// Puts the console back into the mode that MakeRaw saved.
Status Restore(const SavedMode& mode);

// What the operator asks of the running service through the system's signals.
enum class ServiceSignal {
  kNone,    // nothing arrived in the time waited
  kStop,    // SIGTERM or SIGINT: stop
  kReload,  // SIGHUP: reopen the log and reload the pipeline file
};

// Holds SIGTERM, SIGINT and SIGHUP back from the calling thread and from every
// thread it starts while this lives, so that they are taken only by
// WaitForServiceSignal, on a thread of the service's choosing, and never run a
// handler. The previous mask is put back as this ends.
class ServiceSignalScope {
 public:
  ServiceSignalScope();
  ~ServiceSignalScope();
  ServiceSignalScope(const ServiceSignalScope&) = delete;
  ServiceSignalScope& operator=(const ServiceSignalScope&) = delete;

 private:
  std::vector<std::byte> previous_;  // the system's own record of the mask
};

// Makes a write past the process's file size limit (ulimit -f) fail with an
// error, as a full disk does, instead of ending the process by a signal
// without a line. For the whole process, from the start.
void IgnoreFileSizeLimitSignal();

// Ends the process with `status` once its output is flushed, without the
// teardown of the process's static objects and the libraries' exit handlers.
// For a service that has stopped in order: threads of its pools may still
// be ending (their own exit handlers running), and running the process's
// teardown beside them is a race that nothing needs. A build with the leak
// checker checks for leaks first, as a normal exit would.
[[noreturn]] void EndProcess(int status);

// Waits at most `timeout` for one of the signals that a ServiceSignalScope
// holds back, and takes it. kNone when none arrived.
ServiceSignal WaitForServiceSignal(std::chrono::milliseconds timeout);

// `rune` in upper case by the simple case mapping of Unicode; runes without
// an upper-case form come back unchanged.
char32_t UpperCaseRune(char32_t rune);

}  // namespace tovalo::platform
