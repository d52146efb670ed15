/*
 * Converts time points to RFC 3339 text and back. Formatting splits a time into floored seconds
 * and a nanosecond remainder, shifts the seconds by the zone offset, prints them as a civil date
 * and time, then appends the offset. Parsing reads digits at fixed positions, follows the optional
 * fraction and the zone with a moving index, and checks the date and clock ranges once the shape
 * is right. The result is computed in 64-bit nanoseconds, and overflow there is reported as an
 * error.
 */
#include "base/time.h"

#include <time.h>

#include <cstdint>
#include <cstdio>
#include <optional>

namespace solvane {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Whole seconds since the epoch (rounded down) and the nanoseconds past them.
struct SplitTime {
  std::int64_t secs;
  std::int64_t nanos;  // 0..999,999,999
};

// Floors instead of truncating, so nanos is not negative before 1970 either: half a second before
// the epoch gives secs -1 and nanos 500,000,000.
SplitTime Split(SysTime t) {
  const auto ns = std::chrono::duration_cast<nanoseconds>(t.time_since_epoch());
  const auto s = std::chrono::floor<seconds>(ns);
  return {s.count(), (ns - s).count()};
}

// "YYYY-MM-DDTHH:MM:SS" for a count of seconds since the epoch, read as civil time.
std::string FormatCivil(std::int64_t secs) {
  // Flooring to the day keeps tod in 0..86399 for negative counts too: -1 gives the day 1969-12-31
  // and tod 86399, printed as 23:59:59.
  const auto d = std::chrono::floor<days>(seconds(secs));
  const std::chrono::year_month_day ymd{std::chrono::sys_days(d)};
  const std::int64_t tod = secs - std::chrono::duration_cast<seconds>(d).count();
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(tod / 3600), static_cast<int>(tod / 60 % 60), static_cast<int>(tod % 60));
  return buf;
}

void AppendOffset(std::string& out, std::int64_t offsetSecs) {
  if (offsetSecs == 0) {
    out.push_back('Z');
    return;
  }
  // Hours and minutes only; leftover seconds are truncated toward zero.
  std::int64_t minutes = offsetSecs / 60;
  // The sign comes from the truncated minutes: -12600 seconds gives -210 minutes and "-03:30",
  // while -30 seconds gives 0 minutes and "+00:00".
  out.push_back(minutes < 0 ? '-' : '+');
  if (minutes < 0) minutes = -minutes;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02d:%02d", static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
  out.append(buf);
}

}  // namespace

// The offset is added before formatting, so the fields show the clock at that offset, and the same
// offset is then written out, so the text still names the moment t.
std::string FormatRFC3339(SysTime t, std::chrono::seconds offset) {
  const SplitTime st = Split(t);
  std::string out = FormatCivil(st.secs + offset.count());
  AppendOffset(out, offset.count());
  return out;
}

// Takes t because a zone's offset can change with the date, as with daylight saving. If the
// conversion fails the offset is 0, and FormatRFC3339Local then writes UTC with "Z".
std::chrono::seconds LocalOffset(SysTime t) {
  const time_t tt = static_cast<time_t>(Split(t).secs);
  tzset();  // pick up a changed TZ; cheap when nothing changed
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return seconds(0);
  return seconds(tm.tm_gmtoff);
}

std::string FormatRFC3339Local(SysTime t) { return FormatRFC3339(t, LocalOffset(t)); }

std::string FormatRFC3339UTC(SysTime t) { return FormatRFC3339(t, seconds(0)); }

std::string FormatRFC3339NanoUTC(SysTime t) {
  const SplitTime st = Split(t);
  std::string out = FormatCivil(st.secs);
  if (st.nanos != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09d", static_cast<int>(st.nanos));
    // nanos is not zero here, so the loop below stops at a digit before it can reach the ".":
    // 5,000,000 gives ".005000000", cut to ".005".
    std::string_view f(frac);
    while (f.back() == '0') f.remove_suffix(1);
    out.append(f);
  }
  out.push_back('Z');
  return out;
}

namespace {

// Reads exactly n ASCII digits at s[pos].
std::optional<int> Digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

Error TimeError(std::string_view s, std::string_view why) {
  std::string msg = "parsing time \"";
  msg.append(s).append("\": ").append(why);
  return Error(std::move(msg));
}

}  // namespace

Result<SysTime> ParseRFC3339(std::string_view s) {
  constexpr std::string_view kBadFormat = "not an RFC 3339 time";
  auto year = Digits(s, 0, 4);
  auto month = Digits(s, 5, 2);
  auto day = Digits(s, 8, 2);
  auto hour = Digits(s, 11, 2);
  auto minute = Digits(s, 14, 2);
  auto second = Digits(s, 17, 2);
  // The digit checks must come first: the seconds field ends at index 18, so once it has been
  // read, s[4] to s[16] exist.
  if (!year || !month || !day || !hour || !minute || !second || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return Fail(TimeError(s, kBadFormat));
  }
  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    // The first fraction digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine
    // digits scale is 0 and further digits add nothing.
    std::int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return Fail(TimeError(s, kBadFormat));
  }
  std::int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const bool west = s[pos] == '-';
    auto oh = Digits(s, pos + 1, 2);
    auto om = Digits(s, pos + 4, 2);
    if (!oh || !om || s[pos + 3] != ':') return Fail(TimeError(s, kBadFormat));
    if (*oh > 23 || *om > 59) return Fail(TimeError(s, "time zone offset out of range"));
    // East is positive and is subtracted below to reach UTC: 03:04:05+01:00 gives an offset of
    // 3600 and the time 02:04:05.
    offset = (std::int64_t{*oh} * 3600 + std::int64_t{*om} * 60) * (west ? -1 : 1);
    pos += 6;
  } else {
    return Fail(TimeError(s, kBadFormat));
  }
  if (pos != s.size()) return Fail(TimeError(s, kBadFormat));

  const std::chrono::year_month_day ymd{std::chrono::year(*year),
                                        std::chrono::month(static_cast<unsigned>(*month)),
                                        std::chrono::day(static_cast<unsigned>(*day))};
  if (!ymd.month().ok()) return Fail(TimeError(s, "month out of range"));
  // With the month known to be good, this can only be the day, checked against the month's length
  // and leap years.
  if (!ymd.ok()) return Fail(TimeError(s, "day out of range"));
  if (*hour > 23) return Fail(TimeError(s, "hour out of range"));
  if (*minute > 59) return Fail(TimeError(s, "minute out of range"));
  if (*second > 59) return Fail(TimeError(s, "second out of range"));

  const std::int64_t daySecs = std::chrono::sys_days(ymd).time_since_epoch().count() * std::int64_t{86400};
  const std::int64_t secs =
      daySecs + std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + *second - offset;
  std::int64_t ns = 0;
  // 64-bit nanoseconds reach about 292 years either side of 1970, so a four-digit year such as
  // 2300 overflows here.
  if (__builtin_mul_overflow(secs, std::int64_t{1000000000}, &ns) || __builtin_add_overflow(ns, nanos, &ns)) {
    return Fail(TimeError(s, "year outside the supported range"));
  }
  const std::chrono::sys_time<nanoseconds> tp{nanoseconds(ns)};
  return std::chrono::time_point_cast<SysTime::duration>(tp);
}

}  // namespace solvane
