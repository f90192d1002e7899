#pragma once

#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/value.h"

namespace re2 {
class RE2;
}

namespace tovalo::pipeline {

// An instant together with the zone in which its calendar fields are read.
struct ZonedTime {
  absl::Time instant;
  absl::TimeZone zone;
};

// The grammar of relative time expressions, compiled once at start-up:
//
//   ^(NOW|TODAY|CURRENT_HOUR|CURRENT_HALF_HOUR|CURRENT_QUARTER_HOUR|
//     CURRENT_MONTH|CURRENT_YEAR)([ ]+(\+|-)[ ]+)?((\d+)Y)?((\d+)M)?((\d+)D)?
//   ((\d+)h)?((\d+)m)?((\d+)s)?((\d+)ms)?$
//
// It must match the whole value. Group 1 is the starting point, group 3 the
// sign, groups 5, 7, 9, 11, 13, 15 and 17 the digits of the year, month, day,
// hour, minute, second and millisecond offsets.
extern const re2::RE2& queryLikeRegex;

// ParseIfTimestamp
//
// Replaces a relative time expression ("NOW - 1D", "TODAY", "CURRENT_HOUR",
// ...) by the text it stands for at `now`, read in `now.zone`:
//
//   NOW                   the shifted time, formatted with `timestampPattern`
//   TODAY                 now moved by years, months and days only, formatted
//                         with `datePattern`
//   CURRENT_HOUR          hour of the shifted time, "0" to "23"
//   CURRENT_HALF_HOUR     (hour*60 + minute)/30 + 1 of the shifted time
//   CURRENT_QUARTER_HOUR  (hour*60 + minute)/15 + 1 of the shifted time
//   CURRENT_MONTH         month of now moved by the month offset alone
//   CURRENT_YEAR          year of now moved by the year offset alone
//
// One sign governs every unit of an expression. Offsets act on the wall
// clock: the fields of `now` plus the offsets are normalised into one date
// and time in the same zone ("NOW - 1D" and "NOW - 24h" both give the same
// clock time on the day before, also across a daylight-saving change). A unit
// whose digits do not fit a signed 64-bit integer counts as 0. Results beyond
// about 1.4e11 years from 1970 are held at that bound.
//
// Anything that is not a text, and any text the grammar does not match, comes
// back unchanged. Never fails.
[[nodiscard]] Value ParseIfTimestamp(const Value& value, std::string_view timestampPattern,
                                     std::string_view datePattern, const ZonedTime& now);

// ParseTimestampPattern
//
// Turns a pattern of "YYYY", "MM", "DD", "hh", "mm", "ss", "Z", "zz" and "z"
// into a layout for formatting. The tokens are replaced in exactly that order,
// each scanning left to right over the text not yet replaced, so "zzz" is the
// offset with colon followed by the offset without colon.
//
// The layout marks each element with '%' ("%Y", "%m", "%d", "%H", "%M", "%S",
// "%Z", "%:z", "%z"); every other character is literal, with a literal '%'
// written as "%%".
[[nodiscard]] std::string ParseTimestampPattern(std::string_view pattern);

// FormatLayout
//
// Writes `time` read in its zone with a layout from ParseTimestampPattern:
// the year zero-padded to four digits, month, day, hour (24-hour clock),
// minute and second as two digits, "%Z" the zone's abbreviation at that
// instant (its offset as "+hhmm" where the zone data has none), "%:z" the
// offset as "+hh:mm" and "%z" as "+hhmm".
[[nodiscard]] std::string FormatLayout(std::string_view layout, const ZonedTime& time);

}  // namespace tovalo::pipeline
