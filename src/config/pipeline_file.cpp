/*
 * Loads a pipeline file in stages: a bounded read, an encoding check, JSON parsing, replacement of
 * environment references, validation, and decoding into DataPipeline values. A stage that fails
 * ends the load with one error, while validation gathers its violations into one report first. The
 * raw text travels beside the parsed document because only the text keeps the order of keys, which
 * decides between keys that differ in letter case. Field decoders run in the order of kFieldRules,
 * and some of them read what an earlier one stored in the same DataPipeline.
 */
#include "config/pipeline_file.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "config/auth_settings.h"
#include "config/environment_values.h"
#include "config/pipeline_name.h"
#include "config/state_settings.h"
#include "config/tls_settings.h"
#include "config/validation.h"
#include "core/json_raw.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/text.h"
#include "core/utf8.h"
#include "schedule/schedule.h"

namespace tovalo::config {
namespace {

// ---------------------------------------------------------------------------
// Reading

struct LoadedFile {
  // The bytes as read, with "${NAME}" references still in place. Decoding takes only key order and
  // list positions from it, not values.
  std::string text;
  // Parsed from `text`, then changed in place by the environment replacement. Keys are untouched
  // by that, so a key found in `text` can be looked up here.
  Value document;
};

// Going through char8_t makes the path read as UTF-8 on every platform; a plain char string would
// be taken in the platform's own narrow encoding, which on Windows need not be UTF-8.
std::filesystem::path PathFromUtf8(const std::string& path) {
  return std::filesystem::path(
      std::u8string(reinterpret_cast<const char8_t*>(path.data()), path.size()));
}

// A stream can fail without setting errno, and the system's text for 0 describes no error at all,
// so 0 gets its own wording.
std::string SystemReason(int err) {
  return err != 0 ? std::generic_category().message(err) : std::string("unknown error");
}

// The whole file, refused when it is a directory or larger than the bound.
// The read itself is bounded too: a device or a file that grows while we
// read must not fill memory.
Result<std::string> ReadBounded(const std::string& path) {
  // The error_code overloads keep the filesystem calls below from throwing; failures leave as
  // Result errors instead.
  std::error_code ec;
  const std::filesystem::path fsPath = PathFromUtf8(path);
  const std::filesystem::file_status status = std::filesystem::status(fsPath, ec);
  if (ec) return Fail(absl::StrCat("open ", path, ": ", ec.message()));
  // Refused by name here because on some platforms a directory can be opened as a stream and fails
  // only at the first read, with a less clear reason.
  if (std::filesystem::is_directory(status)) {
    return Fail(absl::StrCat("read ", path, ": is a directory"));
  }

  auto tooLarge = [&] {
    return Fail(absl::StrFormat(
        "read %s: the file is larger than %d bytes, the most a pipeline file may hold", path,
        kMaxConfigFileBytes));
  };
  // The early size check spares reading a large file at all. It covers regular files only, since
  // pipes and devices have no useful size, and a failed size query is let pass because the read
  // loop applies the same bound.
  if (std::filesystem::is_regular_file(status)) {
    const auto size = std::filesystem::file_size(fsPath, ec);
    if (!ec && size > kMaxConfigFileBytes) return tooLarge();
  }

  // Cleared so that a value left by some earlier call is not reported as the reason this open
  // failed.
  errno = 0;
  std::ifstream in(fsPath, std::ios::binary);
  if (!in) return Fail(absl::StrCat("open ", path, ": ", SystemReason(errno)));
  std::string text;
  char chunk[64 * 1024];
  // The last read usually comes up short and sets the fail state, yet its bytes count, so they are
  // appended before the loop tests the stream again. A file of 100,000 bytes arrives as 65,536 and
  // then 34,464.
  while (in) {
    in.read(chunk, sizeof chunk);
    text.append(chunk, static_cast<size_t>(in.gcount()));
    // Tested after every chunk, so `text` passes the bound by at most one chunk before the read is
    // given up. A file of exactly the bound is accepted.
    if (text.size() > kMaxConfigFileBytes) return tooLarge();
  }
  // End of file also sets the fail bit, so only bad() tells a real read error from a normal end.
  if (in.bad()) return Fail(absl::StrCat("read ", path, ": ", SystemReason(errno)));
  return text;
}

std::string LineAndColumn(std::string_view text, size_t at) {
  size_t line = 1, column = 1;
  for (size_t i = 0; i < at; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return absl::StrFormat("line %d, column %d", line, column);
}

// Refuses what the JSON reader would accept but a pipeline file must not
// hold: the reader silently replaces broken UTF-8 in strings, which would
// load a name, URL or header other than the one in the file.
Status CheckEncoding(const std::string& path, std::string_view text) {
  // These four are the whitespace characters of JSON, so a file of blanks and line ends is
  // reported as empty instead of as a syntax error.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Fail(absl::StrCat(path, ": the file is empty"));
  }
  // A byte-order mark is itself valid UTF-8, so the loop below would not stop it; the separate
  // test gives an error that says what to do.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return Fail(absl::StrCat(
        path, ": the file starts with a byte-order mark; save it as UTF-8 without one"));
  }
  for (size_t i = 0; i < text.size();) {
    const size_t length = core::ValidUtf8SequenceLength(text, i);
    // Length 0 marks a broken sequence. It must leave the loop here, as adding 0 to `i` would
    // never move on.
    if (length == 0) {
      return Fail(absl::StrCat(path, ": invalid UTF-8 at ", LineAndColumn(text, i)));
    }
    i += length;
  }
  return {};
}

// The order matters: encoding is checked before the parser can replace broken bytes, and
// environment values go in after parsing, so that a quote or brace inside a value cannot change
// the structure of the document. `path` serves only to prefix the errors.
Result<Value> ParseDocument(const std::string& path, std::string_view text) {
  TOVALO_RETURN_IF_ERROR(CheckEncoding(path, text));
  auto document = core::ParseJson(text);
  if (!document) return Fail(absl::StrCat(path, ": ", document.error().message()));
  // Runs before any validation or decoding, so the values taken from the environment are
  // registered as secrets before later messages are built.
  if (auto st = ApplyEnvironmentValues(*document); !st) {
    return Fail(absl::StrCat(path, ": ", st.error().message()));
  }
  return std::move(*document);
}

