// Pieces every transfer of the engine copies with: the stall watch, the MD5
// of what was written, and reading a part back into it.
#pragma once

#include <openssl/evp.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace solvane::engine {

inline constexpr size_t kCopyBuffer = 262144;

// Cancels an attempt with errStalled once no data arrived for the stall
// time-out. Activity only touches an atomic; the timer re-arms itself.
class StallWatch {
 public:
  explicit StallWatch(CancelFunc cancel);
  StallWatch(const StallWatch&) = delete;
  StallWatch& operator=(const StallWatch&) = delete;
  ~StallWatch();

  void Touch() { state_->last = Clock::now().time_since_epoch().count(); }

 private:
  struct Shared {
    std::mutex mu;
    bool stopped = false;
    Timer timer;
    CancelFunc cancel;
    std::chrono::milliseconds timeout{};
    std::atomic<Clock::rep> last{0};
  };

  static void arm(const std::shared_ptr<Shared>& s, Clock::time_point at);
  static void fire(const std::weak_ptr<Shared>& weak);

  std::shared_ptr<Shared> state_;
};

// MD5 of the bytes written so far, fed chunk by chunk as they are written.
class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { Reset(); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  ~Md5() { EVP_MD_CTX_free(ctx_); }

  void Reset() { ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) == 1; }
  void Update(const char* p, size_t n) { ok_ = ok_ && EVP_DigestUpdate(ctx_, p, n) == 1; }
  // Lower-case hex; empty when the digest could not be computed.
  std::string Hex();

 private:
  EVP_MD_CTX* ctx_;
  bool ok_ = false;
};

// Feeds bytes [from, to) of the open file into md5. False when they can't
// all be read; the cancel of ctx ends it early with its error.
Result<bool> hashRange(const Context& ctx, int fd, int64_t from, int64_t to, Md5& md5, char* buf,
                       size_t bufSize);

}  // namespace solvane::engine
