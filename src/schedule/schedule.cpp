#include "schedule/schedule.h"

#include <charconv>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace tovalo::utils {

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
  if (cronSection == unsetString) return -1;
  int64_t value = 0;
  const char* first = cronSection.data();
  const char* last = first + cronSection.size();
  if (first != last && *first == '+') ++first;  // a sign is allowed, as in any number
  auto [end, error] = std::from_chars(first, last, value);
  if (error == std::errc::result_out_of_range) {
    return Fail(absl::StrFormat("parsing \"%s\": value out of range", cronSection));
  }
  if (error != std::errc() || end != last || cronSection.empty()) {
    return Fail(absl::StrFormat("parsing \"%s\": invalid syntax", cronSection));
  }
  return value;
}

Result<Month> getMonthByIndex(int64_t index) {
  if (index < 0 || index > 11) return Fail("month index is out of bounds");
  return static_cast<Month>(index + 1);
}

namespace {

// Fills `field` from `text`, stopping the caller at the first error.
Status extractInto(int64_t& field, std::string_view text, std::string_view unsetString) {
  auto value = extractNumberFromCronSection(text, unsetString);
  if (!value) return Fail(value.error());
  field = *value;
  return {};
}

Status parseSevenFields(schedule& s, const std::string_view (&fields)[7]) {
  for (auto [field, text] : {std::pair{&s.second, fields[0]},
                             {&s.minute, fields[1]},
                             {&s.hour, fields[2]},
                             {&s.day, fields[3]},
                             {&s.month, fields[4]}}) {
    if (auto status = extractInto(*field, text, "*"); !status) return status;
  }
  // The month is bounded here, before any range check and before the last two
  // fields are read.
  if (s.month >= 0) {
    auto month = getMonthByIndex(s.month - 1);
    if (!month) return Fail(month.error());
    s.monthObj = *month;
  }
  if (auto status = extractInto(s.dayOfWeek, fields[5], "*"); !status) return status;
  return extractInto(s.year, fields[6], "*");
}

// Searches `text` for the leftmost match of `regex` and fills `groups` with its
// capturing groups; a group that took no part is empty.
template <size_t N>
bool searchGroups(std::string_view text, const RE2& regex, std::string_view (&groups)[N]) {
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
  if (month < 1 || month > 12) return 31;
  return kDays[month - 1];
}

}  // namespace

Status schedule::initialize(std::string_view cronString, absl::TimeZone zone) {
  loc = zone;
  second = minute = hour = day = dayOfWeek = year = month = -1;
  monthObj = Month::kNone;
  everyMillisecondSet = everySecondSet = everyMinuteSet = everyHourSet = -1;

  std::string_view fields[7];
  if (searchGroups(cronString, cronRegex(), fields)) {
    if (auto status = parseSevenFields(*this, fields); !status) return status;
    return validate();
  }

  // Groups 2, 4, 6 and 8 hold the digits of the hours, minutes, seconds and
  // milliseconds parts.
  std::string_view groups[8];
  if (!searchGroups(cronString, specialRegex(), groups)) {
    return Fail(absl::StrFormat("invalid cron string '%s'. Do note that no slashes / are allowed",
                                cronString));
  }
  const std::string_view parts[4] = {groups[1], groups[3], groups[5], groups[7]};
  for (auto [field, text] : {std::pair{&everyHourSet, parts[0]},
                             {&everyMinuteSet, parts[1]},
                             {&everySecondSet, parts[2]},
                             {&everyMillisecondSet, parts[3]}}) {
    if (auto status = extractInto(*field, text, ""); !status) return status;
  }
  if (everyHourSet == -1 && everyMinuteSet == -1 && everySecondSet == -1 &&
      everyMillisecondSet == -1) {
    return Fail("invalid format of cron pattern");
  }
  return validate();
}

Status schedule::validate() const {
  const int64_t maxNoOfDays = maxDaysOfMonth(month);
  std::string errorString;
  if (second > 59)
    absl::StrAppendFormat(&errorString, "second: %d is outside -1 to 59 range; ", second);
  if (minute > 59)
    absl::StrAppendFormat(&errorString, "minute: %d is outside -1 to 59 range; ", minute);
  if (hour > 23) absl::StrAppendFormat(&errorString, "hour: %d is outside -1 to 23 range; ", hour);
  if (day > maxNoOfDays) {
    absl::StrAppendFormat(&errorString, "day: %d is outside -1 to %d range; ", day, maxNoOfDays);
  }
  if (dayOfWeek > 6) {
    absl::StrAppendFormat(&errorString, "dayOfWeek: %d is outside -1 to 6 range; ", dayOfWeek);
  }
  if (day > 0 && dayOfWeek >= 0) {
    absl::StrAppendFormat(&errorString, "dayOfWeek: %d and day: %d are both set, set only one; ",
                          dayOfWeek, day);
  }
  if (everyMillisecondSet > 999) {
    absl::StrAppendFormat(&errorString, "everyMillisecondSet: %d is outside -1 to 999 range; ",
                          everyMillisecondSet);
  }
  if (everySecondSet > 59) {
    absl::StrAppendFormat(&errorString, "everySecondSet: %d is outside -1 to 59 range; ",
                          everySecondSet);
  }
  if (everyMinuteSet > 59) {
    absl::StrAppendFormat(&errorString, "everyMinuteSet: %d is outside -1 to 59 range; ",
                          everyMinuteSet);
  }
  if (everyHourSet > 23) {
    absl::StrAppendFormat(&errorString, "everyHourSet: %d is outside -1 to 23 range; ",
                          everyHourSet);
  }
  const size_t first = errorString.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  const size_t last = errorString.find_last_not_of(' ');
  return Fail(errorString.substr(first, last - first + 1));
}

}  // namespace tovalo::utils