// The text is moved into the result only after it has been parsed. Both halves come from a single
// read, which DecodeConfig relies on when it matches them by key and position.
Result<LoadedFile> LoadFile(const std::string& path) {
  TOVALO_ASSIGN_OR_RETURN(std::string text, ReadBounded(path));
  TOVALO_ASSIGN_OR_RETURN(Value document, ParseDocument(path, text));
  return LoadedFile{std::move(text), std::move(document)};
}

// Puts the account of schedule::CheckCronPattern for each cron pattern that
// the schema refused into the report, in place of the schema's regular
// expression, which tells a reader nothing. Patterns the schema admits and the
// ranges refuse (hour 25) are refused where the pipeline is built, with the
// same account.
void ExplainCronPatterns(const Value& document, ValidationReport& report) {
  const Value* pipelines = document.Find("pipelines");
  if (!pipelines || !pipelines->isList()) return;
  for (size_t i = 0; i < pipelines->items().size(); ++i) {
    const Value* pattern = pipelines->items()[i].Find("cronPattern");
    if (!pattern || !pattern->isText()) continue;
    // Must be spelled just as the report spells the place, for instance "pipelines.0.cronPattern";
    // with another spelling no line matches and the schema's wording stays.
    const std::string field = absl::StrFormat("pipelines.%d.cronPattern", i);
    auto listed = std::find_if(report.listed.begin(), report.listed.end(),
                               [&](const Violation& v) { return v.field == field; });
    // Not listed means that the schema admitted the pattern or that the report had no room for the
    // line. Nothing is added in either case, so report.total stays right.
    if (listed == report.listed.end()) continue;
    // When CheckCronPattern has no objection to a pattern that the schema refused, the schema's
    // own description is kept.
    if (const Status check = schedule::CheckCronPattern(pattern->asText()); !check) {
      listed->description = check.error().message();
    }
  }
}

// The combinations of "pagination" keys that cannot work, as lines of the
// schema's report, so that `check` and `run` list them with the rest. The
// decoder refuses them too, for a key the schema does not see (another
// letter case).
void CheckPaginationRules(const Value& document, ValidationReport& report) {
  const Value* pipelines = document.Find("pipelines");
  if (pipelines == nullptr || !pipelines->isList()) return;
  // The list is capped but the total is not, so that Validate can say how many violations were
  // left out.
  auto add = [&report](std::string field, std::string description) {
    if (report.listed.size() < kMaxListedViolations) {
      report.listed.push_back({std::move(field), std::move(description)});
    }
    ++report.total;
  };
  for (size_t i = 0; i < pipelines->items().size(); ++i) {
    const Value& pipeline = pipelines->items()[i];
    const Value* pages = pipeline.Find("pagination");
    if (pages == nullptr || !pages->isMap()) continue;
    const Value* type = pages->Find("type");
    if (type == nullptr || !type->isText()) continue;  // the schema said so already
    const std::string_view kind = type->asText();
    const std::string at = absl::StrCat("pipelines.", i, ".pagination");
    // Asks only whether the key is present. Whether its value is usable is left to the schema and
    // to DecodePagination, which also counts an empty path as missing.
    auto needs = [&](std::string_view key) {
      if (pages->Find(key) == nullptr) {
        add(at, absl::StrFormat("type \"%s\" needs %s", kind, key));
      }
    };
    if (kind == "nextUrl") needs("nextUrlPath");
    // Both keys are asked for separately, so a cursor type without either gives two lines in one
    // report.
    if (kind == "cursor") {
      needs("cursorPath");
      needs("cursorParam");
    }
    if (kind == "pageNumber" || kind == "offset") needs("param");
    if (kind == "offset") needs("pageSize");
    const Value* shortPage = pages->Find("stopOnShortPage");
    // "offset" is left out because it needs pageSize anyway; without the exception one missing key
    // would be listed twice.
    if (kind != "offset" && shortPage != nullptr && shortPage->isBool() && shortPage->asBool() &&
        pages->Find("pageSize") == nullptr) {
      add(at, "stopOnShortPage needs pageSize");
    }
    const Value* sourceType = pipeline.Find("sourceType");
    if ((kind == "nextUrl" || kind == "cursor") && sourceType != nullptr && sourceType->isText() &&
        sourceType->asText() == "CSV") {
      add(at, absl::StrFormat("type \"%s\" needs a JSON or XML source; CSV sources page with "
                              "\"linkHeader\", \"pageNumber\" or \"offset\"",
                              kind));
    }
  }
}

// What the schema cannot say about rate limits, as lines of its report: a
// "per" of no time, and a pipeline naming a limit the file does not declare
// (with the declared name nearest to it).
void CheckRateLimitRules(const Value& document, ValidationReport& report) {
  auto add = [&report](std::string field, std::string description) {
    if (report.listed.size() < kMaxListedViolations) {
      report.listed.push_back({std::move(field), std::move(description)});
    }
    ++report.total;
  };
  // Reports only a "per" that parses to zero or less, such as "0s" or "-1s". A missing, non-text
  // or unreadable one is passed over here. The map test is needed because a pipeline's limit may
  // be a plain name.
  auto checkPer = [&add](const Value& limit, const std::string& at) {
    const Value* per = limit.isMap() ? limit.Find("per") : nullptr;
    absl::Duration d;
    if (per != nullptr && per->isText() && absl::ParseDuration(std::string(per->asText()), &d) &&
        d <= absl::ZeroDuration()) {
      add(at + ".per", "a rate limit's span must be longer than 0s");
    }
  };
  // A name is collected even when its limit has errors of its own, so that a pipeline using it is
  // not also told that the limit is unknown.
  std::vector<std::string> declared;
  const Value* limits = document.Find("rateLimits");
  if (limits != nullptr && limits->isMap()) {
    for (const auto& entry : limits->entries()) {
      declared.emplace_back(entry.key());
      checkPer(entry.value(), absl::StrCat("rateLimits.", std::string(entry.key())));
    }
  }
  const Value* pipelines = document.Find("pipelines");
  if (pipelines == nullptr || !pipelines->isList()) return;
  for (size_t i = 0; i < pipelines->items().size(); ++i) {
    const Value* limit = pipelines->items()[i].Find("rateLimit");
    if (limit == nullptr) continue;
    const std::string at = absl::StrCat("pipelines.", i, ".rateLimit");
    checkPer(*limit, at);
    // A limit written as an object has no name to look up, and an empty name is left to others to
    // refuse.
    if (!limit->isText() || limit->asText().empty()) continue;
    const std::string name(limit->asText());
    if (std::find(declared.begin(), declared.end(), name) != declared.end()) continue;
    if (declared.empty()) {
      // The name comes from the file, so it is escaped: quotes, line breaks and control bytes in
      // it cannot break up the line of the report.
      add(at, absl::StrFormat("unknown rate limit \"%s\": the file declares no \"rateLimits\"",
                              absl::CHexEscape(name)));
      continue;
    }
    // Starting from the first declared name is possible because the empty list was dealt with
    // above. A later name wins only when strictly nearer, so the earlier one stays on a tie. With
    // "billing" and "search" declared, "serch" is answered with "search", one letter away.
    const std::string* nearest = &declared.front();
    size_t best = core::EditDistanceIgnoringCase(name, *nearest);
    for (const std::string& candidate : declared) {
      if (const size_t d = core::EditDistanceIgnoringCase(name, candidate); d < best) {
        best = d;
        nearest = &candidate;
      }
    }
    add(at, absl::StrFormat(
                "unknown rate limit \"%s\": not declared in \"rateLimits\"; the nearest is \"%s\"",
                absl::CHexEscape(name), absl::CHexEscape(*nearest)));
  }
}

