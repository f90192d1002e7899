#include <algorithm>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "schedule/schedule.h"

namespace tovalo::utils {

namespace {

// The instant of the local time `candidate` in `loc`. Offset changes leave
// some local times without an instant and others with two; see
// getNextTimestamp in the header for the choice made.
absl::Time instantOf(absl::CivilSecond candidate, absl::TimeZone loc, absl::Time now) {
  const absl::TimeZone::TimeInfo info = loc.At(candidate);
  switch (info.kind) {
    case absl::TimeZone::TimeInfo::UNIQUE:
    case absl::TimeZone::TimeInfo::SKIPPED:
      return info.pre;
    case absl::TimeZone::TimeInfo::REPEATED:
      // A job that comes due during the repeated hour must not miss the time
      // that is still ahead of it.
      return (info.pre < now && info.post >= now) ? info.post : info.pre;
  }
  return info.pre;
}

}  // namespace

std::string FormatScheduleTime(absl::Time t, absl::TimeZone loc) {
  const absl::TimeZone::CivilInfo info = loc.At(t);
  const absl::CivilSecond cs = info.cs;
  std::string text = absl::StrFormat("%04d-%02d-%02d %02d:%02d:%02d", cs.year(), cs.month(),
                                     cs.day(), cs.hour(), cs.minute(), cs.second());
  int64_t nanos = absl::ToInt64Nanoseconds(info.subsecond);
  if (nanos != 0) {
    std::string fraction = absl::StrFormat("%09d", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    absl::StrAppend(&text, ".", fraction);
  }
  int offsetMinutes = info.offset / 60;
  const char sign = offsetMinutes < 0 ? '-' : '+';
  if (offsetMinutes < 0) offsetMinutes = -offsetMinutes;
  absl::StrAppendFormat(&text, " %c%02d%02d %s", sign, offsetMinutes / 60, offsetMinutes % 60,
                        info.zone_abbr);
  return text;
}

Result<absl::Time> schedule::getNextTimestamp(std::optional<absl::Time> lastRun,
                                              absl::Time now) const {
  const bool isInitialRun = !lastRun.has_value();

  // The interval form: exact durations from the previous due instant, so the
  // runs stay on the grid of the first result however late each was noticed.
  const bool isSpecial = everyHourSet > 0 || everyMinuteSet > 0 || everySecondSet > 0;
  absl::Time specialTime = isInitialRun ? now : *lastRun;
  if (everyHourSet > 0) specialTime += absl::Hours(everyHourSet);
  if (everyMinuteSet > 0) specialTime += absl::Minutes(everyMinuteSet);
  if (everySecondSet > 0) specialTime += absl::Seconds(everySecondSet);
  if (everyMillisecondSet > 0) return specialTime + absl::Milliseconds(everyMillisecondSet);
  if (isSpecial) return specialTime;

  // The calendar form: one candidate, field by field from the year down, each
  // taken from the pattern or from the current local time. A carry adds one to
  // the larger wildcard field without bringing it into range; the civil time
  // built at the end does that.
  const absl::CivilSecond current = absl::ToCivilSecond(now, loc);
  const int64_t currentYear = current.year();
  const int64_t currentMonth = current.month();
  const int64_t today = current.day();
  const int64_t currentHour = current.hour();
  const int64_t currentMinute = current.minute();
  const int64_t currentSecond = current.second();
  const int64_t weekday = [&] {
    switch (absl::GetWeekday(absl::CivilDay(current))) {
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
  }();

  int64_t nextYear = year == -1 ? currentYear : year;

  int64_t nextMonth;
  if (month == -1) {
    nextMonth = nextYear == currentYear ? currentMonth : 1;
  } else {
    nextMonth = static_cast<int64_t>(monthObj);
    if (year == -1 && (nextMonth < currentMonth || (nextMonth == currentMonth && !isInitialRun))) {
      ++nextYear;
    }
  }

  int64_t nextDay;
  if (day == -1) {
    nextDay = nextMonth == currentMonth ? today : 1;
  } else {
    nextDay = day;
    if (month == -1 && nextMonth == currentMonth &&
        (day < today || (day == today && !isInitialRun))) {
      ++nextMonth;
    }
  }

  // The day of week counts from today's weekday, whatever month was chosen.
  if (dayOfWeek != -1 && day == -1) {
    int64_t daysToAdd = dayOfWeek - weekday;
    if (daysToAdd < 0) daysToAdd += 7;
    if (daysToAdd == 0 && !isInitialRun) daysToAdd = 7;
    nextDay += daysToAdd;
  }

  int64_t nextHour;
  if (hour == -1) {
    nextHour = nextDay == today ? currentHour : 0;
  } else {
    nextHour = hour;
    if (day == -1 && dayOfWeek == -1 && nextDay == today &&
        (hour < currentHour || (hour == currentHour && !isInitialRun))) {
      ++nextDay;
    }
  }

  int64_t nextMinute;
  if (minute == -1) {
    nextMinute = nextHour == currentHour ? currentMinute : 0;
  } else {
    nextMinute = minute;
    if (hour == -1 && nextHour == currentHour &&
        (minute < currentMinute || (minute == currentMinute && !isInitialRun))) {
      ++nextHour;
    }
  }

  int64_t nextSecond;
  if (second == -1) {
    nextSecond = nextMinute == currentMinute ? currentSecond : 0;
  } else {
    nextSecond = second;
    // Unlike the larger fields, an equal second carries on the first
    // computation too.
    if (minute == -1 && nextMinute == currentMinute && second <= currentSecond) {
      ++nextMinute;
    }
  }

  // Years this far out are all at the end of representable time; capping them
  // keeps the carries of the civil time from overflowing.
  constexpr int64_t kLastYear = 1'000'000'000'000'000;
  nextYear = std::min(nextYear, kLastYear);
  const absl::CivilSecond candidateTime(nextYear, nextMonth, nextDay, nextHour, nextMinute,
                                        nextSecond);
  const absl::Time candidate = instantOf(candidateTime, loc, now);
  if (candidate < now) {
    return Fail(absl::StrFormat("next timestamp %s is before now %s",
                                FormatScheduleTime(candidate, loc), FormatScheduleTime(now, loc)));
  }
  return candidate;
}

}  // namespace tovalo::utils
