// The process-wide logger: its exact line form, secrets masked, and a log that
// cannot be written told about once per run of failures.
#include "core/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/secrets.h"

namespace tovalo::log {
namespace {

using ::testing::HasSubstr;

// A stream whose writes fail with ENOSPC while `failing` is set, and are
// collected in `written` otherwise: a disk that fills up and is freed again.
struct Sink {
  bool failing = false;
  std::string written;
};

ssize_t SinkWrite(void* cookie, const char* data, size_t size) {
  auto* sink = static_cast<Sink*>(cookie);
  if (sink->failing) {
    errno = ENOSPC;
    return -1;
  }
  sink->written.append(data, size);
  return static_cast<ssize_t>(size);
}

std::FILE* OpenSink(Sink& sink) {
  cookie_io_functions_t io{};
  io.write = SinkWrite;
  return fopencookie(&sink, "w", io);
}

// Whether `stamp` has the form "YYYY/MM/DD hh:mm:ss".
bool IsStamp(std::string_view stamp) {
  static constexpr std::string_view kForm = "0000/00/00 00:00:00";
  if (stamp.size() != kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = stamp[i] >= '0' && stamp[i] <= '9';
    if (kForm[i] == '0' ? !digit : stamp[i] != kForm[i]) return false;
  }
  return true;
}

// The texts of the lines in `log`, each checked for the time stamp and the
// blank in front and the line break at its end.
std::vector<std::string> Texts(const std::string& log) {
  std::vector<std::string> texts;
  size_t start = 0;
  while (start < log.size()) {
    const size_t end = log.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line: " << log.substr(start);
    if (end == std::string::npos) break;
    const std::string_view line = std::string_view(log).substr(start, end - start);
    EXPECT_TRUE(line.size() > 20 && IsStamp(line.substr(0, 19)) && line[19] == ' ')
        << "not a log line: " << line;
    texts.emplace_back(line.substr(std::min<size_t>(20, line.size())));
    start = end + 1;
  }
  return texts;
}

TEST(LoggerTest, LinesKeepTheirFormAndHideSecrets) {
  Sink sink;
  std::FILE* file = OpenSink(sink);
  SetOutput(file);
  secrets::Register("hunter-2-secret");
  Print("plain");
  Print("ends with a break\n");
  Printf("error: %s: Get \"%s\": refused", "feed", "http://h/x?k=hunter-2-secret");
  SetOutput(nullptr);
  std::fclose(file);
  EXPECT_EQ(Texts(sink.written),
            (std::vector<std::string>{"plain", "ends with a break",
                                      "error: feed: Get \"http://h/x?k=xxxxx\": refused"}));
}

TEST(LoggerTest, FullDiskIsToldOnceAndTheServiceGoesOn) {
  std::FILE* full = std::fopen("/dev/full", "a");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full here";
  SetOutput(full);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 5; ++i) Printf("line %d", i);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Texts(err),
            (std::vector<std::string>{
                "error writing the log: No space left on device; lines are being lost"}));

  // Writing works again on another output: the loss is counted there first.
  Sink sink;
  std::FILE* file = OpenSink(sink);
  SetOutput(file);
  Print("back");
  SetOutput(nullptr);
  std::fclose(file);
  std::fclose(full);
  EXPECT_EQ(Texts(sink.written),
            (std::vector<std::string>{"error writing the log: 5 lines were lost", "back"}));
}

TEST(LoggerTest, EachRunOfFailuresIsToldAndCounted) {
  Sink sink;
  std::FILE* file = OpenSink(sink);
  SetOutput(file);
  Print("first");
  std::string err;
  for (int round = 0; round < 2; ++round) {
    sink.failing = true;
    ::testing::internal::CaptureStderr();
    Print("lost a");
    Print("lost b");
    Print("lost c");
    err += ::testing::internal::GetCapturedStderr();
    sink.failing = false;
    Printf("after round %d", round);
  }
  SetOutput(nullptr);
  std::fclose(file);
  EXPECT_EQ(Texts(err),
            (std::vector<std::string>(
                2, "error writing the log: No space left on device; lines are being lost")));
  const std::vector<std::string> texts = Texts(sink.written);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "first", "error writing the log: 3 lines were lost", "after round 0",
                       "error writing the log: 3 lines were lost", "after round 1"}));
  EXPECT_THAT(sink.written, ::testing::Not(HasSubstr("lost a")));
}

}  // namespace
}  // namespace tovalo::log
