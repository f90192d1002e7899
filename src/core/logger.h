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
