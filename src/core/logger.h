#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "absl/strings/str_format.h"

namespace tovalo::log {

// The process-wide logger. Every call writes one line: the local date and time
// as "YYYY/MM/DD hh:mm:ss", a blank, the text, and a line break unless the text
// already ends with one. Callers are serialised, so lines of parallel tasks
// never mix. Output goes to standard error until SetOutput directs it
// elsewhere.
//
// Every text is passed through secrets::Redact first, so no registered secret
// reaches the log, whatever message carries it.
//
// A line that cannot be written (a full disk, a closed pipe) is lost, and the
// service goes on. The first loss of a run of failures is told once on
// standard error: "error writing the log: <reason>; lines are being lost".
// When a line gets through again it is preceded by one line
// "error writing the log: N lines were lost". A fatal line that cannot be
// written to the log file goes to standard error.

// Directs all later lines to `file` (not owned; it must stay open until the
// output is directed elsewhere). nullptr means standard error again.
void SetOutput(std::FILE* file);

// Writes one line.
void Print(std::string_view text);

// Writes one line, then ends the process at once with exit status 1: no
// on-exit step runs.
[[noreturn]] void Fatal(std::string_view text);

template <typename... Args>
void Printf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Print(absl::StrFormat(format, args...));
}

template <typename... Args>
[[noreturn]] void Fatalf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Fatal(absl::StrFormat(format, args...));
}

}  // namespace tovalo::log