// Turns the report into one error text, a line for each listed violation. A failure to produce the
// report at all, such as a schema that did not load, is passed on as it is.
Status Validate(const Value& document) {
  TOVALO_ASSIGN_OR_RETURN(const ValidationReport report, ValidateConfigDocument(document));
  if (report.valid()) return {};
  std::string text = "The config is not valid. see errors :\n";
  for (const Violation& violation : report.listed) {
    absl::StrAppend(&text, "- ", violation.String(), "\n");
  }
  // The subtraction cannot wrap, as the branch is entered only when the total is larger. With 130
  // violations and 100 of them listed, the last line speaks of 30 more.
  if (report.total > report.listed.size()) {
    absl::StrAppend(&text, "- ... and ", report.total - report.listed.size(),
                    " more violations, not listed\n");
  }
  return Fail(std::move(text));
}

// ---------------------------------------------------------------------------
// Key order
//
// Value keeps the keys of a map sorted, but which of two keys naming the same
// field wins depends on their order in the file, which the raw text tells
// (core/json_raw.h).

using core::RawJsonItems;
using core::RawJsonMembers;
using Member = core::RawJsonMember;

// Whether `key` equals the field key `field` (ASCII, lower camel case) apart
// from letter case. Besides ASCII, the two characters whose simple case
// folding gives an ASCII letter count: U+017F (long s) and U+212A (Kelvin
// sign).
bool FoldEquals(std::string_view key, std::string_view field) {
  // `k` counts bytes of `key` while the loop goes letter by letter through `field`, so the two can
  // drift apart: a key written with a long s for the first letter of "source" has 7 bytes and
  // still matches its 6 letters.
  size_t k = 0;
  for (char want : field) {
    if (k >= key.size()) return false;
    char got = key[k];
    if (key.substr(k).starts_with("\xC5\xBF")) {
      got = 's';
      k += 2;
    } else if (key.substr(k).starts_with("\xE2\x84\xAA")) {
      got = 'k';
      k += 3;
    } else {
      ++k;
    }
    // Only A to Z are folded, by hand, so the result does not depend on the process locale.
    if (got >= 'A' && got <= 'Z') got = static_cast<char>(got - 'A' + 'a');
    // The field key is folded as well, because its camel case holds capitals, like the T of
    // "sourceType".
    if (want >= 'A' && want <= 'Z') want = static_cast<char>(want - 'A' + 'a');
    if (got != want) return false;
  }
  // Bytes left over mean that the key is longer than the field: "names" begins with "name" but
  // does not equal it.
  return k == key.size();
}

// ---------------------------------------------------------------------------
// Decoding

std::string_view KindName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "boolean";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kText:
      return "string";
    case Value::Kind::kList:
      return "array";
    case Value::Kind::kMap:
    case Value::Kind::kAbsent:
      return "object";
  }
  return "null";
}

// Names the kind of the value and never the value itself, which may have come from the
// environment.
std::unexpected<Error> WrongKind(const std::string& at, std::string_view expected, const Value& v) {
  return Fail(
      absl::StrFormat("cannot decode %s: expected %s, given %s", at, expected, KindName(v)));
}

// `out` is written only after the kind is accepted, so a refused value leaves it as it was.
Status DecodeString(const Value& v, const std::string& at, std::string& out) {
  if (!v.isText()) return WrongKind(at, "a string", v);
  out = v.asText();
  return {};
}

// The schema admits only the exact names; a key that differs in letter case
// reaches here unchecked, so an unknown name is a decoding error.
Status DecodeSourceType(const Value& v, const std::string& at, SourceTypeEnum& out) {
  std::string name;
  TOVALO_RETURN_IF_ERROR(DecodeString(v, at, name));
  // Goes by exact letter case: "json" is refused even though the key naming this field may differ
  // in case.
  std::optional<SourceTypeEnum> type = ParseSourceType(name);
  if (!type) {
    return Fail(absl::StrFormat("cannot decode %s: unknown source type \"%s\"", at,
                                absl::CHexEscape(name)));
  }
  out = *type;
  return {};
}

Status DecodeHTTPMethod(const Value& v, const std::string& at, HTTPMethodEnum& out) {
  std::string name;
  TOVALO_RETURN_IF_ERROR(DecodeString(v, at, name));
  std::optional<HTTPMethodEnum> method = ParseHTTPMethod(name);
  if (!method) {
    return Fail(absl::StrFormat("cannot decode %s: unknown HTTP method \"%s\"", at,
                                absl::CHexEscape(name)));
  }
  out = *method;
  return {};
}

Status DecodeBool(const Value& v, const std::string& at, bool& out) {
  if (!v.isBool()) return WrongKind(at, "a boolean", v);
  out = v.asBool();
  return {};
}

// The list is built aside and moved in at the end, so a bad item in the middle leaves `out`
// unchanged. The error names the item by its index from 0, as in "pipelines.0.primaryFields.2". An
// empty array is accepted.
Status DecodeStringList(const Value& v, const std::string& at, std::vector<std::string>& out) {
  if (!v.isList()) return WrongKind(at, "an array of strings", v);
  std::vector<std::string> list;
  for (size_t i = 0; i < v.items().size(); ++i) {
    const Value& item = v.items()[i];
    if (!item.isText()) return WrongKind(absl::StrCat(at, ".", i), "a string", item);
    list.emplace_back(item.asText());
  }
  out = std::move(list);
  return {};
}

