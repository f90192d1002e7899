/*
 * Checks how a terminal asks a multiple-choice question and how a line editor behaves on a raw
 * pseudo-terminal. The question tests run against a scripted terminal that feeds prepared lines
 * and keeps the text written, so prompts, retries and write failures can be compared exactly. The
 * editor tests type real bytes into the master side of a pseudo-terminal and compare both the line
 * returned and the bytes that reached the screen. Where a read has to wait for keys or for a
 * hang-up, it runs on a second thread, which is joined before its result is looked at.
 */
#include "cli/terminal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <optional>
#include <thread>

#include "platform/platform.h"
#include "support/pty.h"

namespace tovalo::cli {
namespace {

// A terminal that answers from a script and records what was written.
class ScriptedTerminal : public CustomTerminal {
 public:
  // failingWrite is the zero-based index of the write that fails. The counter starts at 0, so the
  // default of -1 matches no write.
  explicit ScriptedTerminal(std::deque<Result<std::string>> lines, int failingWrite = -1)
      : lines_(std::move(lines)), failingWrite_(failingWrite) {}

  // Hands out the script from the front. A scripted Fail comes out just as a line does, and a
  // used-up script answers "EOF", so a question that keeps retrying ends instead of looping.
  Result<std::string> ReadLine() override {
    if (lines_.empty()) return Fail("EOF");
    auto line = lines_.front();
    lines_.pop_front();
    return line;
  }
  // The counter moves on even for the write that fails, so later writes succeed again. The failed
  // one adds nothing to written_.
  Result<size_t> Write(std::string_view bytes) override {
    if (writes_++ == failingWrite_) return Fail("write failed: broken pipe");
    written_.append(bytes);
    return bytes.size();
  }
  const std::string& written() const { return written_; }

 private:
  std::deque<Result<std::string>> lines_;
  int failingWrite_;
  int writes_ = 0;
  std::string written_;
};

// Y stands before N on purpose: the expected question lists N first, so the order on screen has to
// come from sorting the keys.
const QuestionOptions kYesNo = {{"Y", Value::Text("Yes")}, {"N", Value::Text("No")}};
constexpr const char* kYesNoQuestion = "S [Type in any of:  N, Y]\nN) No\nY) Yes\n";
constexpr const char* kRetry = "Your answer is not among those provided. Try Again.\n";

TEST(TerminalQuestionTest, Layout) {
  struct Case {
    const char* name;
    QuestionOptions options;
    const char* want;
  };
  const Case cases[] = {
      {"yes and no", kYesNo, kYesNoQuestion},
      {"keys sorted, whatever the order given",
       {{"B", Value::Text("bee")}, {"A", Value::Text("ay")}},
       "S [Type in any of:  A, B]\nA) ay\nB) bee\n"},
      {"no options", {}, "S [Type in any of: ]\n"},
      {"labels in their text form, keys upper-cased",
       {{"1", Value::Number(2)}, {"x", Value::Bool(true)}, {"Z", Value::Null()}},
       "S [Type in any of:  1, Z, X]\n1) 2\nZ) <nil>\nX) true\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(generateObjectivesQuestion("S", c.options), c.want) << c.name;
  }
}

// Each case scripts the input and says how often the question must appear. With no options, "a"
// and "" are both refused and the third read meets the end of the script, which makes three
// questions. The key "y" in lower case is refused even for the answer "y", since answers are
// compared in upper case.
TEST(TerminalQuestionTest, Answers) {
  struct Case {
    const char* name;
    QuestionOptions options;
    std::deque<Result<std::string>> lines;
    std::optional<std::string> wantLabel;  // nullopt: an error
    std::string wantError;
    int wantQuestions;  // times the question was written
  };
  const Case cases[] = {
      {"lower case", kYesNo, {"y"}, "Yes", "", 1},
      {"upper case", kYesNo, {"N"}, "No", "", 1},
      {"spaces trimmed", kYesNo, {"   y  "}, "Yes", "", 1},
      {"tab not trimmed", kYesNo, {"\ty", "y"}, "Yes", "", 2},
      {"empty line", kYesNo, {"", "n"}, "No", "", 2},
      {"a word", kYesNo, {"yes", "maybe", "Y"}, "Yes", "", 3},
      {"lower-case key never chosen", {{"y", Value::Text("Yes")}}, {"y"}, std::nullopt, "EOF", 2},
      {"no options: every answer retried", {}, {"a", ""}, std::nullopt, "EOF", 3},
      {"read error unchanged",
       kYesNo,
       {Fail("read /dev/tty: input/output error")},
       std::nullopt,
       "read /dev/tty: input/output error",
       1},
      {"end of input", kYesNo, {Fail("EOF")}, std::nullopt, "EOF", 1},
  };
  for (const Case& c : cases) {
    ScriptedTerminal terminal(c.lines);
    auto got = AskObjectivesQuestion(terminal, "S", c.options);
    if (c.wantLabel) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, Value::Text(*c.wantLabel)) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), c.wantError) << c.name;
    }
    // Every retry writes the message and then the whole question again.
    const std::string question = generateObjectivesQuestion("S", c.options);
    // Rebuilds the full transcript: with wantQuestions at 3 it is the question, then twice the
    // retry message followed by the question.
    std::string want = question;
    for (int i = 1; i < c.wantQuestions; ++i) want += kRetry + question;
    EXPECT_EQ(terminal.written(), want) << c.name;
  }
}

