#include "engine/limiter.h"

#include <algorithm>

namespace solvane::engine {

Limiter::Limiter(int64_t bps) : rl_(TokenBucket::kInf, kMaxBurst) { Set(bps); }

void Limiter::Set(int64_t bps) {
  if (bps <= 0) {
    rl_.SetRate(TokenBucket::kInf);
    rl_.SetBurst(kMaxBurst);
    return;
  }
  // Burst first, so a wait that starts in between never sees the new rate with
  // a burst it can't fit.
  rl_.SetBurst(std::clamp(bps / 8, kMinBurst, kMaxBurst));
  rl_.SetRate(static_cast<double>(bps));
}

int64_t Limiter::Chunk() const {
  if (rl_.Rate() >= TokenBucket::kInf) return kMaxBurst;
  return rl_.Burst();
}

solvane::Status Limiter::Wait(const Context& ctx, int64_t n) {
  while (n > 0) {
    if (rl_.Rate() >= TokenBucket::kInf) return Ok();
    const int64_t b = std::min(rl_.Burst(), n);
    SOLVANE_TRY(rl_.WaitN(ctx, b));
    n -= b;
  }
  return Ok();
}

}  // namespace solvane::engine
