// The direct text form of ticks must match the tree form byte for byte: the
// page and the command line parse either, and a Snapshot goes out as text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "base/json.h"
#include "engine/job.h"

namespace solvane::engine {
namespace {

std::string TreeText(const Event& e) { return WriteJSON(PayloadJSON(e)); }

// Texts that need escaping, or look as if they might.
const std::vector<std::string> kAwkwardTexts = {
    "",
    "plain name.bin",
    "say \"hi\".txt",
    "back\\slash\\",
    "tab\there, new\nline, cr\r, bs\b, ff\f",
    std::string("nul\0byte", 8),
    "\x01\x1f\x7f",
    "<script>&amp;</script>",
    "line\u2028para\u2029end",
    "\u2028",
    "near misses \xE2\x80\xA7 \xE2\x80\xAA \xE2\x81\xA8",
    "caf\u00e9 \u65e5\u672c\u8a9e \U0001F600",
    "\xE2\x80",                      // truncated separator at the end
    "bad \xFF byte",                 // invalid UTF-8 is replaced
    "\xC0\xAF overlong",             // overlong slash
    "\xED\xA0\x80 surrogate",        // encoded surrogate
    "\xE2\xE2\x80\xA8 after junk",   // separator right after an invalid byte
    "\xF0\x9F\x98 cut emoji <&>",    // truncated four-byte sequence
    "mixed \xFF and \u2028 and \"",  // every kind at once
};

TEST(PayloadText, AwkwardTextsMatchTheTreeForm) {
  for (const auto& s : kAwkwardTexts) {
    Tick t;
    t.St = State::Running;
    t.Dir = s;
    FileUpdate u;
    u.I = 3;
    u.St = Status::Failed;
    u.Err = s;
    u.Name = s;
    u.Path = "folder/" + s;
    t.Updates.push_back(u);
    const Event e{kEventTick, t};
    EXPECT_EQ(PayloadText(e), TreeText(e)) << "text: " << ::testing::PrintToString(s);
  }
}

TEST(PayloadText, NumbersMatchTheTreeForm) {
  const std::vector<double> doubles = {0.0,
                                       -0.0,
                                       1.0,
                                       0.5,
                                       0.1 + 0.2,
                                       1.0 / 3.0,
                                       100.0,
                                       99.99999999999999,
                                       1e-7,
                                       1.5e-5,
                                       123456789.125,
                                       9007199254740993.0,
                                       1e15,
                                       1e16,
                                       1e21,
                                       1.7976931348623157e308,
                                       4.9e-324,
                                       std::numeric_limits<double>::infinity(),
                                       -std::numeric_limits<double>::infinity(),
                                       std::nan("")};
  for (const double d : doubles) {
    Tick t;
    t.Speed = d;
    t.Percent = d;
    t.ETA = d;
    t.Elapsed = d;
    FileUpdate u;
    u.Speed = d;
    t.Updates.push_back(u);
    const Event e{kEventTick, t};
    EXPECT_EQ(PayloadText(e), TreeText(e)) << "double: " << d;
  }
  const std::vector<int64_t> ints = {0,
                                     -1,
                                     1,
                                     2147483647,
                                     -2147483648LL,
                                     std::numeric_limits<int64_t>::max(),
                                     std::numeric_limits<int64_t>::min()};
  for (const int64_t v : ints) {
    Tick t;
    t.Limit = v;
    t.DoneBytes = v;
    t.TotalBytes = v;
    t.UnknownSize = v;
    t.Files = {v, v, v, v, v, v, v, v};
    FileUpdate u;
    u.Done = v;
    u.Size = v;
    t.Updates.push_back(u);
    const Event e{kEventTick, t};
    EXPECT_EQ(PayloadText(e), TreeText(e)) << "integer: " << v;
  }
}

TEST(PayloadText, ShapesMatchTheTreeForm) {
  // No rows is null; optional keys come and go; every state and status;
  // the finished event carries the counts alone.
  Tick empty;
  EXPECT_EQ(PayloadText({kEventTick, empty}), TreeText({kEventTick, empty}));
  EXPECT_NE(PayloadText({kEventTick, empty}).find("\"updates\":null"), std::string::npos);

  Tick t;
  t.ETAApprox = true;
  t.Parallel = 4;
  const Status statuses[] = {Status::Queued,  Status::Active, Status::Retrying, Status::Paused, Status::Done,
                             Status::Skipped, Status::Failed, Status::Excluded, Status::NA};
  for (int i = 0; i < 9; ++i) {
    FileUpdate u;
    u.I = i;
    u.St = statuses[i];
    if (i % 2 == 0) u.Err = "Retrying (1 of 3): connection stalled";
    if (i % 3 == 0) u.Name = "named by server.zip";
    if (i == 3)
      u.Path = std::nullopt;  // a name without a path prints an empty path
    else if (u.Name)
      u.Path = "a/b/named by server.zip";
    t.Updates.push_back(u);
  }
  for (const State s :
       {State::Idle, State::Ready, State::Running, State::Paused, State::Stopped, State::Done}) {
    t.St = s;
    EXPECT_EQ(PayloadText({kEventTick, t}), TreeText({kEventTick, t})) << String(s);
  }
  const Counts c{10, 2, 1, 1, 3, 3, 4, 5};
  EXPECT_EQ(PayloadText({kEventFinished, c}), TreeText({kEventFinished, c}));
}

}  // namespace
}  // namespace solvane::engine