// One refused answer gives the writes 0 (question), 1 (retry message) and 2 (question again), and
// each case breaks one of them. The three scripted lines outlast the failing write, so an "EOF"
// error cannot take the place of the write error.
TEST(TerminalQuestionTest, WriteErrorsEndTheQuestion) {
  struct Case {
    const char* name;
    int failingWrite;
  };
  const Case cases[] = {{"writing the question", 0},
                        {"writing the retry message", 1},
                        {"writing the question again", 2}};
  for (const Case& c : cases) {
    ScriptedTerminal terminal({"x", "x", "x"}, c.failingWrite);
    auto got = AskObjectivesQuestion(terminal, "S", kYesNo);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().message(), "write failed: broken pipe") << c.name;
  }
}

// The sharp s stays as it is because it has no one-letter upper case in the simple mapping. A byte
// that is not valid UTF-8 turns into U+FFFD, the three bytes EF BF BD.
TEST(TerminalQuestionTest, UpperCaseFollowsUnicode) {
  EXPECT_EQ(UpperCase("yes é ÿ ß"), "YES É Ÿ ß");
  EXPECT_EQ(UpperCase("a\xff"), "A\xEF\xBF\xBD");
}

// ---------------------------------------------------------------------------
// The line editor, on a real pseudo-terminal in raw mode.

class LineEditorTest : public ::testing::Test {
 protected:
  // The mode is copied before MakeRaw changes it, so that a test can later prove Restore brings
  // back the same settings. A failed ASSERT here keeps the test body from running on a terminal
  // that is not raw.
  void SetUp() override {
    original_ = pty_.Mode();
    auto saved = platform::MakeRaw(pty_.slave());
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    saved_ = *saved;
  }

  testing::PseudoTerminal pty_;
  termios original_{};
  platform::SavedMode saved_;
};

TEST_F(LineEditorTest, EditsAndEchoes) {
  struct Case {
    const char* name;
    std::string keys;
    std::optional<std::string> want;  // nullopt: end of input
    std::string screen;
  };
  // Some key strings are split in two because a hex escape takes in every hex digit after it:
  // "\x7f" directly followed by "c" would be read as one escape. Each erased character shows as
  // "\b \b" (step back, blank, step back), once for the two bytes of an accented letter, and three
  // times when ctrl-u clears "abc".
  const Case cases[] = {
      {"plain answer", "y\r", "y", ">y\r\n"},
      {"line feed ends a line too", "n\n", "n", ">n\r\n"},
      {"backspace",
       "ab\x7f"
       "c\r",
       "ac", ">ab\b \bc\r\n"},
      {"ctrl-h", "ab\x08\r", "a", ">ab\b \b\r\n"},
      {"backspace on an empty line", "\x7fy\r", "y", ">y\r\n"},
      {"backspace removes a whole character",
       "\xc3\xa9\x7f"
       "e\r",
       "e", ">\xc3\xa9\b \be\r\n"},
      {"ctrl-u clears the line", "abc\x15y\r", "y", ">abc\b \b\b \b\b \by\r\n"},
      {"arrow keys ignored", "\x1b[Dy\x1b[A\x1bOB\r", "y", ">y\r\n"},
      {"other control keys ignored", "\ty\x01\r", "y", ">y\r\n"},
      {"spaces kept", " y \r", " y ", "> y \r\n"},
      {"ctrl-d inside a line ignored",
       "a\x04"
       "b\r",
       "ab", ">ab\r\n"},
      {"ctrl-c", "ab\x03", std::nullopt, ">ab\r\n"},
      {"ctrl-d on an empty line", "\x04", std::nullopt, ">\r\n"},
  };
  for (const Case& c : cases) {
    LineEditor editor(pty_.slave(), pty_.slave());
    // The cases share one pseudo-terminal whose screen text keeps growing, so what was there
    // before is remembered and cut off in the comparison.
    const std::string before = pty_.Screen();
    Result<std::string> got = Fail("not read");
    // Reading waits for keys, so it runs beside the typing. The thread writes got, and the join
    // below is what makes it fit to read here.
    std::thread reader([&] { got = editor.ReadLine(); });
    pty_.Type(c.keys);
    reader.join();
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().message(), "EOF") << c.name;
    }
    // Waits for the expected text first, then compares the remainder exactly, so that extra output
    // after it also fails.
    ASSERT_TRUE(pty_.WaitForScreen(before + c.screen)) << c.name;
    EXPECT_EQ(pty_.Screen().substr(before.size()), c.screen) << c.name;
  }
}

