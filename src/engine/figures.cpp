#include "engine/figures.h"

#include <algorithm>

namespace solvane::engine {

using namespace std::chrono_literals;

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
  } else {
    totalBytes_ += size;
    if (size > 0 && !finished && st != Status::Failed) {
      fractions_ += static_cast<double>(done) / static_cast<double>(size);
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
    if (unknownSize_ == 0 && totalBytes_ > 0) {
      t.Percent = static_cast<double>(doneBytes_) * 100 / static_cast<double>(totalBytes_);
    } else {
      t.Percent = (static_cast<double>(c.Done + c.Skipped + c.Failed) + fractions_) * 100 /
                  static_cast<double>(c.Total);
    }
    t.Percent = std::min(t.Percent, 100.0);
  }
  if (t.Speed > 1) {
    double remaining = static_cast<double>(totalBytes_ - doneBytes_);
    const int64_t sized = c.Total - unknownSize_;
    // Files without a size are guessed at the average size of the others.
    if (unknownSize_ > 0 && sized > 0 && totalBytes_ > 0) {
      t.ETAApprox = true;
      remaining +=
          static_cast<double>(totalBytes_) / static_cast<double>(sized) * static_cast<double>(unknownSize_);
    }
    if (unknownSize_ == 0 || t.ETAApprox) t.ETA = std::max(remaining, 0.0) / t.Speed;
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
