#include "base/time.h"

#include <gtest/gtest.h>

#include <string>

#include "support/sandbox.h"

namespace solvane {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// 2026-12-15T02:04:05Z plus an offset.
SysTime At(nanoseconds extra = 0ns) {
  const sys_days day = year(2026) / December / 15;
  return time_point_cast<SysTime::duration>(day + 2h + 4min + 5s + extra);
}

TEST(Time, NanoUTCTrimsTheFraction) {
  struct Case {
    nanoseconds extra;
    std::string want;
  };
  const Case cases[] = {
      {0ns, "2026-12-15T02:04:05Z"},           {123456789ns, "2026-12-15T02:04:05.123456789Z"},
      {500ms, "2026-12-15T02:04:05.5Z"},       {1us, "2026-12-15T02:04:05.000001Z"},
      {10ns, "2026-12-15T02:04:05.00000001Z"}, {-1ns, "2026-12-15T02:04:04.999999999Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339NanoUTC(At(c.extra)), c.want);
  }
  // Before the epoch the second is rounded down, the fraction counts up from it.
  EXPECT_EQ(FormatRFC3339NanoUTC(SysTime(-500ms)), "1969-12-31T23:59:59.5Z");
  EXPECT_EQ(FormatRFC3339UTC(SysTime(-500ms)), "1969-12-31T23:59:59Z");
}

TEST(Time, FixedOffsets) {
  struct Case {
    seconds offset;
    std::string want;
  };
  const Case cases[] = {
      {0s, "2026-12-15T02:04:05Z"},
      {1h, "2026-12-15T03:04:05+01:00"},
      {5h + 45min, "2026-12-15T07:49:05+05:45"},
      {-(3h + 30min), "2026-12-14T22:34:05-03:30"},  // previous day
      {-14h, "2026-12-14T12:04:05-14:00"},
      {-30s, "2026-12-15T02:03:35+00:00"},  // a sub-minute offset is not zero, so no "Z"
  };
  for (const auto& c : cases) {
    // The fraction is cut off, never rounded up.
    EXPECT_EQ(FormatRFC3339(At(999ms), c.offset), c.want);
  }
}

TEST(Time, LocalUsesTheZoneAtThatMoment) {
  testing::Sandbox sandbox;
  struct Case {
    std::string tz;
    SysTime t;
    std::string want;
  };
  const SysTime summer = time_point_cast<SysTime::duration>(sys_days(year(2026) / July / 1) + 12h);
  const Case cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", At(), "2026-12-15T03:04:05+01:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", summer, "2026-07-01T14:00:00+02:00"},
      {"GMT0BST,M3.5.0/1,M10.5.0", At(), "2026-12-15T02:04:05Z"},  // zero offset in a local zone
      {"GMT0BST,M3.5.0/1,M10.5.0", summer, "2026-07-01T13:00:00+01:00"},
      {"<-03>3", At(), "2026-12-14T23:04:05-03:00"},
      {"UTC0", At(250ms), "2026-12-15T02:04:05Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    sandbox.SetEnv("TZ", c.tz);
    EXPECT_EQ(FormatRFC3339Local(c.t), c.want);
  }
}

TEST(Time, ParseAcceptsOffsetsAndFractions) {
  struct Case {
    std::string in;
    SysTime want;
  };
  const Case cases[] = {
      {"2026-12-15T02:04:05Z", At()},
      {"2026-12-15T03:04:05+01:00", At()},
      {"2026-12-14T22:34:05-03:30", At()},
      {"2026-12-15T02:04:05-00:00", At()},
      {"2026-12-15t02:04:05z", At()},
      {"2026-12-15T02:04:05.5Z", At(500ms)},
      {"2026-12-15T02:04:05.123456789Z", At(123456789ns)},
      {"2026-12-15T02:04:05.1234567899Z", At(123456789ns)},  // past nanoseconds: cut off
      {"2026-12-15T03:04:05.000000001+01:00", At(1ns)},
      {"2024-02-29T00:00:00Z", time_point_cast<SysTime::duration>(sys_days(year(2024) / February / 29))},
      {"1970-01-01T00:00:00Z", SysTime()},
      {"1969-12-31T23:59:59.5Z", SysTime(-500ms)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Time, ParseRejectsMalformedAndOutOfRange) {
  struct Case {
    std::string in;
    std::string why;
  };
  const Case cases[] = {
      {"", "not an RFC 3339 time"},
      {"2026-12-15", "not an RFC 3339 time"},
      {"2026-12-15 02:04:05Z", "not an RFC 3339 time"},
      {"2026-12-15T02:04:05", "not an RFC 3339 time"},  // no zone
      {"2026-12-15T02:04:05.Z", "not an RFC 3339 time"},
      {"2026-12-15T02:04:05+0100", "not an RFC 3339 time"},
      {"2026-12-15T02:04:05+01", "not an RFC 3339 time"},
      {"2026-12-15T02:04:05Z ", "not an RFC 3339 time"},
      {"2026-12-15T2:04:05Z", "not an RFC 3339 time"},
      {"+2026-12-15T02:04:05Z", "not an RFC 3339 time"},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2026-02-29T00:00:00Z", "day out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2026-12-15T24:00:00Z", "hour out of range"},
      {"2026-12-15T23:60:00Z", "minute out of range"},
      {"2026-12-31T23:59:60Z", "second out of range"},
      {"2026-12-15T02:04:05+24:00", "time zone offset out of range"},
      {"2026-12-15T02:04:05+01:60", "time zone offset out of range"},
      {"3000-01-01T00:00:00Z", "year outside the supported range"},
      {"1600-01-01T00:00:00Z", "year outside the supported range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseRFC3339(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "parsing time \"" + c.in + "\": " + c.why);
  }
}

TEST(Time, FormattedTimesParseBack) {
  testing::Sandbox sandbox;
  sandbox.SetEnv("TZ", "<+0545>-5:45");
  for (nanoseconds extra : {0ns, 1ns, 123456789ns, -999999999ns, nanoseconds(86400LL * 1000000000 * 365)}) {
    const SysTime t = At(extra);
    EXPECT_EQ(ParseRFC3339(FormatRFC3339NanoUTC(t)).value(), t);
    EXPECT_EQ(ParseRFC3339(FormatRFC3339Local(t)).value(), floor<seconds>(t));
  }
}

}  // namespace
}  // namespace solvane
