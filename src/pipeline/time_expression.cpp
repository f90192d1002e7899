#include "pipeline/time_expression.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"

namespace tovalo::pipeline {
namespace {

// Wall-clock arithmetic on offsets of up to 2^63 units each needs more than 64
// bits before it is brought back into range.
__extension__ typedef __int128 Wide;

const re2::RE2& CompiledQueryLikeRegex() {
  static const re2::RE2* const regex = new re2::RE2(
      "^(NOW|TODAY|CURRENT_HOUR|CURRENT_HALF_HOUR|CURRENT_QUARTER_HOUR|CURRENT_MONTH|CURRENT_YEAR)"
      "([ ]+(\\+|-)[ ]+)?((\\d+)Y)?((\\d+)M)?((\\d+)D)?((\\d+)h)?((\\d+)m)?((\\d+)s)?((\\d+)ms)?$");
  return *regex;
}

constexpr int kGroups = 17;

// The seven offsets of an expression, already multiplied by its sign.
struct Offsets {
  int64_t years = 0;
  int64_t months = 0;
  int64_t days = 0;
  int64_t hours = 0;
  int64_t minutes = 0;
  int64_t seconds = 0;
  int64_t milliseconds = 0;
};

// Digits that do not fit a signed 64-bit integer count as 0, as does an
// absent unit.
int64_t ParseOffset(std::string_view digits) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return n;
}

// Splits `value / base` into a floored quotient added to `hi` and a remainder
// in [0, base) left in `lo`.
void Normalise(Wide& hi, Wide& lo, Wide base) {
  Wide q = lo / base;
  Wide r = lo % base;
  if (r < 0) {
    r += base;
    q -= 1;
  }
  hi += q;
  lo = r;
}

Wide FloorDiv(Wide a, Wide b) {
  Wide q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days from 1970-01-01 to the first day of `month` (1..12) of `year` in the
// proleptic Gregorian calendar.
Wide DaysFromCivil(Wide year, Wide month) {
  year -= month <= 2 ? 1 : 0;
  const Wide era = FloorDiv(year, 400);
  const Wide yearOfEra = year - era * 400;
  const Wide dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5;
  const Wide dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// Keeps results where the zone data and civil fields stay well inside 64 bits
// (about 1.4e11 years either side of 1970).
constexpr int64_t kWallLimit = int64_t{1} << 62;

int64_t ClampWall(Wide wall) {
  if (wall > kWallLimit) return kWallLimit;
  if (wall < -kWallLimit) return -kWallLimit;
  return static_cast<int64_t>(wall);
}

int64_t UtcSeconds(absl::CivilSecond cs) {
  const Wide days = DaysFromCivil(cs.year(), cs.month()) + (cs.day() - 1);
  return static_cast<int64_t>(days * 86400 + cs.hour() * 3600 + cs.minute() * 60 + cs.second());
}

int OffsetAt(const absl::TimeZone& zone, int64_t unixSeconds) {
  return zone.At(absl::FromUnixSeconds(unixSeconds)).offset;
}

// The offset for a wall-clock time given as seconds from 1970 as if it were
// UTC: take the offset in force at that instant read as UTC; when subtracting
// it leaves the period in which that offset holds, take the offset of the
// neighbouring period on that side. East of UTC a time in a skipped hour thus
// moves forward and a repeated hour means its later occurrence; west of UTC
// a skipped hour moves back and a repeated hour means its earlier one.
int OffsetForWall(const absl::TimeZone& zone, int64_t wall) {
  const absl::Time asUtc = absl::FromUnixSeconds(wall);
  const int offset = zone.At(asUtc).offset;
  if (offset == 0) return 0;
  const int64_t utc = wall - offset;

  // The period holding `asUtc` starts at the last change at or before it and
  // ends at the next change after it. `from` is the wall clock at the change
  // in the old offset and `to` the wall clock in the new one.
  absl::TimeZone::CivilTransition change;
  if (utc < wall) {
    if (zone.PrevTransition(asUtc + absl::Seconds(1), &change)) {
      const int64_t start = UtcSeconds(change.to) - offset;
      if (utc < start) return OffsetAt(zone, start - 1);
    }
  } else if (zone.NextTransition(asUtc, &change)) {
    const int64_t end = UtcSeconds(change.from) - offset;
    if (utc >= end) return OffsetAt(zone, end);
  }
  return offset;
}

// Adds the offsets to the calendar fields of `now` and builds one instant from
// them in now's zone: months carry into years, then nanoseconds into seconds,
// seconds into minutes, minutes into hours and hours into days; the day is
// then counted from the first of the normalised month.
ZonedTime Shift(const ZonedTime& now, const Offsets& off) {
  const absl::TimeZone::CivilInfo info = now.zone.At(now.instant);
  Wide year = Wide{info.cs.year()} + off.years;
  Wide month = Wide{info.cs.month()} + off.months - 1;
  Wide day = Wide{info.cs.day()} + off.days;
  Wide hour = Wide{info.cs.hour()} + off.hours;
  Wide minute = Wide{info.cs.minute()} + off.minutes;
  Wide second = Wide{info.cs.second()} + off.seconds;
  Wide nanos = Wide{absl::ToInt64Nanoseconds(info.subsecond)} + Wide{off.milliseconds} * 1000000;

  Normalise(year, month, 12);
  Normalise(second, nanos, 1000000000);
  Normalise(minute, second, 60);
  Normalise(hour, minute, 60);
  Normalise(day, hour, 24);

  const Wide days = DaysFromCivil(year, month + 1) + (day - 1);
  const int64_t wall = ClampWall(days * 86400 + hour * 3600 + minute * 60 + second);
  const int64_t unix = wall - OffsetForWall(now.zone, wall);
  return {absl::FromUnixSeconds(unix) + absl::Nanoseconds(static_cast<int64_t>(nanos)), now.zone};
}

void AppendPadded(std::string& out, int64_t n, int width) {
  // Negative years keep their sign in front of the padded digits.
  std::string digits = absl::StrCat(n);
  if (n < 0) {
    out += '-';
    digits.erase(0, 1);
  }
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

// An offset of seconds east of UTC as sign, hours and minutes (seconds are
// dropped).
void AppendOffset(std::string& out, int offsetSeconds, bool colon) {
  int minutes = offsetSeconds / 60;
  if (minutes < 0) {
    out += '-';
    minutes = -minutes;
  } else {
    out += '+';
  }
  AppendPadded(out, minutes / 60, 2);
  if (colon) out += ':';
  AppendPadded(out, minutes % 60, 2);
}

struct Token {
  std::string_view token;
  std::string_view element;
};

constexpr std::array<Token, 9> kTokens = {{
    {"YYYY", "%Y"},
    {"MM", "%m"},
    {"DD", "%d"},
    {"hh", "%H"},
    {"mm", "%M"},
    {"ss", "%S"},
    {"Z", "%Z"},
    {"zz", "%:z"},
    {"z", "%z"},
}};

// A piece of a pattern under replacement: literal text, or an element that
// later tokens must not look into.
struct Piece {
  std::string text;
  bool element;
};

}  // namespace

const re2::RE2& queryLikeRegex = CompiledQueryLikeRegex();

std::string ParseTimestampPattern(std::string_view pattern) {
  std::vector<Piece> pieces = {{std::string(pattern), false}};
  for (const Token& t : kTokens) {
    std::vector<Piece> next;
    for (Piece& piece : pieces) {
      if (piece.element) {
        next.push_back(std::move(piece));
        continue;
      }
      std::string_view rest = piece.text;
      for (size_t at = rest.find(t.token); at != std::string_view::npos; at = rest.find(t.token)) {
        if (at > 0) next.push_back({std::string(rest.substr(0, at)), false});
        next.push_back({std::string(t.element), true});
        rest.remove_prefix(at + t.token.size());
      }
      if (!rest.empty()) next.push_back({std::string(rest), false});
    }
    pieces = std::move(next);
  }

  std::string layout;
  for (const Piece& piece : pieces) {
    if (piece.element) {
      layout += piece.text;
      continue;
    }
    for (char c : piece.text) {
      if (c == '%') layout += '%';
      layout += c;
    }
  }
  return layout;
}

std::string FormatLayout(std::string_view layout, const ZonedTime& time) {
  const absl::TimeZone::CivilInfo info = time.zone.At(time.instant);
  std::string out;
  for (size_t i = 0; i < layout.size(); ++i) {
    if (layout[i] != '%' || i + 1 == layout.size()) {
      out += layout[i];
      continue;
    }
    char spec = layout[++i];
    if (spec == ':' && i + 1 < layout.size() && layout[i + 1] == 'z') {
      ++i;
      AppendOffset(out, info.offset, true);
      continue;
    }
    switch (spec) {
      case 'Y':
        AppendPadded(out, info.cs.year(), 4);
        break;
      case 'm':
        AppendPadded(out, info.cs.month(), 2);
        break;
      case 'd':
        AppendPadded(out, info.cs.day(), 2);
        break;
      case 'H':
        AppendPadded(out, info.cs.hour(), 2);
        break;
      case 'M':
        AppendPadded(out, info.cs.minute(), 2);
        break;
      case 'S':
        AppendPadded(out, info.cs.second(), 2);
        break;
      case 'z':
        AppendOffset(out, info.offset, false);
        break;
      case 'Z':
        if (info.zone_abbr != nullptr && info.zone_abbr[0] != '\0') {
          out += info.zone_abbr;
        } else {
          AppendOffset(out, info.offset, false);
        }
        break;
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        out += spec;
    }
  }
  return out;
}

Value ParseIfTimestamp(const Value& value, std::string_view timestampPattern,
                       std::string_view datePattern, const ZonedTime& now) {
  if (!value.isText()) return value;
  const std::string_view text = value.asText();

  std::array<re2::StringPiece, kGroups + 1> groups;
  if (!queryLikeRegex.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(),
                            re2::RE2::ANCHOR_BOTH, groups.data(), kGroups + 1)) {
    return value;
  }
  auto group = [&](int n) { return std::string_view(groups[n].data(), groups[n].size()); };

  const int64_t sign = group(3) == "-" ? -1 : 1;
  Offsets off;
  off.years = sign * ParseOffset(group(5));
  off.months = sign * ParseOffset(group(7));
  off.days = sign * ParseOffset(group(9));
  off.hours = sign * ParseOffset(group(11));
  off.minutes = sign * ParseOffset(group(13));
  off.seconds = sign * ParseOffset(group(15));
  off.milliseconds = sign * ParseOffset(group(17));

  const std::string_view start = group(1);
  if (start == "TODAY") {
    const ZonedTime day = Shift(now, {.years = off.years, .months = off.months, .days = off.days});
    return Value::Text(FormatLayout(ParseTimestampPattern(datePattern), day));
  }
  if (start == "CURRENT_MONTH") {
    const ZonedTime t = Shift(now, {.months = off.months});
    return Value::Text(absl::StrCat(t.zone.At(t.instant).cs.month()));
  }
  if (start == "CURRENT_YEAR") {
    const ZonedTime t = Shift(now, {.years = off.years});
    return Value::Text(absl::StrCat(t.zone.At(t.instant).cs.year()));
  }

  const ZonedTime shifted = Shift(now, off);
  if (start == "NOW") {
    return Value::Text(FormatLayout(ParseTimestampPattern(timestampPattern), shifted));
  }
  const absl::CivilSecond cs = shifted.zone.At(shifted.instant).cs;
  const int minuteOfDay = cs.hour() * 60 + cs.minute();
  if (start == "CURRENT_HOUR") return Value::Text(absl::StrCat(cs.hour()));
  if (start == "CURRENT_HALF_HOUR") return Value::Text(absl::StrCat(minuteOfDay / 30 + 1));
  return Value::Text(absl::StrCat(minuteOfDay / 15 + 1));  // CURRENT_QUARTER_HOUR
}

}  // namespace tovalo::pipeline
