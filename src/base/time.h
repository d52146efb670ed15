// RFC 3339 timestamps: "2026-12-15T03:04:05+01:00", "2026-12-15T02:04:05.5Z".
// A zero offset is always written "Z", whatever the time zone.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace solvane {

using SysTime = std::chrono::system_clock::time_point;

// t at a fixed offset east of UTC, whole seconds (a fraction is cut off, not
// rounded). The offset is written as hours and minutes; its seconds, if any,
// are dropped from the text as they are in most formatters.
std::string FormatRFC3339(SysTime t, std::chrono::seconds offset);
// t in the local time zone (TZ and the C library's zone data) at that moment.
std::string FormatRFC3339Local(SysTime t);
// t in UTC, whole seconds, "Z".
std::string FormatRFC3339UTC(SysTime t);
// t in UTC with up to nine fractional digits, trailing zeros (and a bare ".")
// left out: "2026-12-15T02:04:05.123Z", "2026-12-15T02:04:05Z".
std::string FormatRFC3339NanoUTC(SysTime t);

// The local zone's offset east of UTC at t.
std::chrono::seconds LocalOffset(SysTime t);

// Reads "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". "t" and "z" may be
// lower case; fractions of any length are accepted (digits past the ninth are
// cut off). Fields out of range (month 13, February 30, second 60, offset hour
// 24) are errors, as are times outside what SysTime holds (about 1678 to 2262).
Result<SysTime> ParseRFC3339(std::string_view s);

}  // namespace solvane
