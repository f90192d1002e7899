#include "cli/terminal.h"

#include <algorithm>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/text_form.h"
#include "core/utf8.h"
#include "platform/platform.h"

namespace tovalo::cli {
namespace {

constexpr std::string_view kRetryMessage = "Your answer is not among those provided. Try Again.\n";

// Expects a valid sequence of 2, 3 or 4 bytes at `i`; nothing is checked here. The lead byte gives
// its low bits and each following byte six more: C3 A9 becomes (0x03 << 6) | 0x29 = 0xE9.
char32_t DecodeRune(std::string_view text, size_t i, size_t length) {
  const auto b = [&](size_t k) {
    return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]));
  };
  switch (length) {
    case 2:
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The reverse of DecodeRune, choosing the shortest form by range: 0xC9 is below 0x800 and becomes
// C3 89.
void AppendRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

// The result is a view into the caller's text and must not outlive it.
std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// Bytes of the last character of `line` (a whole UTF-8 sequence when the line
// ends in one, else one byte).
size_t LastCharacterLength(std::string_view line) {
  size_t start = line.size() - 1;
  while (start > 0 && line.size() - start < 4 &&
         (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) {
    --start;
  }
  const size_t n = core::ValidUtf8SequenceLength(line, start);
  return n == line.size() - start ? n : 1;
}

}  // namespace

std::string UpperCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t n = core::ValidUtf8SequenceLength(text, i);
    if (n == 0) {
      AppendRune(out, U'\uFFFD');
      ++i;
      continue;
    }
    AppendRune(out, platform::UpperCaseRune(DecodeRune(text, i, n)));
    i += n;
  }
  return out;
}

std::string generateObjectivesQuestion(std::string_view statement,
                                       const QuestionOptions& objectivesMap) {
  std::string hintString = "Type in any of: ";
  std::string optionsString;
  for (const auto& [key, label] : objectivesMap) {  // ascending byte order
    const std::string upperKey = UpperCase(key);
    absl::StrAppend(&hintString, " ", upperKey, ",");
    absl::StrAppend(&optionsString, "\n", upperKey, ") ", core::TextForm(label));
  }
  while (!hintString.empty() && hintString.back() == ',') hintString.pop_back();
  return absl::StrCat(std::string(statement), " [", hintString, "]", optionsString, "\n");
}

Result<std::string> getInputFromTerminal(CustomTerminal& terminal, std::string_view statement) {
  if (auto written = terminal.Write(statement); !written) return Fail(written.error());
  return terminal.ReadLine();
}

Result<Value> getResponseForObjectiveQuestion(CustomTerminal& terminal, std::string_view question,
                                              const QuestionOptions& objectivesMap) {
  while (true) {
    TOVALO_ASSIGN_OR_RETURN(const std::string line, getInputFromTerminal(terminal, question));
    const std::string answer = UpperCase(TrimSpaces(line));
    if (auto it = objectivesMap.find(answer); it != objectivesMap.end()) return it->second;
    TOVALO_RETURN_IF_ERROR(terminal.Write(kRetryMessage));
  }
}

Result<Value> AskObjectivesQuestion(CustomTerminal& terminal, std::string_view statement,
                                    const QuestionOptions& objectivesMap) {
  return getResponseForObjectiveQuestion(
      terminal, generateObjectivesQuestion(statement, objectivesMap), objectivesMap);
}

// ---------------------------------------------------------------------------
// LineEditor

namespace {
// Ctrl with a letter gives the letter's place in the alphabet: U is the 21st, hence 0x15.
constexpr unsigned char kCtrlC = 0x03;
constexpr unsigned char kCtrlD = 0x04;
constexpr unsigned char kCtrlH = 0x08;
constexpr unsigned char kLineFeed = 0x0A;
constexpr unsigned char kCarriageReturn = 0x0D;
constexpr unsigned char kCtrlU = 0x15;
constexpr unsigned char kEscape = 0x1B;
constexpr unsigned char kDelete = 0x7F;
}  // namespace

// The descriptors are borrowed: the editor never closes them.
LineEditor::LineEditor(int inFd, int outFd, LineEditorOptions options)
    : inFd_(inFd), outFd_(outFd), options_(std::move(options)) {}

