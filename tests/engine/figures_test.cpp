// The figures users watch in every tick: percentage, time left and speed.
#include <gtest/gtest.h>

#include <algorithm>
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
      // Every file weighs the same, so that a size arriving late moves
      // nothing back; the time left is the bytes known to be left.
      {"every file weighs the same",
       {{Status::Active, 1000, 500}, {Status::Queued, 3000, 0}},
       100,
       500,
       4000,
       0,
       25,
       35,
       false},
      {"skipped counts as finished; failed counts its part and no time",
       {{Status::Skipped, 1000, 0}, {Status::Failed, 1000, 250}, {Status::Queued, 2000, 0}},
       100,
       1250,
       4000,
       0,
       125.0 / 3,
       20,
       false},
      {"done with a given size counts that size even if fewer bytes were seen",
       {{Status::Done, 400, 0}, {Status::Paused, 600, 300}},
       0,
       700,
       1000,
       0,
       75,
       0,
       false},
      // A file to do without a size: the time left reckons it at the
      // average size of the others, and says it is an estimate.
      {"one size missing is reckoned at the others' average",
       {{Status::Done, 1000, 1000}, {Status::Active, 1000, 500}, {Status::Active, -1, 700}},
       100,
       2200,
       2000,
       1,
       50,
       15,
       true},
      {"a file without a size counts 0 until it is finished",
       {{Status::Active, 1000, 0}, {Status::Queued, -1, 0}},
       100,
       0,
       1000,
       1,
       0,
       20,
       true},
      {"a failed file isn't left to do and isn't finished",
       {{Status::Failed, 1000, 10}, {Status::Queued, -1, 0}},
       100,
       10,
       1000,
       1,
       0.5,
       10,
       true},
      {"a failed file at its last byte keeps the job below 100",
       {{Status::Done, 100, 100}, {Status::Done, 100, 100}, {Status::Failed, 100, 100}},
       100,
       300,
       300,
       0,
       99.9,
       0,
       false},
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
      {"a retrying file with bytes to come is never 0 s away",
       {{Status::Retrying, 1000, 999}},
       1e6,
       999,
       1000,
       0,
       99.9,
       1,
       false},
      {"more bytes than the size stays below 100 while the file runs",
       {{Status::Active, 1000, 1500}},
       100,
       1500,
       1000,
       0,
       99.9,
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
      {"everything finished is 100",
       {{Status::Done, 100, 100}, {Status::Skipped, -1, 0}},
       100,
       100,
       100,
       1,
       100,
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

// A job whose sizes were all known from the start (an API scan) is weighed
// by bytes: one big file left keeps the percentage low however many small
// files are done.
TEST(JobFigures, KnownSizesWeighByBytes) {
  constexpr int64_t kMiB = 1 << 20;
  JobFigures fig(true);
  for (int i = 0; i < 9; ++i) fig.Add(Status::Done, kMiB, kMiB);
  fig.Add(Status::Active, 91 * kMiB, 0);
  Tick t;
  fig.Fill(t);
  EXPECT_NEAR(t.Percent, 9, 1e-9);
  // Weighed by files, the same job would read 90 %.
  JobFigures byFiles;
  for (int i = 0; i < 9; ++i) byFiles.Add(Status::Done, kMiB, kMiB);
  byFiles.Add(Status::Active, 91 * kMiB, 0);
  byFiles.Fill(t);
  EXPECT_NEAR(t.Percent, 90, 1e-9);
  // Still 100 only when nothing is left: a failed file keeps it below.
  JobFigures failed(true);
  failed.Add(Status::Done, kMiB, kMiB);
  failed.Add(Status::Failed, kMiB, kMiB);
  failed.Fill(t);
  EXPECT_LT(t.Percent, 100);
}

// A job as ticks show it: six small files done, then a 128 MiB one whose
// size arrives only once it starts, then its bytes. The percentage never
// goes down and the time left never claims less than the bytes known.
TEST(JobFigures, NeverGoesBackwardsWhenASizeArrivesLate) {
  constexpr int64_t kMiB = 1 << 20;
  constexpr int64_t kBig = 128 * kMiB;
  struct Step {
    const char* what;
    Status st;
    int64_t size, done;
  };
  const Step steps[] = {
      {"queued, no size", Status::Queued, -1, 0},
      {"started, no size yet", Status::Active, -1, 0},
      {"bytes before the size", Status::Active, -1, 4 * kMiB},
      {"the size arrives", Status::Active, kBig, 4 * kMiB},
      {"halfway", Status::Active, kBig, kBig / 2},
      {"last byte", Status::Active, kBig, kBig},
      {"done", Status::Done, kBig, kBig},
  };
  double last = 0;
  for (const auto& step : steps) {
    JobFigures fig;
    for (int i = 0; i < 6; ++i) fig.Add(Status::Done, 10 * kMiB, 10 * kMiB);
    fig.Add(Status::Queued, -1, 0);  // another file still without a size
    fig.Add(step.st, step.size, step.done);
    Tick t;
    t.Speed = static_cast<double>(kMiB);
    fig.Fill(t);
    EXPECT_GE(t.Percent, last) << step.what;
    EXPECT_LT(t.Percent, 100) << step.what << ": a file is still queued";
    last = t.Percent;
    const double known =
        step.size > 0 && step.st != Status::Done ? static_cast<double>(step.size - step.done) : 0;
    // Never less than the bytes known; the files without a size are
    // reckoned at the others' average on top.
    EXPECT_GE(t.ETA, known > 0 ? std::max(1.0, known / t.Speed) : 0) << step.what;
    // The queued file without a size makes any time left a lower bound.
    EXPECT_EQ(t.ETAApprox, t.ETA > 0) << step.what;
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
