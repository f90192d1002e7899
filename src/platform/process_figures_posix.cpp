/*
 * Collects the process's figures from /proc: CPU time, threads and start time from its stat file,
 * resident pages from statm, the boot time from the system-wide stat file, and open descriptors by
 * listing a directory. Any source that cannot be read or parsed fails the whole call, so a caller
 * never gets partly filled figures. Ticks and pages are converted to seconds and bytes only at the
 * end.
 */
#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/process_figures.h"

namespace tovalo::platform {
namespace {

Result<std::string> ReadWhole(const char* path) {
  std::ifstream in(path);
  if (!in) return Fail(std::string("cannot read ") + path);
  std::ostringstream text;
  // Copies until end of file rather than asking for a size first, as files in /proc usually report
  // a size of 0.
  text << in.rdbuf();
  return text.str();
}

bool ToNumber(const std::string& text, uint64_t& number) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  // The whole text must be the number: "12x", an empty text and a value beyond 64 bits are all
  // refused.
  return error == std::errc() && end == text.data() + text.size();
}

// The boot time in seconds since the epoch: the "btime" line of /proc/stat.
Result<uint64_t> BootTime() {
  TOVALO_ASSIGN_OR_RETURN(const std::string stat, ReadWhole("/proc/stat"));
  std::istringstream lines(stat);
  std::string name;
  while (lines >> name) {
    uint64_t seconds = 0;
    if (name == "btime" && lines >> seconds) return seconds;
    // Drops the rest of the line, so that the next word read is again the name at the start of a
    // line.
    lines.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return Fail("no boot time in /proc/stat");
}

Result<uint64_t> CountOpenFds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return Fail("cannot read /proc/self/fd");
  uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  // The listing's own descriptor is not one of the process's.
  return count > 0 ? count - 1 : 0;
}

}  // namespace

Result<ProcessFigures> ReadProcessFigures() {
  TOVALO_ASSIGN_OR_RETURN(const std::string stat, ReadWhole("/proc/self/stat"));
  // The command name in parentheses may hold blanks and parentheses itself:
  // the fields are counted from the last closing one, field 3 ("state") first.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return Fail("unreadable /proc/self/stat");
  std::istringstream fieldsIn(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; fieldsIn >> field;) fields.push_back(field);
  // Indexes are the field numbers of proc(5) less 3, because the list starts at field 3: utime is
  // field 14, so 11, and the start time is field 22, so 19.
  constexpr size_t kUtime = 11, kStime = 12, kThreads = 17, kStartTime = 19;
  uint64_t utime = 0, stime = 0, threads = 0, startTicks = 0;
  // The size check comes first and covers the highest index used, so the lookups after it stay in
  // range.
  if (fields.size() <= kStartTime || !ToNumber(fields[kUtime], utime) ||
      !ToNumber(fields[kStime], stime) || !ToNumber(fields[kThreads], threads) ||
      !ToNumber(fields[kStartTime], startTicks)) {
    return Fail("unreadable /proc/self/stat");
  }
  TOVALO_ASSIGN_OR_RETURN(const std::string statm, ReadWhole("/proc/self/statm"));
  std::istringstream pagesIn(statm);
  uint64_t totalPages = 0, residentPages = 0;
  if (!(pagesIn >> totalPages >> residentPages)) return Fail("unreadable /proc/self/statm");
  TOVALO_ASSIGN_OR_RETURN(const uint64_t bootTime, BootTime());
  TOVALO_ASSIGN_OR_RETURN(const uint64_t openFds, CountOpenFds());

  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcessFigures figures;
  figures.residentBytes = residentPages * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  figures.openFds = openFds;
  figures.threads = threads;
  // At 100 ticks a second, 250 ticks are 2.5 seconds.
  figures.cpuSeconds = static_cast<double>(utime + stime) / ticks;
  // The start time is counted in ticks since boot, hence the boot time is added.
  figures.startTime = static_cast<double>(bootTime) + static_cast<double>(startTicks) / ticks;
  return figures;
}

}  // namespace tovalo::platform
