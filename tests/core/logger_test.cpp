// The process-wide logger: its exact line form, secrets masked, and a log that
// cannot be written told about once per run of failures.
#include "core/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "core/json_reader.h"
#include "core/secrets.h"
#include "core/value.h"

namespace tovalo::core {
namespace {

using ::testing::HasSubstr;

// A stream whose writes fail with ENOSPC while `failing` is set, and are
// collected in `written` otherwise: a disk that fills up and is freed again.
struct Sink {
  // Read by SinkWrite on each write, so a test can flip it between two Log calls and the open
  // stream starts or stops failing without being reopened.
  bool failing = false;
  std::string written;
};

// The write hook of the stream that OpenSink makes. `cookie` is the address given to fopencookie,
// so it has to point at a Sink that is still alive whenever stdio hands over bytes.
ssize_t SinkWrite(void* cookie, const char* data, size_t size) {
  auto* sink = static_cast<Sink*>(cookie);
  if (sink->failing) {
    // The logger's report ends in the text for this errno: ENOSPC is what yields the "No space
    // left on device" that the tests expect.
    errno = ENOSPC;
    return -1;
  }
  // Appended, not assigned, since one stream delivers its output over many calls. The full size is
  // returned to tell stdio that no bytes are left over.
  sink->written.append(data, size);
  return static_cast<ssize_t>(size);
}

// The stream keeps a pointer to `sink`, so the sink must outlive it, and the caller has to fclose
// the stream. The tests read `written` after fclose, when stdio has nothing left in its buffer.
std::FILE* OpenSink(Sink& sink) {
  // Zeroed so that the read, seek and close hooks are null: closing the stream then leaves the
  // Sink untouched and its text readable.
  cookie_io_functions_t io{};
  io.write = SinkWrite;
  return fopencookie(&sink, "w", io);
}

// Whether `stamp` has the form "YYYY/MM/DD hh:mm:ss".
bool IsStamp(std::string_view stamp) {
  // A '0' stands for one digit and each other character for itself. Only the shape is checked, so
  // "9999/99/99 99:99:99" passes as well.
  static constexpr std::string_view kForm = "0000/00/00 00:00:00";
  // Must come before the loop, which indexes `stamp` by positions of kForm.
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
    // The search begins at `start`, so each round takes the next line: for "a\nb\n" the ends are 1
    // and 3, and the loop stops at start 4, the size.
    const size_t end = log.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line: " << log.substr(start);
    // Without this, npos + 1 would wrap to 0 and the loop would begin again at the first line,
    // without end. EXPECT_NE alone only records the failure and goes on.
    if (end == std::string::npos) break;
    const std::string_view line = std::string_view(log).substr(start, end - start);
    // The stamp takes positions 0 to 18, the blank is at 19 and the text starts at 20. The size
    // comes first because it guards the two accesses after it; being "> 20", it also rejects a
    // line with no text. EXPECT is used since ASSERT needs a function returning void.
    EXPECT_TRUE(line.size() > 20 && IsStamp(line.substr(0, 19)) && line[19] == ' ')
        << "not a log line: " << line;
    // substr throws when it starts beyond the end. For a line of 7 characters the start becomes 7
    // and the text is empty, so the test reports a mismatch and does not stop with an exception.
    texts.emplace_back(line.substr(std::min<size_t>(20, line.size())));
    start = end + 1;
  }
  return texts;
}

TEST(LoggerTest, LinesKeepTheirFormAndHideSecrets) {
  Sink sink;
  std::FILE* file = OpenSink(sink);
  SetLogOutput(file);
  RegisterSecret("hunter-2-secret");
  Log("plain");
  // The break at the end of a message is not doubled: an extra one would show up in Texts as an
  // empty line that fails the check there.
  Log("ends with a break\n");
  Logf("error: %s: Get \"%s\": refused", "feed", "http://h/x?k=hunter-2-secret");
  // The output is process-wide, so the logger is taken off the stream before it is closed;
  // otherwise the next Log would write to a closed FILE.
  SetLogOutput(nullptr);
  std::fclose(file);
  EXPECT_EQ(Texts(sink.written),
            (std::vector<std::string>{"plain", "ends with a break",
                                      "error: feed: Get \"http://h/x?k=xxxxx\": refused"}));
}

TEST(LoggerTest, FullDiskIsToldOnceAndTheServiceGoesOn) {
  // On Linux, writes to this device fail with ENOSPC, which gives a full disk without filling one.
  std::FILE* full = std::fopen("/dev/full", "a");
  if (full == nullptr) GTEST_SKIP() << "no /dev/full here";
  SetLogOutput(full);
  ::testing::internal::CaptureStderr();
  // Five lines are lost but only one report is expected on standard error. The five come back as
  // the count in "5 lines were lost" below.
  for (int i = 0; i < 5; ++i) Logf("line %d", i);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(Texts(err),
            (std::vector<std::string>{
                "error writing the log: No space left on device; lines are being lost"}));

  // Writing works again on another output: the loss is counted there first.
  Sink sink;
  std::FILE* file = OpenSink(sink);
  // The count of lost lines belongs to the logger, not to the stream: it survives the change of
  // output and is written ahead of the first line that gets through.
  SetLogOutput(file);
  Log("back");
  SetLogOutput(nullptr);
  std::fclose(file);
  std::fclose(full);
  EXPECT_EQ(Texts(sink.written),
            (std::vector<std::string>{"error writing the log: 5 lines were lost", "back"}));
}

TEST(LoggerTest, EachRunOfFailuresIsToldAndCounted) {
  Sink sink;
  std::FILE* file = OpenSink(sink);
  SetLogOutput(file);
  Log("first");
  std::string err;
  // Two rounds show that the state is reset in between: a second run of failures is reported
  // again, and its count is 3 and not 6.
  for (int round = 0; round < 2; ++round) {
    sink.failing = true;
    ::testing::internal::CaptureStderr();
    Log("lost a");
    Log("lost b");
    Log("lost c");
    err += ::testing::internal::GetCapturedStderr();
    sink.failing = false;
    // The first line after the sink recovers. It brings out the count of the three lost lines,
    // which therefore stands before "after round N".
    Logf("after round %d", round);
  }
  SetLogOutput(nullptr);
  std::fclose(file);
  // Two equal elements, one report for each round, although each round loses three lines.
  EXPECT_EQ(Texts(err),
            (std::vector<std::string>(
                2, "error writing the log: No space left on device; lines are being lost")));
  const std::vector<std::string> texts = Texts(sink.written);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "first", "error writing the log: 3 lines were lost", "after round 0",
                       "error writing the log: 3 lines were lost", "after round 1"}));
  // Lost lines are counted but not kept for writing later.
  EXPECT_THAT(sink.written, ::testing::Not(HasSubstr("lost a")));
}