// Works like DecodeStringList, with the entry's key in place of the index: numbers, booleans and
// null are refused, not turned into text.
Status DecodeStringMap(const Value& v, const std::string& at,
                       std::map<std::string, std::string>& out) {
  if (!v.isMap()) return WrongKind(at, "an object of strings", v);
  std::map<std::string, std::string> map;
  for (const auto& entry : v.entries()) {
    if (!entry.value().isText()) {
      return WrongKind(absl::StrCat(at, ".", std::string(entry.key())), "a string", entry.value());
    }
    map.emplace(entry.key(), entry.value().asText());
  }
  out = std::move(map);
  return {};
}

// Takes the whole subtree over without looking inside; only its outermost kind is checked here.
Status DecodeObject(const Value& v, const std::string& at, Value& out) {
  if (!v.isMap()) return WrongKind(at, "an object", v);
  out = v;
  return {};
}

// A duration in the grammar of the command line ("30s", "2m", "1m30s",
// "500ms"), at least `least`.
Status DecodeDuration(const Value& v, const std::string& at, absl::Duration& out,
                      absl::Duration least = absl::ZeroDuration()) {
  if (!v.isText()) return WrongKind(at, "a duration such as \"30s\"", v);
  absl::Duration d;
  const std::string text(v.asText());
  // ParseDuration accepts "inf", which no setting here can use, so it is refused apart. With the
  // default `least`, "0s" passes and "-1s" does not.
  if (!absl::ParseDuration(text, &d) || d < least || d == absl::InfiniteDuration()) {
    return Fail(
        absl::StrFormat("cannot decode %s: expected a duration such as \"30s\", given \"%s\"", at,
                        absl::CHexEscape(text)));
  }
  out = d;
  return {};
}

// A whole number from `low` to `high`.
Status DecodeWhole(const Value& v, const std::string& at, int low, int high, int& out) {
  // isNumber comes first, so asNumber is asked only of numbers. 3.0 passes as 3, while 2.5 differs
  // from its floor 2 and is refused.
  if (!v.isNumber() || v.asNumber() != std::floor(v.asNumber()) || v.asNumber() < low ||
      v.asNumber() > high) {
    if (!v.isNumber()) return WrongKind(at, "an integer", v);
    return Fail(absl::StrFormat("cannot decode %s: expected an integer from %d to %d, given %s", at,
                                low, high, core::ToJson(v).value_or("?")));
  }
  // The range test must come before this cast, because converting a double that does not fit an
  // int is undefined.
  out = static_cast<int>(v.asNumber());
  return {};
}

// The keys of the objects inside a pipeline are taken exactly as written:
// `check` names one that differs, so it is not decoded by a guess.
const Value* Key(const Value& object, std::string_view key) { return object.Find(key); }

// Keys that are missing keep what RetrySettings starts with. The settings are stored in the
// pipeline only when every key has decoded, so an error leaves p.Retry as it was.
Status DecodeRetry(const Value& v, const std::string& at, DataPipeline& p) {
  if (!v.isMap()) return WrongKind(at, "an object", v);
  RetrySettings retry;
  auto child = [&at](const char* key) { return absl::StrCat(at, ".", key); };
  if (const Value* x = Key(v, "attempts")) {
    TOVALO_RETURN_IF_ERROR(DecodeWhole(*x, child("attempts"), 1, 20, retry.Attempts));
  }
  if (const Value* x = Key(v, "initialDelay")) {
    TOVALO_RETURN_IF_ERROR(DecodeDuration(*x, child("initialDelay"), retry.InitialDelay));
  }
  if (const Value* x = Key(v, "maxDelay")) {
    TOVALO_RETURN_IF_ERROR(DecodeDuration(*x, child("maxDelay"), retry.MaxDelay));
  }
  if (const Value* x = Key(v, "on")) {
    if (!x->isList()) return WrongKind(child("on"), "an array of integers", *x);
    // A given list replaces the starting one instead of adding to it, and so an empty array leaves
    // no status at all.
    retry.On.clear();
    for (size_t i = 0; i < x->items().size(); ++i) {
      int status = 0;
      // Each entry must be a whole number from 100 to 599, and a bad one is named by its index, as
      // in "retry.on.1".
      TOVALO_RETURN_IF_ERROR(
          DecodeWhole(x->items()[i], absl::StrCat(child("on"), ".", i), 100, 599, status));
      retry.On.push_back(status);
    }
  }
  if (const Value* x = Key(v, "onConnectionErrors")) {
    TOVALO_RETURN_IF_ERROR(DecodeBool(*x, child("onConnectionErrors"), retry.OnConnectionErrors));
  }
  if (const Value* x = Key(v, "post")) {
    TOVALO_RETURN_IF_ERROR(DecodeBool(*x, child("post"), retry.Post));
  }
  if (const Value* x = Key(v, "maxRetryAfter")) {
    TOVALO_RETURN_IF_ERROR(DecodeDuration(*x, child("maxRetryAfter"), retry.MaxRetryAfter));
  }
  if (const Value* x = Key(v, "deadline")) {
    absl::Duration deadline;
    TOVALO_RETURN_IF_ERROR(DecodeDuration(*x, child("deadline"), deadline));
    retry.Deadline = deadline;
  }
  p.Retry = std::move(retry);
  return {};
}

// Reads where a value is to be put into the request: in the query, a header or the body. Query and
// header go by a name, the body by a path of keys. DecodePagination uses it for its three
// parameters.
Result<RequestInjection> DecodeInjection(const Value& v, const std::string& at) {
  if (!v.isMap()) return WrongKind(at, "an object", v);
  RequestInjection where;
  // Used when "in" is missing, so {"name": "page"} means a query parameter.
  std::string in = "query";
  if (const Value* x = Key(v, "in")) TOVALO_RETURN_IF_ERROR(DecodeString(*x, at + ".in", in));
  if (in == "query") {
    where.In = RequestInjection::Place::kQuery;
  } else if (in == "header") {
    where.In = RequestInjection::Place::kHeader;
  } else if (in == "body") {
    where.In = RequestInjection::Place::kBody;
  } else {
    // An unknown word ends the decoding here, so further down `in` is one of the three known words
    // and can be printed without escaping.
    return Fail(
        absl::StrFormat("cannot decode %s.in: unknown place \"%s\"", at, absl::CHexEscape(in)));
  }
  if (const Value* x = Key(v, "name")) {
    TOVALO_RETURN_IF_ERROR(DecodeString(*x, at + ".name", where.Name));
  }
  if (const Value* x = Key(v, "path")) {
    TOVALO_RETURN_IF_ERROR(DecodeStringList(*x, at + ".path", where.Path));
  }
  // A shorthand: for the body, "name": "page" without a path becomes the path ["page"]. When both
  // are given, the path is left as written.
  if (where.In == RequestInjection::Place::kBody && where.Path.empty() && !where.Name.empty()) {
    where.Path = {where.Name};
  }
  // Tests the one key that the chosen place depends on. A query parameter given only a "path" is
  // therefore refused for want of a name.
  if (where.In == RequestInjection::Place::kBody ? where.Path.empty() : where.Name.empty()) {
    return Fail(absl::StrFormat("cannot decode %s: \"in\": \"%s\" needs %s", at, in,
                                where.In == RequestInjection::Place::kBody ? "path" : "name"));
  }
  return where;
}

