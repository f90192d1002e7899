/*
 * Turns a cron pattern text into a filled schedule or an error that names the faults. initialize
 * resets the object and then picks a route by a full match against plainPatternRegex: a matching
 * text is read into the calendar or interval numbers and range-checked by validate, while other
 * texts go to initializeSets, which hands seven split fields to ParseCronFields. On the plain
 * route faults are gathered in a list, so one failure can report several of them. -1 stands for
 * "not given" throughout, and the range checks rely on it.
 */
#include "schedule/schedule.h"

#include <algorithm>
#include <charconv>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "core/value.h"

namespace tovalo::schedule {

// The outer repetition is what admits runs of patterns. All four interval parts are optional, so
// "@every " with nothing after it matches too, and initialize has to reject that case itself.
const RE2& plainPatternRegex() {
  static const RE2 regex(
      R"(((@every ((\d+)h)?((\d+)m)?((\d+)s)?((\d+)MS)?)|((\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*)))+)");
  return regex;
}

const RE2& cronRegex() {
  static const RE2 regex(R"((\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*) (\d+|\*))");
  return regex;
}

const RE2& specialRegex() {
  static const RE2 regex(R"(@every ((\d+)h)?((\d+)m)?((\d+)s)?((\d+)MS)?)");
  return regex;
}

Result<int64_t> extractNumberFromCronSection(std::string_view cronSection,
                                             std::string_view unsetString) {
  // The unset text is tested first because "*" would otherwise fail as a number.
  if (cronSection == unsetString) return -1;
  int64_t value = 0;
  const char* first = cronSection.data();
  const char* last = first + cronSection.size();
  if (first != last && *first == '+') ++first;  // a sign is allowed, as in any number
  auto [end, error] = std::from_chars(first, last, value);
  if (error == std::errc::result_out_of_range) {
    return Fail(absl::StrFormat("parsing \"%s\": value out of range", cronSection));
  }
  // Comparing end with last rejects trailing characters: "5x" parses 5 but stops before the x.
  if (error != std::errc() || end != last || cronSection.empty()) {
    return Fail(absl::StrFormat("parsing \"%s\": invalid syntax", cronSection));
  }
  return value;
}

Result<Month> getMonthByIndex(int64_t index) {
  if (index < 0 || index > 11) return Fail("month index is out of bounds");
  // Month counts from 1, so index 0 becomes kJanuary and 11 becomes kDecember.
  return static_cast<Month>(index + 1);
}

namespace {

// Same order as the groups of cronRegex and the targets in parseSevenFields; a change to one needs
// the same change in the others, or faults name the wrong field.
constexpr std::string_view kPlainNames[7] = {"second", "minute",    "hour", "day",
                                             "month",  "dayOfWeek", "year"};

// Fills `field` from `text`; a number too large for 64 bits is a fault of the
// field named `name`.
void extractInto(int64_t& field, std::string_view text, std::string_view unsetString,
                 std::string_view name, std::vector<std::string>& faults) {
  auto value = extractNumberFromCronSection(text, unsetString);
  if (value) {
    field = *value;
  } else {
    // The field keeps the -1 it was reset to, so validate does not report the same number a second
    // time.
    faults.push_back(absl::StrFormat("%s: %s is out of range", name, text));
  }
}

// Stores the seven texts in pattern order. A wildcard month of -1 gives getMonthByIndex the index
// -2, which fails and leaves monthObj at kNone; month 12 gives index 11 and kDecember.
void parseSevenFields(schedule& s, const std::string_view (&fields)[7],
                      std::vector<std::string>& faults) {
  int64_t* const targets[7] = {&s.second, &s.minute,    &s.hour, &s.day,
                               &s.month,  &s.dayOfWeek, &s.year};
  for (int i = 0; i < 7; ++i) extractInto(*targets[i], fields[i], "*", kPlainNames[i], faults);
  // validate() names a month out of range.
  if (auto month = getMonthByIndex(s.month - 1); s.month >= 0 && month) s.monthObj = *month;
}

// Searches `text` for the leftmost match of `regex` and fills `groups` with its
// capturing groups; a group that took no part is empty.
template <size_t N>
bool searchGroups(std::string_view text, const RE2& regex, std::string_view (&groups)[N]) {
  // RE2 puts the whole match in slot 0, hence one slot more than there are groups, and groups[i]
  // is capturing group i + 1. The resulting views point into `text`, which must outlive them.
  re2::StringPiece matches[N + 1];
  if (!regex.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED,
                   matches, N + 1)) {
    return false;
  }
  for (size_t i = 0; i < N; ++i)
    groups[i] = std::string_view(matches[i + 1].data(), matches[i + 1].size());
  return true;
}

int64_t maxDaysOfMonth(int64_t month) {
  // February always allows its 29th: the pattern holds no year to check it by.
  static constexpr int64_t kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // A wildcard month arrives as -1 and gets the widest limit; so does a month out of range, which
  // validate reports separately.
  if (month < 1 || month > 12) return 31;
  return kDays[month - 1];
}

}  // namespace