// The lines of `log` in the JSON form, each parsed; a line that is not one
// JSON object fails the test.
std::vector<Value> JsonLines(const std::string& log) {
  std::vector<Value> lines;
  size_t start = 0;
  while (start < log.size()) {
    const size_t end = log.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "unterminated line: " << log.substr(start);
    if (end == std::string::npos) break;
    const std::string line = log.substr(start, end - start);
    Result<Value> parsed = ParseJson(line);
    EXPECT_TRUE(parsed && parsed->isMap()) << "not a JSON object: " << line;
    // A value that parsed but is not a map has failed the test already and is still added. A line
    // that did not parse is left out, so the callers' check of the size catches it too.
    if (parsed) lines.push_back(*std::move(parsed));
    start = end + 1;
  }
  return lines;
}

// A missing member, or one that is not text, gives a marker naming the key, such as "<no text
// error>". That keeps it apart from a member that is there and empty.
std::string TextOf(const Value& line, std::string_view key) {
  const Value* v = line.Find(key);
  return v != nullptr && v->isText() ? std::string(v->asText())
                                     : "<no text " + std::string(key) + ">";
}

// Gives -1 for a missing member or one that is not a number, so a comparison with 0 proves that
// the member was written.
double NumberOf(const Value& line, std::string_view key) {
  const Value* v = line.Find(key);
  return v != nullptr && v->isNumber() ? v->asNumber() : -1;
}