// Like DecodeWhole, for values that may need more than an int, and with only the lower bound
// chosen by the caller.
Status DecodeWhole64(const Value& v, const std::string& at, int64_t low, int64_t& out) {
  if (!v.isNumber()) return WrongKind(at, "an integer", v);
  // The upper bound lies below 2^53, about 9.007e15, so each whole number admitted is held exactly
  // by a double and fits an int64_t.
  if (v.asNumber() != std::floor(v.asNumber()) || v.asNumber() < static_cast<double>(low) ||
      v.asNumber() > 9e15) {
    return Fail(absl::StrFormat("cannot decode %s: expected an integer of at least %d", at, low));
  }
  out = static_cast<int64_t>(v.asNumber());
  return {};
}

// Fills a local PaginationSettings and stores it only after the checks at the end. It also reads
// p.SourceType, so "sourceType" has to be decoded before it.
Status DecodePagination(const Value& v, const std::string& at, DataPipeline& p) {
  if (!v.isMap()) return WrongKind(at, "an object", v);
  PaginationSettings pages;
  auto child = [&at](const char* key) { return absl::StrCat(at, ".", key); };
  std::string type;
  // A missing "type" stays empty text and is then judged like any other name.
  if (const Value* x = Key(v, "type"))
    TOVALO_RETURN_IF_ERROR(DecodeString(*x, child("type"), type));
  bool known = false;
  // Comparing through PaginationTypeName keeps the spelling of the names in one place. A new kind
  // has to be added to this list as well, or its name is reported as unknown.
  for (auto kind : {PaginationSettings::Kind::kLinkHeader, PaginationSettings::Kind::kNextUrl,
                    PaginationSettings::Kind::kCursor, PaginationSettings::Kind::kPageNumber,
                    PaginationSettings::Kind::kOffset}) {
    if (PaginationTypeName(kind) == type) {
      pages.Type = kind;
      known = true;
    }
  }
  if (!known) {
    return Fail(absl::StrFormat("cannot decode %s: unknown pagination type \"%s\"", child("type"),
                                absl::CHexEscape(type)));
  }
  // This helper and the three after it do nothing when the key is missing, so the field keeps its
  // starting value; otherwise the error carries the full place of the key.
  auto list = [&](const char* key, std::vector<std::string>& out) -> Status {
    if (const Value* x = Key(v, key)) return DecodeStringList(*x, child(key), out);
    return {};
  };
  auto injection = [&](const char* key, std::optional<RequestInjection>& out) -> Status {
    if (const Value* x = Key(v, key)) {
      TOVALO_ASSIGN_OR_RETURN(RequestInjection where, DecodeInjection(*x, child(key)));
      out = std::move(where);
    }
    return {};
  };
  // The result is optional so that a missing key stays apart from a given 0, which "start" allows.
  auto whole = [&](const char* key, int64_t low, std::optional<int64_t>& out) -> Status {
    if (const Value* x = Key(v, key)) {
      int64_t n = 0;
      TOVALO_RETURN_IF_ERROR(DecodeWhole64(*x, child(key), low, n));
      out = n;
    }
    return {};
  };
  // For settings with two words, kept as a flag that is true for the second: "onLimit": "publish"
  // sets PublishOnLimit and "fail" clears it. A word other than these two is an error.
  auto choice = [&](const char* key, const char* first, const char* second,
                    bool& isSecond) -> Status {
    if (const Value* x = Key(v, key)) {
      std::string text;
      TOVALO_RETURN_IF_ERROR(DecodeString(*x, child(key), text));
      if (text != first && text != second) {
        return Fail(absl::StrFormat("cannot decode %s: expected \"%s\" or \"%s\", given \"%s\"",
                                    child(key), first, second, absl::CHexEscape(text)));
      }
      isSecond = text == second;
    }
    return {};
  };
  TOVALO_RETURN_IF_ERROR(list("nextUrlPath", pages.NextUrlPath));
  TOVALO_RETURN_IF_ERROR(list("cursorPath", pages.CursorPath));
  TOVALO_RETURN_IF_ERROR(list("hasMorePath", pages.HasMorePath));
  TOVALO_RETURN_IF_ERROR(list("totalPath", pages.TotalPath));
  TOVALO_RETURN_IF_ERROR(injection("cursorParam", pages.CursorParam));
  TOVALO_RETURN_IF_ERROR(injection("param", pages.Param));
  TOVALO_RETURN_IF_ERROR(injection("pageSizeParam", pages.PageSizeParam));
  // Counting may start from 0, but a page must hold at least 1 record, hence the different lower
  // bounds.
  TOVALO_RETURN_IF_ERROR(whole("start", 0, pages.Start));
  TOVALO_RETURN_IF_ERROR(whole("pageSize", 1, pages.PageSize));
  if (const Value* x = Key(v, "stopOnShortPage")) {
    TOVALO_RETURN_IF_ERROR(DecodeBool(*x, child("stopOnShortPage"), pages.StopOnShortPage));
  }
  if (const Value* x = Key(v, "maxPages")) {
    TOVALO_RETURN_IF_ERROR(DecodeWhole(*x, child("maxPages"), 1, 100000, pages.MaxPages));
  }
  // Unlike maxPages, which must be at least 1, this one may be 0.
  if (const Value* x = Key(v, "maxEmptyPages")) {
    TOVALO_RETURN_IF_ERROR(DecodeWhole(*x, child("maxEmptyPages"), 0, 100000, pages.MaxEmptyPages));
  }
  TOVALO_RETURN_IF_ERROR(choice("onLimit", "fail", "publish", pages.PublishOnLimit));
  TOVALO_RETURN_IF_ERROR(choice("repeatedPage", "fail", "end", pages.EndOnRepeatedPage));
  if (const Value* x = Key(v, "interval")) {
    TOVALO_RETURN_IF_ERROR(DecodeDuration(*x, child("interval"), pages.Interval));
  }
  if (const Value* x = Key(v, "allowOtherOrigin")) {
    TOVALO_RETURN_IF_ERROR(DecodeBool(*x, child("allowOtherOrigin"), pages.AllowOtherOrigin));
  }
  // What a type cannot do without; `check` words the same in its report.
  using K = PaginationSettings::Kind;
  // Later tests overwrite earlier ones, so the error names a single key: a cursor type lacking
  // both its keys is told of cursorParam. CheckPaginationRules lists both when it sees them.
  const char* missing = nullptr;
  if (pages.Type == K::kNextUrl && pages.NextUrlPath.empty()) missing = "nextUrlPath";
  if (pages.Type == K::kCursor && pages.CursorPath.empty()) missing = "cursorPath";
  if (pages.Type == K::kCursor && !pages.CursorParam) missing = "cursorParam";
  if ((pages.Type == K::kPageNumber || pages.Type == K::kOffset) && !pages.Param) missing = "param";
  if (pages.Type == K::kOffset && !pages.PageSize) missing = "pageSize";
  // Applies to every type, since a page can be called short only against a known size.
  if (pages.StopOnShortPage && !pages.PageSize) missing = "pageSize";
  if (missing != nullptr) {
    return Fail(absl::StrFormat("%s: type \"%s\" needs %s", at, type, missing));
  }
  // Compares the decoded source type, so it also covers a "sourceType" key in another letter case,
  // which CheckPaginationRules does not find.
  if ((pages.Type == K::kNextUrl || pages.Type == K::kCursor) &&
      p.SourceType == SourceTypeEnum::CSV) {
    return Fail(absl::StrFormat(
        "%s: type \"%s\" needs a JSON or XML source; CSV sources page with \"linkHeader\", "
        "\"pageNumber\" or \"offset\"",
        at, type));
  }
  p.Pagination = std::move(pages);
  return {};
}

