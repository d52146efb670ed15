// The arithmetic of progress reports: a job's totals, percentage and time left
// from its files, and its speed over a short window of byte-counter samples.
#pragma once

#include <cstdint>
#include <deque>

#include "base/timer.h"
#include "engine/job.h"

namespace solvane::engine {

// Sums the files of one tick, then derives the percentage and time left.
//
// Both are built so that they never go backwards when a size becomes known
// (sizes of public files arrive only as each file starts). A job whose
// sizes were all known when it was loaded (an API scan of stored files) is
// weighed by bytes: its sizes never arrive late. Any other job is weighed
// by files, every file the same, a file without a size counting 0 until it
// is finished. The time left covers the bytes known to be left and, for
// files still to do without a size, the average size of the others; it is
// marked as an estimate (ETAApprox) while such a file is left.
// The percentage is 100 only when no file is left to do, failed ones
// included.
class JobFigures {
 public:
  JobFigures() = default;
  // byBytes: the job's sizes were all known from the start.
  explicit JobFigures(bool byBytes) : byBytes_(byBytes) {}

  // One file record in any status; "excluded" and "na" are only counted.
  void Add(Status st, int64_t size, int64_t done);
  // Writes the counts, byte totals, percent, eta and etaApprox into t, using
  // t.Speed (bytes per second) for the time left. ETA 0: not known.
  void Fill(Tick& t) const;

 private:
  bool byBytes_ = false;
  Counts counts_;
  int64_t doneBytes_ = 0;
  int64_t totalBytes_ = 0;
  int64_t unknownSize_ = 0;
  double fractions_ = 0;     // done/size of the sized files not finished
  double leftBytes_ = 0;     // bytes still to come of the sized files to do
  int64_t leftUnknown_ = 0;  // files to do without a size
};

// Bytes per second over the last three seconds of samples of a byte counter.
class SpeedWindow {
 public:
  // Adds the counter as read at now and returns the speed: 0 until the
  // samples span more than 200 ms.
  double Add(Clock::time_point now, int64_t counter);
  void Clear() { samples_.clear(); }

 private:
  struct Sample {
    Clock::time_point t;
    int64_t bytes;
  };
  std::deque<Sample> samples_;
};

// Adds one file to per-status counts.
void countFile(Counts& c, Status s);

}  // namespace solvane::engine