Status schedule::initialize(std::string_view cronString, absl::TimeZone zone) {
  loc = zone;
  // Clearing every field first lets one object be initialized again without values left from an
  // earlier pattern.
  second = minute = hour = day = dayOfWeek = year = month = -1;
  monthObj = Month::kNone;
  everyMillisecondSet = everySecondSet = everyMinuteSet = everyHourSet = -1;
  fields.reset();

  if (!RE2::FullMatch(re2::StringPiece(cronString.data(), cronString.size()),
                      plainPatternRegex())) {
    return initializeSets(cronString);
  }

  std::vector<std::string> faults;
  std::string_view found[7];
  // The seven-field form is searched for first, so in a run that mixes both forms it wins even
  // where an "@every" part stands before it.
  if (searchGroups(cronString, cronRegex(), found)) {
    parseSevenFields(*this, found, faults);
  } else {
    // Groups 2, 4, 6 and 8 hold the digits of the hours, minutes, seconds and
    // milliseconds parts.
    std::string_view groups[8];
    (void)searchGroups(cronString, specialRegex(), groups);
    // For "@every 1h30m", groups[1] is "1" and groups[3] is "30"; the groups for seconds and
    // milliseconds are empty, equal the unset text and stay -1.
    extractInto(everyHourSet, groups[1], "", "@every", faults);
    extractInto(everyMinuteSet, groups[3], "", "@every", faults);
    extractInto(everySecondSet, groups[5], "", "@every", faults);
    extractInto(everyMillisecondSet, groups[7], "", "@every", faults);
    // An overflowing part also leaves -1 behind, so the faults must be empty before this can mean
    // that no part was written.
    if (faults.empty() && everyHourSet == -1 && everyMinuteSet == -1 && everySecondSet == -1 &&
        everyMillisecondSet == -1) {
      return Fail(
          "@every: no interval given; write hours h, minutes m, seconds s and "
          "milliseconds MS in that order, e.g. @every 1h30m");
    }
  }
  // Runs even after extraction faults, so that range errors in the other fields appear in the same
  // message.
  if (auto status = validate(); !status) faults.push_back(status.error().message());
  if (!faults.empty()) return Fail(absl::StrJoin(faults, "; "));
  // 7 is Sunday too, as in every cron dialect users know.
  if (dayOfWeek == 7) dayOfWeek = 0;
  return {};
}

