// The figures users watch in every tick: percentage, time left and speed.
#include <gtest/gtest.h>

#include <vector>

#include "engine/figures.h"

namespace solvane::engine {
namespace {

using namespace std::chrono_literals;

struct F {
  Status st;
  int64_t size;
  int64_t done;
};

TEST(JobFigures, PercentAndTimeLeft) {
  struct Case {
    const char* what;
    std::vector<F> files;
    double speed;
    int64_t doneBytes, totalBytes, unknown;
    double percent, eta;
    bool approx;
  };
  const Case cases[] = {
      {"no files", {}, 1000, 0, 0, 0, 0, 0, false},
      {"only excluded and unavailable files count for nothing",
       {{Status::Excluded, 100, 0}, {Status::NA, -1, 0}},
       1000,
       0,
       0,
       0,
       0,
       0,
       false},
      // Every size given: by bytes, so the big file weighs more.
      {"by bytes",
       {{Status::Active, 1000, 500}, {Status::Queued, 3000, 0}},
       100,
       500,
       4000,
       0,
       12.5,
       35,
       false},
      {"skipped counts its whole size, failed the bytes it had",
       {{Status::Skipped, 1000, 0}, {Status::Failed, 1000, 250}, {Status::Queued, 2000, 0}},
       100,
       1250,
       4000,
       0,
       31.25,
       27.5,
       false},
      {"done with a given size counts that size even if fewer bytes were seen",
       {{Status::Done, 400, 0}, {Status::Paused, 600, 300}},
       0,
       700,
       1000,
       0,
       70,
       0,
       false},
      // One size missing: by files, done/size for the sized ones in progress;
      // the time left guesses the missing file at the average size.
      {"one size missing switches to files and an estimate",
       {{Status::Done, 1000, 1000}, {Status::Active, 1000, 500}, {Status::Active, -1, 700}},
       100,
       2200,
       2000,
       1,
       50,
       8,
       true},
      {"a failed file counts as handled in the per-file formula",
       {{Status::Failed, 1000, 10}, {Status::Queued, -1, 0}},
       100,
       10,
       1000,
       1,
       50,
       19.9,
       true},
      {"no size at all: no time left",
       {{Status::Active, -1, 500}, {Status::Queued, -1, 0}},
       100,
       500,
       0,
       2,
       0,
       0,
       false},
      {"a speed of 1 byte per second or less gives no time left",
       {{Status::Active, 1000, 500}},
       1,
       500,
       1000,
       0,
       50,
       0,
       false},
      {"more bytes than the size caps at 100 and never goes negative",
       {{Status::Active, 1000, 1500}},
       100,
       1500,
       1000,
       0,
       100,
       0,
       false},
      {"zero-size files: by files",
       {{Status::Done, 0, 0}, {Status::Queued, 0, 0}},
       100,
       0,
       0,
       0,
       50,
       0,
       false},
  };
  for (const auto& c : cases) {
    JobFigures fig;
    for (const auto& f : c.files) fig.Add(f.st, f.size, f.done);
    Tick t;
    t.Speed = c.speed;
    fig.Fill(t);
    EXPECT_EQ(t.DoneBytes, c.doneBytes) << c.what;
    EXPECT_EQ(t.TotalBytes, c.totalBytes) << c.what;
    EXPECT_EQ(t.UnknownSize, c.unknown) << c.what;
    EXPECT_NEAR(t.Percent, c.percent, 1e-9) << c.what;
    EXPECT_NEAR(t.ETA, c.eta, 1e-9) << c.what;
    EXPECT_EQ(t.ETAApprox, c.approx) << c.what;
  }
}

TEST(JobFigures, CountsByStatus) {
  JobFigures fig;
  for (Status s : {Status::Queued, Status::Paused, Status::Active, Status::Retrying, Status::Done,
                   Status::Skipped, Status::Failed, Status::Excluded, Status::NA}) {
    fig.Add(s, 10, 0);
  }
  Tick t;
  fig.Fill(t);
  const Counts want{
      .Total = 7, .Done = 1, .Skipped = 1, .Failed = 1, .Active = 2, .Queued = 2, .Excluded = 1, .NA = 1};
  EXPECT_EQ(t.Files, want);
  EXPECT_EQ(t.TotalBytes, 70) << "excluded and unavailable files are not in the total";
}

TEST(SpeedWindow, OverTheLastThreeSeconds) {
  const Clock::time_point t0{};
  struct Sample {
    Clock::duration at;
    int64_t counter;
    double speed;
  };
  struct Case {
    const char* what;
    std::vector<Sample> samples;
  };
  const Case cases[] = {
      {"the first sample has no span", {{0s, 1000, 0}}},
      {"200 ms or less is too short to tell", {{0s, 0, 0}, {200ms, 5000, 0}}},
      {"over the span from the oldest sample", {{0s, 0, 0}, {500ms, 500, 1000}, {1s, 3000, 3000}}},
      {"samples older than 3 s drop out",
       {{0s, 0, 0}, {1s, 1000, 1000}, {2s, 2000, 1000}, {3s, 3000, 1000}, {4s, 7000, 2000}}},
      // After a long gap the two newest samples still give a figure.
      {"two samples are always kept", {{0s, 0, 0}, {10s, 10000, 1000}, {20s, 15000, 500}}},
      {"a counter at rest reads 0", {{0s, 5000, 0}, {1s, 5000, 0}}},
  };
  for (const auto& c : cases) {
    SpeedWindow w;
    for (size_t i = 0; i < c.samples.size(); ++i) {
      const auto& s = c.samples[i];
      EXPECT_DOUBLE_EQ(w.Add(t0 + s.at, s.counter), s.speed) << c.what << ", sample " << i;
    }
  }
  SpeedWindow w;
  (void)w.Add(t0, 0);
  w.Clear();
  EXPECT_EQ(w.Add(t0 + 1s, 1000), 0) << "a cleared window starts over";
}

}  // namespace
}  // namespace solvane::engine