Result<unsigned char> LineEditor::NextByte() {
  // Reads the console only when the buffer is used up. If "Y\rN\r" arrives in one read, the first
  // ReadLine stops after the first CR and the rest waits in `pending_` for the next.
  if (pendingPos_ >= pending_.size()) {
    pending_.clear();
    pendingPos_ = 0;
    char buf[256];
    Result<size_t> n = platform::ReadConsole(inFd_, buf, sizeof buf);
    if (!n) return Fail(absl::StrCat("reading from the terminal: ", n.error().message()));
    // ReadLine compares this exact text to tell end of input from a failed read, so the two must
    // change together.
    if (*n == 0) return Fail("EOF");
    pending_.assign(buf, *n);
  }
  return static_cast<unsigned char>(pending_[pendingPos_++]);
}

Status LineEditor::WriteRaw(std::string_view bytes) {
  Status written = platform::WriteConsole(outFd_, bytes);
  if (!written) return Fail(absl::StrCat("writing to the terminal: ", written.error().message()));
  return {};
}

Result<size_t> LineEditor::Write(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
  if (auto written = WriteRaw(out); !written) return Fail(written.error());
  // Counts the caller's bytes, not the added carriage returns: "a\nb" sends four bytes and yields
  // 3.
  return bytes.size();
}

Result<std::string> LineEditor::ReadLine() {
  if (auto written = WriteRaw(options_.prompt); !written) return Fail(written.error());
  std::string line;
  // Turning echo off hides only typed text and erasures; the prompt and line ends are still
  // written.
  auto echo = [&](std::string_view text) -> Status {
    return options_.echo ? WriteRaw(text) : Status{};
  };
  auto endOfInput = [&]() -> Result<std::string> {
    // Leave the cursor on a fresh line for whatever is printed next.
    (void)WriteRaw("\r\n");
    return Fail("EOF");
  };

  while (true) {
    auto next = NextByte();
    if (!next) {
      if (next.error().message() == "EOF") return endOfInput();
      return Fail(next.error());
    }
    const unsigned char c = *next;
    // The flag is a member because the LF of a CR LF pair may arrive only after the line was
    // returned; without it the next ReadLine would yield an empty line. Any next byte clears it,
    // so only an LF directly after the CR is dropped.
    if (skipLineFeed_) {
      skipLineFeed_ = false;
      if (c == kLineFeed) continue;
    }
    // Inside this switch `continue` fetches the next key, while `break` leads on to the code that
    // inserts the byte.
    switch (c) {
      case kCarriageReturn:
      case kLineFeed:
        skipLineFeed_ = c == kCarriageReturn;
        if (auto w = WriteRaw("\r\n"); !w) return Fail(w.error());
        return line;
      case kCtrlC:
        return endOfInput();
      case kCtrlD:
        if (line.empty()) return endOfInput();
        continue;
      case kDelete:
      case kCtrlH:
        if (!line.empty()) {
          line.resize(line.size() - LastCharacterLength(line));
          // Moves left, overwrites with a blank and moves left again. On an empty line nothing is
          // sent, so the prompt stays intact.
          if (auto w = echo("\b \b"); !w) return Fail(w.error());
        }
        continue;
      case kCtrlU: {
        // The erasures are gathered into one write: "abc" sends "\b \b" three times at once.
        std::string erase;
        while (!line.empty()) {
          line.resize(line.size() - LastCharacterLength(line));
          erase += "\b \b";
        }
        if (auto w = echo(erase); !w) return Fail(w.error());
        continue;
      }
      case kEscape: {
        // ESC [ params final, ESC O x, or ESC x: the whole sequence is dropped.
        auto b = NextByte();
        if (!b) continue;
        if (*b == '[') {
          while (true) {
            auto p = NextByte();
            // Parameter bytes such as digits and ';' lie below 0x40, so ESC [ 1 ; 5 C is dropped
            // up to and including the C.
            if (!p || (*p >= 0x40 && *p <= 0x7E)) break;
          }
        } else if (*b == 'O') {
          (void)NextByte();
        }
        continue;
      }
      default:
        break;
    }
    // Bytes from 0x80 up pass this test, so a UTF-8 character is stored and echoed one byte at a
    // time.
    if (c < 0x20) continue;  // other control keys
    // Checked before both storing and echoing, so the screen never shows a byte that the line
    // lacks; deleting makes room again.
    if (line.size() >= kMaxLineBytes) continue;
    line += static_cast<char>(c);
    if (auto w = echo(std::string_view(reinterpret_cast<const char*>(&c), 1)); !w) {
      return Fail(w.error());
    }
  }
}

}  // namespace tovalo::cli