// Whether `time` has the form "YYYY-MM-DDThh:mm:ss.mmmZ".
bool IsRfc3339Millis(std::string_view time) {
  // Read as in IsStamp: '0' is any digit, while the dashes, 'T', colons, dot and 'Z' must match
  // exactly, 24 characters in all.
  static constexpr std::string_view kForm = "0000-00-00T00:00:00.000Z";
  if (time.size() != kForm.size()) return false;
  for (size_t i = 0; i < kForm.size(); ++i) {
    const bool digit = time[i] >= '0' && time[i] <= '9';
    if (kForm[i] == '0' ? !digit : time[i] != kForm[i]) return false;
  }
  return true;
}

TEST(LoggerTest, JsonLinesCarryTheTextAndTheRunsFiguresWithSecretsMasked) {
  Sink sink;
  std::FILE* file = OpenSink(sink);
  SetLogOutput(file);
  // The format is process-wide like the output, so it is set back to kText at the end; the tests
  // that use Texts would otherwise get JSON lines.
  SetLogFormat(LogFormat::kJson);
  core::RegisterSecret("json-secret-77");
  Log("Started Tovalo...Just sit and relax");
  Log("line with \"quotes\", a \\ and a\ttab\n");
  // The secret is in the text, the pipeline's name and the error, so that masking is shown for
  // each member and not just for the message.
  LogRun("error: feed-json-secret-77: Get \"http://h/?k=json-secret-77\": 503",
         RunLogFields{.pipeline = "feed-json-secret-77",
                      .outcome = "failure",
                      .durationMs = 1500,
                      .status = 503,
                      .error = "Get \"http://h/?k=json-secret-77\": 503"});
  LogRun("Successfully ran the pipeline for 'orders'\n", RunLogFields{.pipeline = "orders",
                                                                      .outcome = "success",
                                                                      .durationMs = 12,
                                                                      .status = 200,
                                                                      .records = 3,
                                                                      .replaced = 1,
                                                                      .bytes = 456});
  // The level says what a line reports, whatever the name at its start.
  Log(LogLevel::kInfo, "error-feed: spool delivered, 4 messages");
  LogfAt(LogLevel::kWarn, "%s: spool full, dropped the %d oldest messages", "orders", 2);
  Log(LogLevel::kWarn, "error: x: spool retry failed: refused (1 messages kept in the spool)");
  // No level is passed to LogRun. The outcome decides it: "skipped" gives warn here although the
  // text starts with "error:", and "success" gives info in the next call.
  LogRun("error: error-feed: run skipped: 1 runs still in progress",
         RunLogFields{.pipeline = "error-feed", .outcome = "skipped"});
  LogRun("Successfully ran the pipeline for 'error: x'",
         RunLogFields{.pipeline = "error: x", .outcome = "success"});
  SetLogFormat(LogFormat::kText);
  SetLogOutput(nullptr);
  std::fclose(file);

  // Searches the raw output, so it also covers members that the checks below do not read.
  EXPECT_THAT(sink.written, ::testing::Not(HasSubstr("json-secret-77")));
  const std::vector<Value> lines = JsonLines(sink.written);
  // ASSERT, because the loop below indexes `wants`, which has nine entries, by line number.
  ASSERT_EQ(lines.size(), 9u) << sink.written;
  struct Want {
    std::string level;
    std::string msg;
  };
  const Want wants[] = {
      {"info", "Started Tovalo...Just sit and relax"},
      {"info", "line with \"quotes\", a \\ and a\ttab"},
      {"error", "error: feed-xxxxx: Get \"http://h/?k=xxxxx\": 503"},
      {"info", "Successfully ran the pipeline for 'orders'"},
      {"info", "error-feed: spool delivered, 4 messages"},
      {"warn", "orders: spool full, dropped the 2 oldest messages"},
      {"warn", "error: x: spool retry failed: refused (1 messages kept in the spool)"},
      {"warn", "error: error-feed: run skipped: 1 runs still in progress"},
      {"info", "Successfully ran the pipeline for 'error: x'"},
  };
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(IsRfc3339Millis(TextOf(lines[i], "time"))) << i << ": " << TextOf(lines[i], "time");
    EXPECT_EQ(TextOf(lines[i], "level"), wants[i].level) << i;
    EXPECT_EQ(TextOf(lines[i], "msg"), wants[i].msg) << i;
  }
  EXPECT_EQ(lines[0].Find("pipeline"), nullptr) << "only a run's line has figures";
  // These three are time, level and msg.
  EXPECT_EQ(lines[0].entries().size(), 3u);

  const Value& failed = lines[2];
  EXPECT_EQ(TextOf(failed, "pipeline"), "feed-xxxxx");
  EXPECT_EQ(TextOf(failed, "outcome"), "failure");
  EXPECT_EQ(NumberOf(failed, "duration_ms"), 1500);
  EXPECT_EQ(NumberOf(failed, "status"), 503);
  // The failed run set no record count, and the member is written all the same, as 0.
  EXPECT_EQ(NumberOf(failed, "records"), 0);
  EXPECT_EQ(TextOf(failed, "error"), "Get \"http://h/?k=xxxxx\": 503");

  const Value& succeeded = lines[3];
  EXPECT_EQ(TextOf(succeeded, "pipeline"), "orders");
  EXPECT_EQ(TextOf(succeeded, "outcome"), "success");
  EXPECT_EQ(NumberOf(succeeded, "duration_ms"), 12);
  EXPECT_EQ(NumberOf(succeeded, "status"), 200);
  EXPECT_EQ(NumberOf(succeeded, "records"), 3);
  EXPECT_EQ(NumberOf(succeeded, "replaced"), 1);
  EXPECT_EQ(NumberOf(succeeded, "bytes"), 456);
  // A successful run has an "error" member with empty text; if it were left out, TextOf would
  // return its marker.
  EXPECT_EQ(TextOf(succeeded, "error"), "");
}

