#include <algorithm>
#include <string>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/civil_time.h"
#include "schedule/cron_fields.h"
#include "schedule/schedule.h"

namespace tovalo::schedule {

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

// A plain pattern's calendar fields as sets; a plain day of 0 (the last day
// of the month before) has no set and matches nothing.
CronFields plainFields(const schedule& s) {
  auto one = [](int64_t v, int64_t low, int64_t high) {
    uint64_t bits = 0;
    for (int64_t i = low; i <= high; ++i) {
      if (v == -1 || v == i) bits |= uint64_t{1} << i;
    }
    return bits;
  };
  CronFields f;
  f.seconds = one(s.second, 0, 59);
  f.minutes = one(s.minute, 0, 59);
  f.hours = static_cast<uint32_t>(one(s.hour, 0, 23));
  f.days = static_cast<uint32_t>(one(s.day, 1, 31));
  f.months = static_cast<uint32_t>(one(s.month, 1, 12));
  f.weekdays = static_cast<uint32_t>(one(s.dayOfWeek, 0, 6));
  if (s.year != -1) f.years.push_back({s.year, s.year, 1});
  return f;
}

// The earliest instant at or after `start` whose local time in `loc` the
// sets match, read by the rules of instantOf: a local time that does not
// exist takes the offset before the change, and one that exists twice runs
// once, at the earlier instant unless only the later is still to come.
Result<absl::Time> nextMatchingInstant(const CronFields& fields, absl::TimeZone loc,
                                       absl::Time start) {
  const absl::TimeZone::CivilInfo local = loc.At(start);
  absl::CivilSecond from = local.cs;
  if (local.subsecond > absl::ZeroDuration()) from += 1;
  for (int tries = 0; tries < 4; ++tries) {
    const std::optional<absl::CivilSecond> match = NextMatch(fields, from);
    if (!match) break;
    const absl::Time instant = instantOf(*match, loc, start);
    if (instant >= start) return instant;
    from = *match + 1;
  }
  return Fail(absl::StrFormat("no run time after %s: the pattern names none up to the year %d",
                              FormatScheduleTime(start, loc), kLastCronYear));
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

  // The sets reading: the earliest matching second after the previous run,
  // and not before now.
  if (fields) {
    const absl::Time start = isInitialRun ? now : std::max(now, *lastRun + absl::Nanoseconds(1));
    return nextMatchingInstant(*fields, loc, start);
  }

  // The plain calendar form: one candidate, field by field from the year down, each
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
  const int64_t weekday = weekdayOf(absl::CivilDay(current));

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
  if (candidate < now && second == -1) {
    // With "*" for the seconds the candidate can be the current second, just
    // past; the next whole second that the pattern allows comes instead, so
    // "* * * * * * *" runs every second.
    const absl::Time start = isInitialRun ? now : std::max(now, *lastRun + absl::Nanoseconds(1));
    if (auto next = nextMatchingInstant(plainFields(*this), loc, start)) return next;
  }
  if (candidate < now) {
    return Fail(absl::StrFormat("next timestamp %s is before now %s",
                                FormatScheduleTime(candidate, loc), FormatScheduleTime(now, loc)));
  }
  return candidate;
}

}  // namespace tovalo::schedule

namespace tovalo::schedule {

std::vector<absl::Time> NextRunTimes(const schedule& sched, absl::Time from, int n) {
  std::vector<absl::Time> times;
  std::optional<absl::Time> lastRun;
  absl::Time now = from;
  while (static_cast<int>(times.size()) < n) {
    auto next = sched.getNextTimestamp(lastRun, now);
    if (!next && !sched.fields) {
      // The runner tries the first computation again at each following whole
      // second. A few tries find the usual cases; beyond them the tries come
      // through at the next second that the pattern's fields match.
      absl::Time retry = absl::FromUnixSeconds(absl::ToUnixSeconds(now)) + absl::Seconds(1);
      for (int i = 0; i < 3 && !(next && (!lastRun || *next > *lastRun)); ++i) {
        next = sched.getNextTimestamp(std::nullopt, retry);
        retry += absl::Seconds(1);
      }
      if (!(next && (!lastRun || *next > *lastRun))) {
        auto match = nextMatchingInstant(plainFields(sched), sched.loc, retry);
        if (match) next = sched.getNextTimestamp(std::nullopt, *match);
        if (!match || !next || (lastRun && *next <= *lastRun)) break;
      }
    }
    if (!next) break;
    times.push_back(*next);
    lastRun = *next;
    // As the runner computes it: just after the due instant.
    now = *next + absl::Nanoseconds(1);
  }
  return times;
}

Result<std::vector<absl::Time>> NextRunTimes(std::string_view cronPattern, absl::TimeZone loc,
                                             absl::Time from, int n) {
  schedule sched;
  TOVALO_RETURN_IF_ERROR(sched.initialize(cronPattern, loc));
  return NextRunTimes(sched, from, n);
}

}  // namespace tovalo::schedule