// All keys arrive before the first read, so the editor must keep what it has not used between
// calls. The prompt still appears once for each line, ahead of that line's echo.
TEST_F(LineEditorTest, KeysTypedAheadServeTheNextLines) {
  LineEditor editor(pty_.slave(), pty_.slave(), LineEditorOptions{.prompt = "> "});
  pty_.Type("y\r\nn\rlast\r");
  EXPECT_EQ(editor.ReadLine().value_or("error"), "y");
  EXPECT_EQ(editor.ReadLine().value_or("error"), "n") << "the LF after a CR is no empty line";
  EXPECT_EQ(editor.ReadLine().value_or("error"), "last");
  ASSERT_TRUE(pty_.WaitForScreen("> last\r\n"));
  EXPECT_EQ(pty_.Screen(), "> y\r\n> n\r\n> last\r\n");
}

// Raw mode turns the terminal's own output processing off, so the editor has to add the carriage
// returns. Eight bytes go in and ten reach the screen, yet the count returned stays 8.
TEST_F(LineEditorTest, WriteTurnsLineFeedsIntoCrLf) {
  LineEditor editor(pty_.slave(), pty_.slave());
  auto written = editor.Write("one\ntwo\n");
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, 8u) << "the count is of the bytes given";
  ASSERT_TRUE(pty_.WaitForScreen("two\r\n"));
  EXPECT_EQ(pty_.Screen(), "one\r\ntwo\r\n");
}

TEST_F(LineEditorTest, ConsoleGoneIsEndOfInput) {
  LineEditor editor(pty_.slave(), pty_.slave());
  Result<std::string> got = Fail("not read");
  std::thread reader([&] { got = editor.ReadLine(); });
  // The prompt shows that the read has begun, so the master closes during a ReadLine and not
  // before it.
  ASSERT_TRUE(pty_.WaitForScreen(">"));
  pty_.CloseMaster();
  reader.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "EOF");
}

TEST_F(LineEditorTest, RawModeAndRestore) {
  const termios raw = pty_.Mode();
  // Echo, line buffering and signal keys must all be off: the editor echoes by itself and receives
  // ctrl-c as a plain byte.
  EXPECT_EQ(raw.c_lflag & (ECHO | ICANON | ISIG), 0u);
  EXPECT_EQ(raw.c_oflag & OPOST, 0u);
  EXPECT_FALSE(testing::SameMode(raw, original_));
  ASSERT_TRUE(platform::Restore(saved_).has_value());
  EXPECT_TRUE(testing::SameMode(pty_.Mode(), original_));
}

// A pipe is a valid descriptor but no terminal, so MakeRaw must return the system's error text
// rather than succeed. The pseudo-terminal at the end is the counterpart that must be recognized.
TEST(ConsoleTest, NotAConsole) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(platform::IsTerminal(fds[0]));
  auto raw = platform::MakeRaw(fds[0]);
  ASSERT_FALSE(raw.has_value());
  EXPECT_EQ(raw.error().message(), "Inappropriate ioctl for device");
  ::close(fds[0]);
  ::close(fds[1]);
  testing::PseudoTerminal pty;
  EXPECT_TRUE(platform::IsTerminal(pty.slave()));
}

}  // namespace
}  // namespace tovalo::cli
