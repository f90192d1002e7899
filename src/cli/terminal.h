#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/value.h"
#include "platform/platform.h"

namespace tovalo::cli {

// The terminal through which questions are asked. The program's own is the
// LineEditor below; tests script their own.
class CustomTerminal {
 public:
  virtual ~CustomTerminal() = default;

  // Waits for one line typed by the user and yields it without its line end.
  // End of input is the error "EOF".
  [[nodiscard]] virtual Result<std::string> ReadLine() = 0;

  // Writes `bytes` and yields how many of them were written.
  [[nodiscard]] virtual Result<size_t> Write(std::string_view bytes) = 0;
};

// The options of a multiple-choice ("objective") question: key -> label.
// Keys should be upper case: answers are
// upper-cased before they are looked up, so a key with lower-case letters is
// listed but can never be chosen. std::map keeps keys in ascending byte order.
using QuestionOptions = std::map<std::string, Value>;

// Asks `statement` with the options of `objectivesMap` until the answer is one
// of the keys, and yields that option's label (not its key). There is no limit
// on the attempts; a failed write or read ends the question with its error.
[[nodiscard]] Result<Value> AskObjectivesQuestion(CustomTerminal& terminal,
                                                  std::string_view statement,
                                                  const QuestionOptions& objectivesMap);

// The question text: the statement, a space, "[Type in any of:  A, B]", one
// line "\nA) label" per option in key order, and a final "\n". Labels are
// shown in the text form of values.
std::string generateObjectivesQuestion(std::string_view statement,
                                       const QuestionOptions& objectivesMap);

// Writes `question`, reads a line, trims spaces (only ' ') from both ends and
// upper-cases it; a known key yields its label, anything else writes
// "Your answer is not among those provided. Try Again.\n" and asks again.
[[nodiscard]] Result<Value> getResponseForObjectiveQuestion(CustomTerminal& terminal,
                                                            std::string_view question,
                                                            const QuestionOptions& objectivesMap);

// Writes `statement`, then reads one line.
[[nodiscard]] Result<std::string> getInputFromTerminal(CustomTerminal& terminal,
                                                       std::string_view statement);

// `text` in upper case by the simple Unicode case mapping; bytes that are not
// valid UTF-8 become U+FFFD.
std::string UpperCase(std::string_view text);

// Settings of a LineEditor.
struct LineEditorOptions {
  std::string prompt = ">";
  // The size of the console is assumed, not asked of the system.
  int columns = 80;
  int rows = 24;
  bool echo = true;
};

// A line editor of our own over a console in raw mode (see
// platform::MakeRaw); it does not change the console's mode itself.
//
// ReadLine writes the prompt, then reads keys from `inFd`:
//   printable text      inserted at the end of the line and echoed
//   Backspace, Ctrl-H   removes the last character
//   Ctrl-U              removes the whole line
//   Enter (CR or LF)    ends the line; a LF right after a CR is skipped
//   Ctrl-C              end of input: the error "EOF"
//   Ctrl-D              end of input on an empty line, ignored otherwise
//   escape sequences    (arrow keys and the like) ignored, as are other
//                       control keys
// A line holds at most kMaxLineBytes bytes; further keys are ignored. The
// console closing (read yields nothing) is end of input too. Keys typed after
// the end of a line are kept for the next ReadLine.
//
// Write sends text to `outFd`, every line feed as CR LF, since a console in
// raw mode does not translate output.
//
// Not thread-safe: one caller at a time.
class LineEditor : public CustomTerminal {
 public:
  static constexpr size_t kMaxLineBytes = 4096;

  LineEditor(int inFd, int outFd, LineEditorOptions options = {});

  [[nodiscard]] Result<std::string> ReadLine() override;
  [[nodiscard]] Result<size_t> Write(std::string_view bytes) override;

 private:
  // Next key byte, from what is buffered or from the console.
  Result<unsigned char> NextByte();
  Status WriteRaw(std::string_view bytes);

  const int inFd_;
  const int outFd_;
  const LineEditorOptions options_;
  std::string pending_;  // bytes read but not yet taken
  size_t pendingPos_ = 0;
  bool skipLineFeed_ = false;
};

// Puts a console back into its saved mode when it goes out of scope, so that
// every way out of a raw-mode section restores it.
class ConsoleModeGuard {
 public:
  explicit ConsoleModeGuard(platform::SavedMode mode) : mode_(std::move(mode)) {}
  ~ConsoleModeGuard() { (void)platform::Restore(mode_); }
  ConsoleModeGuard(const ConsoleModeGuard&) = delete;
  ConsoleModeGuard& operator=(const ConsoleModeGuard&) = delete;

 private:
  platform::SavedMode mode_;
};

}  // namespace tovalo::cli