// {"requests": N, "per": "1s"}, in a pipeline's "rateLimit" or as one
// limit of "rateLimits".
Result<RateLimitSettings> DecodeRateLimitObject(const Value& v, const std::string& at) {
  if (!v.isMap()) return WrongKind(at, "an object", v);
  const Value* requests = Key(v, "requests");
  const Value* per = Key(v, "per");
  if (requests == nullptr || per == nullptr) {
    return Fail(
        absl::StrFormat("cannot decode %s: a rate limit needs \"requests\" and \"per\"", at));
  }
  RateLimitSettings limit;
  TOVALO_RETURN_IF_ERROR(DecodeWhole(*requests, absl::StrCat(at, ".requests"), 1,
                                     kMaxRateLimitRequests, limit.Requests));
  // The least span of 1ns refuses "0s" and negative spans, which other durations' default bound of
  // zero would partly let through.
  TOVALO_RETURN_IF_ERROR(
      DecodeDuration(*per, absl::StrCat(at, ".per"), limit.Per, absl::Nanoseconds(1)));
  return limit;
}

// A pipeline's "rateLimit": its own limit, or the name of a shared one
// (resolved once the whole file is decoded).
Status DecodeRateLimit(const Value& v, const std::string& at, DataPipeline& p) {
  if (v.isText() && !v.asText().empty()) {
    // Only the name is stored at this point. The numbers are still missing until DecodeConfig
    // replaces this value with the declared limit.
    p.RateLimit = RateLimitSettings{.Shared = std::string(v.asText())};
    return {};
  }
  // An empty name also arrives here and is refused, because an empty Shared is how DecodeConfig
  // recognises a limit of the pipeline's own.
  if (!v.isMap()) return WrongKind(at, "an object or the name of a limit of \"rateLimits\"", v);
  TOVALO_ASSIGN_OR_RETURN(p.RateLimit, DecodeRateLimitObject(v, at));
  return {};
}

using FieldDecoder = Status (*)(const Value&, const std::string&, DataPipeline&);

// Ties a JSON key to the function that decodes it. The lambdas in the table capture nothing, so
// they convert to plain function pointers and the table can be constexpr. The order of the table
// is the order of decoding whatever the file's order: "sourceType" must stay before "pagination",
// and "headers" before "auth".
struct FieldRule {
  std::string_view key;
  FieldDecoder decode;
};

