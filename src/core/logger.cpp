#include "core/logger.h"

#include <cstdlib>
#include <mutex>

#include "absl/base/thread_annotations.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"

namespace tovalo::log {
namespace {

// Serialises the lines of parallel tasks. Constant-initialised, so it is
// ready before any static constructor could log.
constinit std::mutex mutex;
std::FILE* output ABSL_GUARDED_BY(mutex) = nullptr;

std::string FormatLine(std::string_view text) {
  static const absl::TimeZone local = absl::LocalTimeZone();
  std::string line = absl::FormatTime("%Y/%m/%d %H:%M:%S ", absl::Now(), local);
  line += text;
  if (line.back() != '\n') line.push_back('\n');
  return line;
}

void WriteLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex);
  std::FILE* out = output != nullptr ? output : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

}  // namespace

void SetOutput(std::FILE* file) {
  std::lock_guard<std::mutex> lock(mutex);
  output = file;
}

void Print(std::string_view text) { WriteLine(FormatLine(text)); }

void Fatal(std::string_view text) {
  WriteLine(FormatLine(text));
  std::fflush(stdout);
  std::_Exit(1);
}

}  // namespace tovalo::log