// The figures of the requests join the line of a pipeline that pages or
// retries; the line of any other keeps its members.
TEST(LoggerTest, RequestFiguresAreWrittenOnlyWhenAsked) {
  Sink sink;
  std::FILE* file = OpenSink(sink);
  SetLogOutput(file);
  SetLogFormat(LogFormat::kJson);
  LogRun("Successfully ran the pipeline for 'paged'", RunLogFields{.pipeline = "paged",
                                                                   .outcome = "success",
                                                                   .waitMs = 1250,
                                                                   .requestFigures = true,
                                                                   .pages = 3,
                                                                   .requests = 4,
                                                                   .retries = 1});
  // Pages and requests are set but requestFigures is not, so it is the flag, and not the figures
  // being nonzero, that decides whether they are written.
  LogRun("Successfully ran the pipeline for 'plain'",
         RunLogFields{.pipeline = "plain", .outcome = "success", .pages = 1, .requests = 1});
  SetLogFormat(LogFormat::kText);
  SetLogOutput(nullptr);
  std::fclose(file);
  const std::vector<Value> lines = JsonLines(sink.written);
  ASSERT_EQ(lines.size(), 2u) << sink.written;
  EXPECT_EQ(NumberOf(lines[0], "pages"), 3);
  EXPECT_EQ(NumberOf(lines[0], "requests"), 4);
  EXPECT_EQ(NumberOf(lines[0], "retries"), 1);
  EXPECT_EQ(NumberOf(lines[0], "wait_ms"), 1250);
  for (const char* key : {"pages", "requests", "retries"}) {
    EXPECT_EQ(lines[1].Find(key), nullptr) << key;
  }
}

TEST(LoggerTest, ARunsLineInTheTextFormIsItsTextAlone) {
  Sink sink;
  std::FILE* file = OpenSink(sink);
  SetLogOutput(file);
  // The status and records are given but must not show in the text form, and the break at the end
  // gives no second line.
  LogRun("Successfully ran the pipeline for 'orders'\n",
         RunLogFields{.pipeline = "orders", .outcome = "success", .status = 200, .records = 3});
  LogRun("error: orders: run skipped: 2 runs still in progress",
         RunLogFields{.pipeline = "orders", .outcome = "skipped"});
  SetLogOutput(nullptr);
  std::fclose(file);
  EXPECT_EQ(Texts(sink.written),
            (std::vector<std::string>{"Successfully ran the pipeline for 'orders'",
                                      "error: orders: run skipped: 2 runs still in progress"}));
}

}  // namespace
}  // namespace tovalo::core