// The fields of a pipeline by JSON key.
constexpr FieldRule kFieldRules[] = {
    {"name", [](const Value& v, const std::string& at,
                DataPipeline& p) { return DecodeString(v, at, p.Name); }},
    {"cronPattern", [](const Value& v, const std::string& at,
                       DataPipeline& p) { return DecodeString(v, at, p.CronPattern); }},
    {"source", [](const Value& v, const std::string& at,
                  DataPipeline& p) { return DecodeString(v, at, p.Source); }},
    {"sourceType", [](const Value& v, const std::string& at,
                      DataPipeline& p) { return DecodeSourceType(v, at, p.SourceType); }},
    {"httpMethod", [](const Value& v, const std::string& at,
                      DataPipeline& p) { return DecodeHTTPMethod(v, at, p.HttpMethod); }},
    {"isMultiple", [](const Value& v, const std::string& at,
                      DataPipeline& p) { return DecodeBool(v, at, p.IsMultiple); }},
    {"dataPath",
     [](const Value& v, const std::string& at, DataPipeline& p) -> Status {
       std::vector<std::string> path;
       if (auto st = DecodeStringList(v, at, path); !st) return st;
       p.DataPath = std::move(path);
       return {};
     }},
    {"primaryFields", [](const Value& v, const std::string& at,
                         DataPipeline& p) { return DecodeStringList(v, at, p.PrimaryFields); }},
    {"separator", [](const Value& v, const std::string& at,
                     DataPipeline& p) { return DecodeString(v, at, p.Separator); }},
    {"queryParams", [](const Value& v, const std::string& at,
                       DataPipeline& p) { return DecodeStringMap(v, at, p.QueryParams); }},
    {"headers", [](const Value& v, const std::string& at,
                   DataPipeline& p) { return DecodeStringMap(v, at, p.Headers); }},
    {"postData", [](const Value& v, const std::string& at,
                    DataPipeline& p) { return DecodeObject(v, at, p.PostData); }},
    {"sendaroUrl",
     [](const Value& v, const std::string& at, DataPipeline& p) -> Status {
       TOVALO_RETURN_IF_ERROR(DecodeString(v, at, p.SendaroUrl));
       // The queue connection refuses a URL with a user part, so every run
       // would fail: said here, before any run. The URL is not repeated (a
       // password in it would show); credentials have their own field.
       const std::string_view url = p.SendaroUrl;
       // Cuts out the part between "://" and the next "/", "?" or "#". With "://" at 5 the part
       // starts at 8, and a "/" at 16 gives a length of 16 - 5 - 3 = 8. Without an end mark the
       // length is larger than the text, and substr stops at its end.
       const size_t start = url.find("://");
       const std::string_view authority =
           start == std::string_view::npos
               ? std::string_view()
               : url.substr(start + 3, url.find_first_of("/?#", start + 3) - start - 3);
       // Only this part is searched, because an "@" further on, in a path or query, does not mark
       // a user.
       if (authority.find('@') != std::string_view::npos) {
         return Fail(absl::StrCat(at,
                                  ": a user or password in the URL (user:pass@) is refused; the "
                                  "receiver's credentials go in sendaroAuthData"));
       }
       return {};
     }},
    {"sendaroAuthData", [](const Value& v, const std::string& at,
                           DataPipeline& p) { return DecodeObject(v, at, p.SendaroAuthData); }},
    {"timestampPattern", [](const Value& v, const std::string& at,
                            DataPipeline& p) { return DecodeString(v, at, p.TimestampPattern); }},
    {"datePattern", [](const Value& v, const std::string& at,
                       DataPipeline& p) { return DecodeString(v, at, p.DatePattern); }},
    {"timezone", [](const Value& v, const std::string& at,
                    DataPipeline& p) { return DecodeString(v, at, p.Timezone); }},
    {"groupBy", [](const Value& v, const std::string& at,
                   DataPipeline& p) { return DecodeString(v, at, p.GroupBy); }},
    {"recordTag", [](const Value& v, const std::string& at,
                     DataPipeline& p) { return DecodeString(v, at, p.RecordTag); }},
    {"maxConcurrentRuns",
     [](const Value& v, const std::string& at, DataPipeline& p) -> Status {
       // The schema asks for an integer; its lower bound is checked here.
       if (!v.isNumber() || v.asNumber() != std::floor(v.asNumber()) || v.asNumber() < 1 ||
           v.asNumber() > 1e6) {
         return Fail(absl::StrCat(at, ": must be a whole number of at least 1"));
       }
       // The test above holds the number between 1 and 1,000,000, so it fits an int.
       p.MaxConcurrentRuns = static_cast<int>(v.asNumber());
       return {};
     }},
    {"state",
     [](const Value& v, const std::string& at, DataPipeline& p) -> Status {
       TOVALO_ASSIGN_OR_RETURN(p.State, DecodeStateSettings(v, at));
       return {};
     }},
    {"timeBase",
     [](const Value& v, const std::string& at, DataPipeline& p) -> Status {
       TOVALO_ASSIGN_OR_RETURN(p.TimeBasis, DecodeTimeBase(v, at));
       return {};
     }},
    {"retry", DecodeRetry},
    {"pagination", DecodePagination},
    {"rateLimit", DecodeRateLimit},
    {"auth",
     [](const Value& v, const std::string& at, DataPipeline& p) -> Status {
       TOVALO_ASSIGN_OR_RETURN(p.Auth, DecodeAuthSettings(v, at));
       // "headers" comes first in this table, so it is known here.
       for (const auto& [name, value] : p.Headers) {
         // HTTP header names ignore letter case, so "Authorization" and "AUTHORIZATION" in the
         // file both clash with "auth".
         if (core::LowerAscii(name) == "authorization") {
           // Cutting `at` at its last dot names the pipeline instead of the field:
           // "pipelines.0.auth" becomes "pipelines.0", since the conflict concerns two of its
           // keys.
           return Fail(absl::StrFormat("%s: auth and headers.%s are both set; keep one",
                                       at.substr(0, at.rfind('.')), name));
         }
       }
       return {};
     }},
    {"tls",
     [](const Value& v, const std::string& at, DataPipeline& p) -> Status {
       TOVALO_ASSIGN_OR_RETURN(p.Tls, DecodeTlsSettings(v, at, false));
       return {};
     }},
    {"sendaroTls",
     [](const Value& v, const std::string& at, DataPipeline& p) -> Status {
       TOVALO_ASSIGN_OR_RETURN(p.SendaroTls, DecodeTlsSettings(v, at, true));
       return {};
     }},
};

// Sizes the array in DecodePipeline, where index f stands for the same field as in kFieldRules.
constexpr size_t kFieldCount = std::size(kFieldRules);

// Works in two passes: the first walks `text`, the raw JSON of this pipeline, to choose a key for
// each field, and the second decodes the chosen values from `object`. Both arguments must describe
// the same pipeline. Fields without a key keep the defaults of DataPipeline.
Result<DataPipeline> DecodePipeline(std::string_view text, const Value& object,
                                    const std::string& at) {
  if (!object.isMap()) return WrongKind(at, "an object", object);
  // The last key in the file that names each field; an exact repeat is kept
  // by Value as its later occurrence, which is the one found here too.
  std::array<std::optional<std::string>, kFieldCount> chosen;
  // Members come in file order and each match overwrites the one before, so {"name": "a", "NAME":
  // "b"} yields "b". Keys that match no field are passed over.
  for (Member& member : RawJsonMembers(text)) {
    for (size_t f = 0; f < kFieldCount; ++f) {
      if (FoldEquals(member.key, kFieldRules[f].key)) {
        chosen[f] = std::move(member.key);
        // The key has just been moved from, so it must not be compared with further fields.
        break;
      }
    }
  }
  DataPipeline pipeline;
  // Goes by the table and not by the file, which is what lets a decoder rely on the fields before
  // it.
  for (size_t f = 0; f < kFieldCount; ++f) {
    if (!chosen[f]) continue;
    const Value* value = object.Find(*chosen[f]);
    if (value == nullptr) continue;
    // The place is built with the key as the file writes it, so the error for "NAME" says
    // "pipelines.0.NAME".
    if (auto st = kFieldRules[f].decode(*value, absl::StrCat(at, ".", *chosen[f]), pipeline); !st) {
      return Fail(st.error());
    }
  }
  return pipeline;
}

