/*
 * Turns the seven text fields of a schedule into bit masks and year spans, and searches civil
 * time, which carries no time zone, for the seconds they match. ParseCronFields reads each field
 * as a list of items, collects the faults, and then checks fields against each other. In the masks
 * bit n stands for the value n; years stay spans, and an empty list of them means every year.
 * Matches tests one time against these, while NextMatch moves a time forward, from the coarsest
 * unit to the finest, until all agree.
 */
#include "schedule/cron_fields.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>

#include "absl/strings/ascii.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"

namespace tovalo::schedule {

namespace {

constexpr std::array<std::string_view, 12> kMonthNames = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                                          "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};
constexpr std::array<std::string_view, 7> kWeekdayNames = {"SUN", "MON", "TUE", "WED",
                                                           "THU", "FRI", "SAT"};

struct FieldInfo {
  std::string_view name;
  int64_t low;
  int64_t high;
  // Names of the values from `low` on, or empty.
  const std::string_view* names = nullptr;
  size_t nameCount = 0;
  std::string_view nameHint = "";
};

// The order is that of the text fields, and ParseCronFields relies on it by index: 3 is the day, 4
// the month, 5 the weekday, 6 the year. dayOfWeek runs to 7 because Sunday may be written as 0 or
// 7.
constexpr FieldInfo kFields[7] = {
    {"second", 0, 59},
    {"minute", 0, 59},
    {"hour", 0, 23},
    {"day", 1, 31},
    {"month", 1, 12, kMonthNames.data(), kMonthNames.size(), " or a month name (JAN to DEC)"},
    {"dayOfWeek", 0, 7, kWeekdayNames.data(), kWeekdayNames.size(),
     " or a weekday name (SUN to SAT)"},
    {"year", kFirstCronYear, kLastCronYear},
};

// Indexed by the month's number, so entry 0 is a filler. February has 29, as that day does occur
// in leap years.
constexpr int64_t kDaysInMonth[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

using Span = CronFields::YearSpan;

bool allDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A number or a name of the field; the fault otherwise.
std::optional<int64_t> readValue(const FieldInfo& field, std::string_view text,
                                 std::string* fault) {
  if (allDigits(text)) {
    // More digits than any field's values have: out of range whatever they
    // say, and never parsed into an overflow.
    const std::string_view significant =
        text.substr(std::min(text.find_first_not_of('0'), text.size()));
    // Leading zeros are gone: "007" leaves "7", while "000" leaves nothing and the value stays 0.
    int64_t value = 0;
    if (significant.size() > 6) {
      value = field.high + 1;
    } else {
      for (char c : significant) value = value * 10 + (c - '0');
    }
    if (value < field.low || value > field.high) {
      *fault = absl::StrFormat("%s is outside %d to %d", text, field.low, field.high);
      return std::nullopt;
    }
    return value;
  }
  for (size_t i = 0; i < field.nameCount; ++i) {
    // Case is ignored and the position gives the value: "mar" is at index 2, plus the low of 1, so
    // 3. The length check keeps "march" from matching and the comparison within the name.
    if (text.size() == 3 && std::equal(text.begin(), text.end(), field.names[i].begin(),
                                       [](char a, char b) { return absl::ascii_toupper(a) == b; }))
      return field.low + static_cast<int64_t>(i);
  }
  *fault = absl::StrFormat("'%s' is not a number%s", text, field.nameHint);
  return std::nullopt;
}

// One item: a value, a range or `*`, with an optional step.
std::optional<Span> readItem(const FieldInfo& field, std::string_view item, std::string* fault) {
  if (item.empty()) {
    *fault = "an item of the list is empty";
    return std::nullopt;
  }
  std::string_view base = item;
  int64_t step = 1;
  bool stepped = false;
  if (const size_t slash = item.find('/'); slash != std::string_view::npos) {
    base = item.substr(0, slash);
    const std::string_view stepText = item.substr(slash + 1);
    if (!allDigits(stepText)) {
      *fault = absl::StrFormat("step '%s' in '%s' is not a number", stepText, item);
      return std::nullopt;
    }
    const std::string_view significant =
        stepText.substr(std::min(stepText.find_first_not_of('0'), stepText.size()));
    // For the minute item "5/9999999", seven digits give a step of 60 without being parsed, and
    // the span from 5 to 59 then holds 5 alone.
    step = significant.size() > 6 ? field.high + 1 : 0;
    if (significant.size() <= 6) {
      for (char c : significant) step = step * 10 + (c - '0');
    }
    if (step < 1) {
      *fault = absl::StrFormat("step 0 in '%s' must be 1 or more", item);
      return std::nullopt;
    }
    // A step longer than the field is the same as one value; bounded so the
    // year field's spans never overflow.
    step = std::min(step, field.high - field.low + 1);
    stepped = true;
  }
  Span span{field.low, field.high, step};
  if (base != "*") {
    const size_t dash = base.find('-');
    // Without a dash the position is npos and substr yields the whole base. With "-5" the first
    // part is empty, which readValue refuses.
    auto first = readValue(field, base.substr(0, dash), fault);
    if (!first) return std::nullopt;
    span.first = *first;
    if (dash == std::string_view::npos) {
      // `10/15` runs to the end of the field; a lone value is itself.
      span.last = stepped ? field.high : *first;
    } else {
      auto last = readValue(field, base.substr(dash + 1), fault);
      if (!last) return std::nullopt;
      if (*last < *first) {
        *fault = absl::StrFormat("range %s runs backwards", base);
        return std::nullopt;
      }
      span.last = *last;
    }
  }
  return span;
}

std::optional<std::vector<Span>> readField(const FieldInfo& field, std::string_view text,
                                           std::string* fault) {
  std::vector<Span> spans;
  for (absl::string_view item : absl::StrSplit(absl::string_view(text.data(), text.size()), ',')) {
    auto span = readItem(field, std::string_view(item.data(), item.size()), fault);
    if (!span) return std::nullopt;
    spans.push_back(*span);
  }
  return spans;
}

// Sets a bit for each value a span steps on: 10 to 30 by 10 sets bits 10, 20 and 30. The values
// must be below the width of Bits: seconds and minutes reach 59 and need 64 bits, the other masks
// reach at most 31. Years are never passed here.
template <typename Bits>
Bits bitsOf(const std::vector<Span>& spans) {
  Bits bits = 0;
  for (const Span& s : spans) {
    for (int64_t v = s.first; v <= s.last; v += s.step) bits |= Bits{1} << v;
  }
  return bits;
}

// The lowest set bit of `bits` at `from` or above, or -1.
int nextBit(uint64_t bits, int64_t from) {
  // Shifting a 64-bit value by 64 or more is undefined, hence the guard. With bits 10 and 20 set,
  // a search from 15 clears bit 10 and finds 20.
  if (from >= 64) return -1;
  const uint64_t rest = bits & (~uint64_t{0} << from);
  return rest == 0 ? -1 : std::countr_zero(rest);
}

}  // namespace

// Numbers the days as the weekday mask does, from Sunday as 0; absl's own enumeration starts at
// Monday, so a cast would be off.
int weekdayOf(absl::CivilDay day) {
  switch (absl::GetWeekday(day)) {
    case absl::Weekday::sunday:
      return 0;
    case absl::Weekday::monday:
      return 1;
    case absl::Weekday::tuesday:
      return 2;
    case absl::Weekday::wednesday:
      return 3;
    case absl::Weekday::thursday:
      return 4;
    case absl::Weekday::friday:
      return 5;
    case absl::Weekday::saturday:
      return 6;
  }
  return 0;
}

bool CronFields::MatchesYear(int64_t year) const {
  if (years.empty()) return true;
  return std::any_of(years.begin(), years.end(), [&](const YearSpan& s) {
    // A span of 2020 to 2030 by 4 holds 2020, 2024 and 2028; for 2026 the remainder is 2, so it
    // does not match.
    return year >= s.first && year <= s.last && (year - s.first) % s.step == 0;
  });
}

bool CronFields::Matches(absl::CivilSecond t) const {
  // Day and weekday must both match. The parser refuses fields that set both, so one of the two
  // masks is full in what it returns.
  return MatchesYear(t.year()) && (months >> t.month() & 1) && (days >> t.day() & 1) &&
         (weekdays >> weekdayOf(absl::CivilDay(t)) & 1) && (hours >> t.hour() & 1) &&
         (minutes >> t.minute() & 1) && (seconds >> t.second() & 1);
}

std::optional<CronFields> ParseCronFields(const std::string_view (&fields)[7], std::string* error) {
  std::vector<std::string> faults;
  std::vector<Span> spans[7];
  // A bad field does not end the loop, so the error can name a fault for each bad field at once.
  for (int i = 0; i < 7; ++i) {
    std::string fault;
    auto read = readField(kFields[i], fields[i], &fault);
    if (read) {
      spans[i] = std::move(*read);
    } else {
      faults.push_back(absl::StrFormat("%s: %s", kFields[i].name, fault));
    }
  }
  // Only a bare "*" counts as not set: "1-31" allows every day too, yet is refused beside a set
  // dayOfWeek.
  const bool daySet = fields[3] != "*";
  const bool weekdaySet = fields[5] != "*";
  if (daySet && weekdaySet) {
    faults.push_back(absl::StrFormat("dayOfWeek: %s and day: %s are both set, set only one",
                                     fields[5], fields[3]));
  }
  // Runs only without faults, since a field that failed has left its spans empty.
  if (faults.empty() && daySet) {
    // A day that no chosen month has would never come.
    int64_t longest = 0;
    for (int m = 1; m <= 12; ++m) {
      if (bitsOf<uint32_t>(spans[4]) >> m & 1) longest = std::max(longest, kDaysInMonth[m]);
    }
    // Comparing the lowest day is enough, as one day that occurs makes the schedule possible: day
    // 30 in month 2 fails (30 > 29), while "29,30" passes.
    if (std::countr_zero(bitsOf<uint32_t>(spans[3])) > longest) {
      faults.push_back(absl::StrFormat("day: %s never occurs in month %s", fields[3], fields[4]));
    }
  }
  if (!faults.empty()) {
    *error = absl::StrJoin(faults, "; ");
    return std::nullopt;
  }
  CronFields out;
  out.seconds = bitsOf<uint64_t>(spans[0]);
  out.minutes = bitsOf<uint64_t>(spans[1]);
  out.hours = bitsOf<uint32_t>(spans[2]);
  out.days = bitsOf<uint32_t>(spans[3]);
  out.months = bitsOf<uint32_t>(spans[4]);
  out.weekdays = bitsOf<uint32_t>(spans[5]);
  // For "5,7", bits 5 and 7 become bits 0 and 5, the numbering that weekdayOf uses.
  if (out.weekdays >> 7 & 1) out.weekdays = (out.weekdays | 1) & 0x7f;  // 7 is Sunday
  if (fields[6] != "*") out.years = std::move(spans[6]);
  return out;
}

// Finds the first match at or after `from`, which may be `from` itself. Each pass moves the
// coarsest unit that does not match, resets the finer ones to their lowest and starts again,
// because a carry can upset a unit already checked. A schedule that never matches, such as 29
// February in the year 2023 alone, ends with nothing.
std::optional<absl::CivilSecond> NextMatch(const CronFields& f, absl::CivilSecond from) {
  absl::CivilSecond c = from;
  while (c.year() <= kLastCronYear) {
    if (!f.MatchesYear(c.year())) {
      // The first year of some span at or after this one.
      int64_t next = kLastCronYear + 1;
      for (const CronFields::YearSpan& s : f.years) {
        if (s.last <= c.year()) continue;
        // For 2020 to 2030 by 4, 2021 gives (1 / 4 + 1) * 4 = 4, so 2024. From 2029 it gives 2032,
        // which is past the span and dropped.
        int64_t y =
            c.year() < s.first ? s.first : s.first + ((c.year() - s.first) / s.step + 1) * s.step;
        if (y <= s.last) next = std::min(next, y);
      }
      if (next > kLastCronYear) return std::nullopt;
      c = absl::CivilSecond(next, 1, 1, 0, 0, 0);
      continue;
    }
    if (!(f.months >> c.month() & 1)) {
      // The current month's bit is clear, so a bit found lies above it and the time moves forward.
      const int m = nextBit(f.months, c.month());
      c = m < 0 ? absl::CivilSecond(c.year() + 1, 1, 1, 0, 0, 0)
                : absl::CivilSecond(c.year(), m, 1, 0, 0, 0);
      continue;
    }
    if (!(f.days >> c.day() & 1) || !(f.weekdays >> weekdayOf(absl::CivilDay(c)) & 1)) {
      // Goes day by day, because weekdays shift against dates and months differ in length; the
      // civil types carry into the next month or year.
      c = absl::CivilSecond(absl::CivilDay(c) + 1);
      continue;
    }
    if (!(f.hours >> c.hour() & 1)) {
      const int h = nextBit(f.hours, c.hour());
      c = h < 0 ? absl::CivilSecond(absl::CivilDay(c) + 1)
                : absl::CivilSecond(c.year(), c.month(), c.day(), h, 0, 0);
      continue;
    }
    if (!(f.minutes >> c.minute() & 1)) {
      const int m = nextBit(f.minutes, c.minute());
      // The added hour carries: at 23:59 with only minute 10 set, this gives 00:00 of the next
      // day, whose date and hour are then checked anew.
      c = m < 0 ? absl::CivilSecond(absl::CivilHour(c) + 1)
                : absl::CivilSecond(c.year(), c.month(), c.day(), c.hour(), m, 0);
      continue;
    }
    if (!(f.seconds >> c.second() & 1)) {
      // With seconds 0 and 30 set, second 31 finds no later bit and goes on to second 0 of the
      // next minute.
      const int s = nextBit(f.seconds, c.second());
      c = s < 0 ? absl::CivilSecond(absl::CivilMinute(c) + 1)
                : absl::CivilSecond(c.year(), c.month(), c.day(), c.hour(), c.minute(), s);
      continue;
    }
    return c;
  }
  return std::nullopt;
}

}  // namespace tovalo::schedule