// Relies on initialize having reset the object, and writes nothing but `fields`. Its result is
// returned directly, so validate does not run for this reading.
Status schedule::initializeSets(std::string_view cronString) {
  const absl::string_view text(cronString.data(), cronString.size());
  const std::string shown = absl::CHexEscape(text);
  // Tested before the split; otherwise "@every 5d" would be reported as a pattern with two fields.
  if (cronString.starts_with("@every")) {
    return Fail(absl::StrFormat(
        "@every: '%s' is not an interval; write hours h, minutes m, seconds s and milliseconds "
        "MS in that order, each at most once, e.g. @every 1h30m",
        absl::CHexEscape(absl::StripPrefix(absl::StripPrefix(text, "@every"), " "))));
  }
  const std::vector<absl::string_view> parts = absl::StrSplit(text, ' ');
  for (absl::string_view part : parts) {
    // Splitting at each single space turns a doubled, leading or trailing space into an empty
    // part. Tabs and line breaks do not split, so they are looked for inside the parts.
    if (part.empty() || part.find_first_of("\t\r\n") != absl::string_view::npos) {
      return Fail(absl::StrFormat(
          "cron pattern '%s' must separate its seven fields with single spaces", shown));
    }
  }
  if (parts.size() != 7) {
    return Fail(absl::StrFormat(
        "cron pattern '%s' has %d fields; it needs 7 (second minute hour day month dayOfWeek "
        "year), or the form @every 1h30m",
        shown, parts.size()));
  }
  std::string_view seven[7];
  for (int i = 0; i < 7; ++i) seven[i] = std::string_view(parts[i].data(), parts[i].size());
  std::string error;
  fields = ParseCronFields(seven, &error);
  if (!fields) return Fail(error);
  return {};
}

// Mostly tests upper limits alone: -1 must pass as a wildcard or missing part, and the plain
// patterns admit digits without a sign. Month has an extra test for 0, which is no month although
// it is a valid second, minute or hour.
Status schedule::validate() const {
  const int64_t maxNoOfDays = maxDaysOfMonth(month);
  std::vector<std::string> faults;
  auto outside = [&](std::string_view name, int64_t value, int64_t low, int64_t high) {
    faults.push_back(absl::StrFormat("%s: %d is outside %d to %d", name, value, low, high));
  };
  if (second > 59) outside("second", second, 0, 59);
  if (minute > 59) outside("minute", minute, 0, 59);
  if (hour > 23) outside("hour", hour, 0, 23);
  // Day 30 with month 2 exceeds 29 and is reported with its month; with a wildcard month the limit
  // is 31 and the text leaves the month out.
  if (day > maxNoOfDays) {
    faults.push_back(
        month < 1 || month > 12
            ? absl::StrFormat("day: %d is outside 0 to %d", day, maxNoOfDays)
            : absl::StrFormat("day: %d is outside 0 to %d in month %d", day, maxNoOfDays, month));
  }
  if (month == 0 || month > 12) outside("month", month, 1, 12);
  // 7 has to pass here because initialize changes it to 0 only after validation.
  if (dayOfWeek > 7) outside("dayOfWeek", dayOfWeek, 0, 7);
  if (day > 0 && dayOfWeek >= 0) {
    faults.push_back(
        absl::StrFormat("dayOfWeek: %d and day: %d are both set, set only one", dayOfWeek, day));
  }
  // A missing part is -1 and never exceeds its limit. "@every 90m" yields "@every: 90m is outside
  // 0m to 59m"; that interval is written 1h30m.
  auto part = [&](int64_t value, int64_t high, std::string_view unit) {
    if (value > high) {
      faults.push_back(
          absl::StrFormat("@every: %d%s is outside 0%s to %d%s", value, unit, unit, high, unit));
    }
  };
  part(everyHourSet, 23, "h");
  part(everyMinuteSet, 59, "m");
  part(everySecondSet, 59, "s");
  part(everyMillisecondSet, 999, "MS");
  if (faults.empty()) return {};
  return Fail(absl::StrJoin(faults, "; "));
}

// The parsed schedule is thrown away. The zone cannot change the result, since initialize only
// stores it.
Status CheckCronPattern(std::string_view pattern) {
  schedule s;
  return s.initialize(pattern, absl::UTCTimeZone());
}

}  // namespace tovalo::schedule