// Decodes the shared rate limits first and the pipelines after them, so that each name of a limit
// can be resolved as soon as its pipeline is decoded. The first error ends the whole decoding, and
// no partial list is returned.
Result<JsonConfig> DecodeConfig(std::string_view text, const Value& document) {
  JsonConfig config;
  std::optional<Member> pipelines;
  for (Member& member : RawJsonMembers(text)) {
    // No break here: the last key that matches wins, as with the fields of a pipeline.
    if (FoldEquals(member.key, "pipelines")) pipelines = std::move(member);
  }
  // A file without the key yields an empty list, not an error. "rateLimits" is then not decoded
  // either.
  if (!pipelines) return config;
  // The shared rate limits, by name: a pipeline that names one takes its
  // numbers.
  std::map<std::string, RateLimitSettings, std::less<>> shared;
  // Looked up by exact spelling, unlike "pipelines": a key in another letter case does not declare
  // shared limits.
  if (const Value* limits = document.Find("rateLimits"); limits != nullptr) {
    if (!limits->isMap()) return WrongKind("rateLimits", "an object of rate limits", *limits);
    for (const auto& entry : limits->entries()) {
      TOVALO_ASSIGN_OR_RETURN(
          RateLimitSettings limit,
          DecodeRateLimitObject(entry.value(),
                                absl::StrCat("rateLimits.", std::string(entry.key()))));
      // The name is kept with the numbers, so a pipeline's copy still shows which shared limit it
      // belongs to.
      limit.Shared = std::string(entry.key());
      shared.emplace(entry.key(), std::move(limit));
    }
  }
  const Value* list = document.Find(pipelines->key);
  if (list == nullptr) return config;
  if (!list->isList()) return WrongKind(pipelines->key, "an array of pipelines", *list);
  const std::vector<std::string_view> texts = RawJsonItems(pipelines->value);
  // Item i of the raw text is paired with item i of the parsed list, so the counts must agree;
  // otherwise key order would be taken from the wrong pipeline or read past the end.
  if (texts.size() != list->items().size()) {
    return Fail(absl::StrCat("cannot decode ", pipelines->key, ": the list could not be walked"));
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    TOVALO_ASSIGN_OR_RETURN(
        DataPipeline pipeline,
        DecodePipeline(texts[i], list->items()[i], absl::StrCat(pipelines->key, ".", i)));
    // A limit of the pipeline's own has an empty name and is kept as decoded.
    if (pipeline.RateLimit && !pipeline.RateLimit->Shared.empty()) {
      auto declared = shared.find(pipeline.RateLimit->Shared);
      // CheckRateLimitRules finds only the exact key "rateLimit", so a key in another letter case
      // gets its name checked here for the first time.
      if (declared == shared.end()) {
        return Fail(absl::StrFormat("cannot decode %s.%d.rateLimit: unknown rate limit \"%s\"",
                                    pipelines->key, i,
                                    absl::CHexEscape(pipeline.RateLimit->Shared)));
      }
      // Replaces the placeholder, which held only the name, with the full settings. The map keeps
      // its entry, as other pipelines may name the same limit.
      pipeline.RateLimit = declared->second;
    }
    config.Pipelines.push_back(std::move(pipeline));
  }
  return config;
}

// Decoding starts only on a document without violations. `text` must be the text that `document`
// was parsed from. Errors of decoding and of the names get the path as a prefix, while the
// validation report goes out without one.
Result<std::vector<DataPipeline>> ValidateAndDecode(const std::string& path, std::string_view text,
                                                    const Value& document) {
  TOVALO_RETURN_IF_ERROR(Validate(document));
  auto config = DecodeConfig(text, document);
  if (!config) return Fail(absl::StrCat(path, ": ", config.error().message()));
  // Needs the finished list, so it runs after every pipeline has been decoded.
  if (auto st = CheckPipelineNames(config->Pipelines); !st) {
    return Fail(absl::StrCat(path, ": ", st.error().message()));
  }
  return std::move(config->Pipelines);
}

}  // namespace

// Returns the text unparsed and without the encoding check. It can be handed to validateConfigText
// or GetPipelinesFromText, so that several steps work on one read of the file.
Result<std::string> ReadConfigFile(const std::string& path) { return ReadBounded(path); }

// Expects a document whose environment references have already been replaced, as ParseDocument
// leaves it. Violations are not an error of this function: they come back in the report, and an
// error means that the schema itself could not be loaded.
Result<ValidationReport> ValidateConfigDocument(const Value& document, size_t limit) {
  const Result<JsonSchema>& schema = configSchemaLoader();
  if (!schema) return Fail(schema.error());
  // The schema's report comes first because the rule checks append to it.
  ValidationReport report = schema->Validate(document, limit);
  CheckStateRules(document, report);
  CheckPaginationRules(document, report);
  CheckRateLimitRules(document, report);
  CheckAuthRules(document, report);
  CheckTlsRules(document, report);
  // Rewrites lines that the schema has already put into the report, so it would find nothing to
  // explain if it ran before the schema.
  ExplainCronPatterns(document, report);
  return report;
}

// Stops after validation. A file that passes can still be refused by GetPipelines, which also
// decodes the fields and checks the pipeline names.
Status validateConfigFile(const std::string& configFilePath) {
  TOVALO_ASSIGN_OR_RETURN(const LoadedFile file, LoadFile(configFilePath));
  return Validate(file.document);
}

// Reads the file once and uses that text for both key order and values, so a change on disk in
// between cannot mix two states of the file.
Result<std::vector<DataPipeline>> GetPipelines(const std::string& configPath) {
  TOVALO_ASSIGN_OR_RETURN(const LoadedFile file, LoadFile(configPath));
  return ValidateAndDecode(configPath, file.text, file.document);
}

// `path` only labels the errors; nothing is read from disk. The environment replacement still
// takes place, so the result depends on the variables set at the time of the call.
Status validateConfigText(const std::string& path, std::string_view text) {
  TOVALO_ASSIGN_OR_RETURN(const Value document, ParseDocument(path, text));
  return Validate(document);
}

// Does the same as GetPipelines for text already in memory, including the encoding check, but the
// size bound of ReadBounded is not applied here. Each call looks the environment up anew.
Result<std::vector<DataPipeline>> GetPipelinesFromText(const std::string& path,
                                                       std::string_view text) {
  TOVALO_ASSIGN_OR_RETURN(const Value document, ParseDocument(path, text));
  return ValidateAndDecode(path, text, document);
}

}  // namespace tovalo::config
