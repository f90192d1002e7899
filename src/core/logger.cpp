#include "core/logger.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/json_writer.h"
#include "core/secrets.h"

namespace tovalo::core {
namespace {

// Serialises the lines of parallel tasks. Constant-initialised, so it is
// ready before any static constructor could log.
constinit std::mutex mutex;
std::FILE* output ABSL_GUARDED_BY(mutex) = nullptr;
// Lines lost since the last write that failed; 0 while writing works.
size_t lostLines ABSL_GUARDED_BY(mutex) = 0;

// Set once at start-up, read by every line.
std::atomic<LogFormat> format{LogFormat::kText};

// The "level" of a JSON line.
std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kError:
      return "error";
  }
  return "info";
}

std::string TextLine(std::string_view text) {
  static const absl::TimeZone local = absl::LocalTimeZone();
  std::string line = absl::FormatTime("%Y/%m/%d %H:%M:%S ", absl::Now(), local);
  line += text;
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void AppendMember(std::string& out, std::string_view key, std::string_view text) {
  out.push_back(',');
  AppendJsonString(out, key);
  out.push_back(':');
  AppendJsonString(out, RedactSecrets(text));
}

void AppendMember(std::string& out, std::string_view key, int64_t number) {
  out.push_back(',');
  AppendJsonString(out, key);
  absl::StrAppend(&out, ":", number);
}

void AppendMember(std::string& out, std::string_view key, uint64_t number) {
  out.push_back(',');
  AppendJsonString(out, key);
  absl::StrAppend(&out, ":", number);
}

// `text` is redacted already.
std::string JsonLine(std::string_view text, std::string_view level, const RunLogFields* run) {
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::string line = "{\"time\":";
  AppendJsonString(line,
                   absl::FormatTime("%Y-%m-%dT%H:%M:%E3SZ", absl::Now(), absl::UTCTimeZone()));
  line += ",\"level\":";
  AppendJsonString(line, level);
  line += ",\"msg\":";
  AppendJsonString(line, text);
  if (run != nullptr) {
    AppendMember(line, "pipeline", run->pipeline);
    AppendMember(line, "outcome", run->outcome);
    AppendMember(line, "duration_ms", run->durationMs);
    AppendMember(line, "wait_ms", run->waitMs);
    AppendMember(line, "status", int64_t{run->status});
    AppendMember(line, "records", run->records);
    AppendMember(line, "replaced", run->replaced);
    AppendMember(line, "bytes", run->bytes);
    AppendMember(line, "error", run->error);
    if (!run->state.empty()) AppendMember(line, "state", run->state);
    if (run->requestFigures) {
      AppendMember(line, "pages", run->pages);
      AppendMember(line, "requests", run->requests);
      AppendMember(line, "retries", run->retries);
    }
  }
  line += "}\n";
  return line;
}

// The level of a line Print writes without one: the service's own lines
// that report an error start with "error".
std::string_view LevelOfText(std::string_view text) {
  return text.starts_with("error") ? "error" : "info";
}

// The line of `text` (not yet redacted) in the chosen form, with `level` in
// the JSON form.
std::string FormatLine(std::string_view text, std::string_view level,
                       const RunLogFields* run = nullptr) {
  const std::string redacted = core::RedactSecrets(text);
  if (format.load(std::memory_order_relaxed) == LogFormat::kJson) {
    return JsonLine(redacted, level, run);
  }
  return TextLine(redacted);
}

// Writes `line` whole; on failure returns the system's reason. The stream's
// error flag is cleared so that the next line is tried afresh.
std::optional<std::string> TryWrite(std::FILE* out, const std::string& line) {
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), out) == line.size();
  const bool flushed = std::fflush(out) == 0;
  if (written && flushed) return std::nullopt;
  const int err = errno;
  std::clearerr(out);
  return err != 0 ? std::generic_category().message(err) : std::string("unknown error");
}

// Requires `mutex`. A failing log must not stop the service, and must not go
// unnoticed either: the first loss of a run of failures is told on standard
// error (when the log is not standard error itself), and the first line that
// gets through again is preceded by the count of lines lost meanwhile.
// Returns whether `line` was written.
bool WriteLocked(const std::string& line) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex) {
  std::FILE* out = output != nullptr ? output : stderr;
  if (lostLines > 0) {
    const std::string note =
        FormatLine(absl::StrFormat("error writing the log: %d %s lost", lostLines,
                                   lostLines == 1 ? "line was" : "lines were"),
                   "error");
    if (TryWrite(out, note)) {
      ++lostLines;
      return false;
    }
    lostLines = 0;
  }
  const std::optional<std::string> reason = TryWrite(out, line);
  if (!reason) return true;
  if (lostLines++ == 0 && out != stderr) {
    const std::string report = FormatLine(
        absl::StrCat("error writing the log: ", *reason, "; lines are being lost"), "error");
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
  }
  return false;
}

}  // namespace

void SetLogFormat(LogFormat chosen) { format.store(chosen, std::memory_order_relaxed); }

void SetLogOutput(std::FILE* file) {
  std::lock_guard<std::mutex> lock(mutex);
  output = file;
}

void Log(std::string_view text) {
  const std::string line = FormatLine(text, LevelOfText(text));
  std::lock_guard<std::mutex> lock(mutex);
  WriteLocked(line);
}

void Log(LogLevel level, std::string_view text) {
  const std::string line = FormatLine(text, LevelName(level));
  std::lock_guard<std::mutex> lock(mutex);
  WriteLocked(line);
}

void LogRun(std::string_view text, const RunLogFields& fields) {
  const std::string_view level = fields.outcome == "success"   ? "info"
                                 : fields.outcome == "skipped" ? "warn"
                                                               : "error";
  const std::string line = FormatLine(text, level, &fields);
  std::lock_guard<std::mutex> lock(mutex);
  WriteLocked(line);
}

void LogFatal(std::string_view text) {
  const std::string line = FormatLine(text, "fatal");
  {
    std::lock_guard<std::mutex> lock(mutex);
    // The reason the process ends must reach someone: when the log cannot
    // take it, standard error gets it.
    if (!WriteLocked(line) && output != nullptr) {
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
  }
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace tovalo::core
