#include "engine/figures.h"

#include <algorithm>

namespace solvane::engine {

using namespace std::chrono_literals;

namespace {
// The highest percentage while any file is left to do.
constexpr double kBelowWhole = 99.9;
}  // namespace

void countFile(Counts& c, Status s) {
  switch (s) {
    case Status::NA:
      ++c.NA;
      return;
    case Status::Excluded:
      ++c.Excluded;
      return;
    case Status::Done:
      ++c.Done;
      break;
    case Status::Skipped:
      ++c.Skipped;
      break;
    case Status::Failed:
      ++c.Failed;
      break;
    case Status::Active:
    case Status::Retrying:
      ++c.Active;
      break;
    default:
      ++c.Queued;
  }
  ++c.Total;
}

void JobFigures::Add(Status st, int64_t size, int64_t done) {
  countFile(counts_, st);
  if (st == Status::NA || st == Status::Excluded) return;
  const bool finished = st == Status::Done || st == Status::Skipped;
  if (size < 0) {
    ++unknownSize_;
    // A failed file is left as it is until the user retries it.
    if (!finished && st != Status::Failed) ++leftUnknown_;
  } else {
    totalBytes_ += size;
    if (size > 0 && !finished) {
      fractions_ +=
          std::min(1.0, static_cast<double>(std::max<int64_t>(done, 0)) / static_cast<double>(size));
      if (st != Status::Failed) leftBytes_ += static_cast<double>(std::max<int64_t>(size - done, 0));
    }
  }
  doneBytes_ += finished && size >= 0 ? size : done;
}

void JobFigures::Fill(Tick& t) const {
  const auto& c = counts_;
  t.Files = c;
  t.DoneBytes = doneBytes_;
  t.TotalBytes = totalBytes_;
  t.UnknownSize = unknownSize_;
  t.Percent = 0;
  t.ETA = 0;
  t.ETAApprox = false;
  if (c.Total > 0) {
    const int64_t finished = c.Done + c.Skipped;
    if (byBytes_ && unknownSize_ == 0 && totalBytes_ > 0) {
      t.Percent = static_cast<double>(doneBytes_) * 100 / static_cast<double>(totalBytes_);
    } else {
      t.Percent = (static_cast<double>(finished) + fractions_) * 100 / static_cast<double>(c.Total);
    }
    // Whole only when nothing is left: a file at its last byte, or a failed
    // one, keeps it below.
    t.Percent = std::min(t.Percent, finished < c.Total ? kBelowWhole : 100.0);
  }
  // Files still to do without a size are reckoned at the average size of
  // the sized ones: counting them as nothing read "1 s" with half a public
  // folder to go. The estimate is marked as such.
  double left = leftBytes_;
  const int64_t sized = c.Total - unknownSize_;
  if (leftUnknown_ > 0 && sized > 0 && totalBytes_ > 0) {
    left += static_cast<double>(totalBytes_) / static_cast<double>(sized) * static_cast<double>(leftUnknown_);
  }
  if (t.Speed > 1 && left > 0) {
    // Rounded up to a second: a file being fetched is never "0 s" away.
    t.ETA = std::max(1.0, left / t.Speed);
    t.ETAApprox = leftUnknown_ > 0;
  }
}

double SpeedWindow::Add(Clock::time_point now, int64_t counter) {
  samples_.push_back({now, counter});
  while (samples_.size() > 2 && now - samples_.front().t > 3s) samples_.pop_front();
  const auto span = now - samples_.front().t;
  if (span <= 200ms) return 0;
  return static_cast<double>(counter - samples_.front().bytes) / std::chrono::duration<double>(span).count();
}

}  // namespace solvane::engine
