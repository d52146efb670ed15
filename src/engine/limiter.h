// The speed limiter shared by every transfer of a job: a token bucket plus an
// unlimited mode, a burst derived from the limit, and the read size (Chunk)
// that keeps each read within one burst.
#pragma once

#include <cstdint>

#include "base/context.h"
#include "engine/token_bucket.h"

namespace solvane::engine {

inline constexpr int64_t kMaxBurst = 262144;
inline constexpr int64_t kMinBurst = 16384;

class Limiter {
 public:
  explicit Limiter(int64_t bps);

  // bps <= 0: unlimited. Otherwise the rate is bps with a burst of one eighth
  // of it, kept within [kMinBurst, kMaxBurst].
  void Set(int64_t bps);
  // The most bytes a transfer may read at once.
  [[nodiscard]] int64_t Chunk() const;
  // Permission to pass on n bytes, in pieces that fit the burst.
  solvane::Status Wait(const Context& ctx, int64_t n);

 private:
  TokenBucket rl_;
};

inline Limiter NewLimiter(int64_t bps) { return Limiter(bps); }

}  // namespace solvane::engine
