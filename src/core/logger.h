#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "absl/strings/str_format.h"

namespace tovalo::core {

// The process-wide logger. Every call writes one line: the local date and time
// as "YYYY/MM/DD hh:mm:ss", a blank, the text, and a line break unless the text
// already ends with one. Callers are serialised, so lines of parallel tasks
// never mix. Output goes to standard error until SetOutput directs it
// elsewhere.
//
// Every text is passed through RedactSecrets first, so no registered secret
// reaches the log, whatever message carries it.
//
// A line that cannot be written (a full disk, a closed pipe) is lost, and the
// service goes on. The first loss of a run of failures is told once on
// standard error: "error writing the log: <reason>; lines are being lost".
// When a line gets through again it is preceded by one line
// "error writing the log: N lines were lost". A fatal line that cannot be
// written to the log file goes to standard error.

// With Format::kJson every line is instead one JSON object:
//   {"time":"2026-12-14T13:30:56.123Z","level":"info","msg":"<the text>"}
// `time` in RFC 3339 at UTC with milliseconds; `level` says what the line
// reports, never what a name in it looks like: the level a caller gives
// (Print(level, ...), Printf(level, ...)); for a run's line its outcome
// ("info" for a success, "warn" for a skipped run, "error" for a failure);
// "fatal" for a line of Fatal; for Print without a level, "error" when the
// text starts with "error" (the service's own lines: none of them starts with
// a name), otherwise "info". `msg` is the text without its line break. A
// run's line (PrintRun) adds its figures after `msg`. Every text field is
// redacted as the text line is.

// How lines are written.
enum class LogFormat { kText, kJson };

// Chooses the form of all later lines; lines are text until it is called.
void SetLogFormat(LogFormat format);

// Directs all later lines to `file` (not owned; it must stay open until the
// output is directed elsewhere). nullptr means standard error again.
void SetLogOutput(std::FILE* file);

// Writes one line.
void Log(std::string_view text);

// What a line reports, for the JSON form's "level": kWarn for data dropped or
// an attempt that failed while the service goes on.
enum class LogLevel { kInfo, kWarn, kError };

// Writes one line of `level`. A line that starts with a pipeline's name
// always gives its level.
void Log(LogLevel level, std::string_view text);

// The figures of one run, for its line in the JSON form.
struct RunLogFields {
  std::string_view pipeline = {};
  std::string_view outcome = {};  // "success", "failure" or "skipped"
  int64_t durationMs = 0;
  // From the run's due instant to its start, plus the waits between its
  // requests (retries, page intervals).
  int64_t waitMs = 0;
  int status = 0;  // the source's last final HTTP status; 0 when no answer came
  uint64_t records = 0;
  uint64_t replaced = 0;
  uint64_t bytes = 0;
  std::string_view error = {};  // empty on success
  // A pipeline with state: the window or watermark its request carried.
  std::string_view state = {};
  // A pipeline with pages or retries: what its requests did. Written only
  // when `requestFigures` is set, so the line of any other pipeline keeps its
  // members.
  bool requestFigures = false;
  uint64_t pages = 0;
  uint64_t requests = 0;
  uint64_t retries = 0;
};

// Writes one run's line: exactly as Print(text) in the text form; in the JSON
// form `text` is the `msg` and `fields` follow it as "pipeline", "outcome",
// "duration_ms", "wait_ms", "status", "records", "replaced", "bytes" and
// "error", then "state" when it is not empty, and "pages", "requests" and
// "retries" when `requestFigures` is set.
void LogRun(std::string_view text, const RunLogFields& fields);

// Writes one line, then ends the process at once with exit status 1: no
// on-exit step runs.
[[noreturn]] void LogFatal(std::string_view text);

template <typename... Args>
void Logf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  Log(absl::StrFormat(format, args...));
}

// Printf at a level of its own. Named apart from Printf: with both under one
// name, clang finds a call with a level ambiguous.
template <typename... Args>
void LogfAt(LogLevel level, const absl::FormatSpec<Args...>& format, const Args&... args) {
  Log(level, absl::StrFormat(format, args...));
}

template <typename... Args>
[[noreturn]] void LogFatalf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  LogFatal(absl::StrFormat(format, args...));
}

}  // namespace tovalo::core
