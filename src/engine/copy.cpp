/*
 * Cancels a transfer that has gone quiet, and hashes bytes written or read back from disk. Timer
 * callbacks reach StallWatch's shared state only weakly, so destroying the watch ends the chain of
 * timers. hashRange feeds an Md5, which Hex then finishes.
 */
#include "engine/copy.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "engine/errors.h"
#include "engine/manager.h"

namespace solvane::engine {

StallWatch::StallWatch(CancelFunc cancel) : state_(std::make_shared<Shared>()) {
  state_->cancel = std::move(cancel);
  state_->timeout = stallTimeout.load();
  Touch();
  arm(state_, Clock::now() + state_->timeout);
}

StallWatch::~StallWatch() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  state_->timer.Stop();
}

void StallWatch::arm(const std::shared_ptr<Shared>& s, Clock::time_point at) {
  // A strong pointer here would form a cycle, since the state owns the timer.
  std::weak_ptr<Shared> weak = s;
  Timer t = AtTime(at, [weak] { fire(weak); });
  std::lock_guard lock(s->mu);
  if (!s->stopped) s->timer = std::move(t);
}

// Touch leaves the timer alone, so a firing may come early: with a 30 s time-out and data at 20 s,
// the firing at 30 s re-arms for 50 s.
void StallWatch::fire(const std::weak_ptr<Shared>& weak) {
  auto s = weak.lock();
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    if (s->stopped) return;
  }
  const auto last = Clock::time_point(Clock::duration(s->last.load()));
  const auto due = last + s->timeout;
  if (Clock::now() >= due) {
    s->cancel(Error(errStalled));
    return;
  }
  arm(s, due);
}

std::string Md5::Hex() {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned len = 0;
  // Finalising ends the digest, so Reset must come before further Updates.
  if (!ok_ || EVP_DigestFinal_ex(ctx_, out.data(), &len) != 1) return {};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size_t{2} * len);
  for (unsigned i = 0; i < len; ++i) {
    hex += kDigits[out[i] >> 4];
    hex += kDigits[out[i] & 15];
  }
  return hex;
}

Result<bool> hashRange(const Context& ctx, int fd, int64_t from, int64_t to, Md5& md5, char* buf,
                       size_t bufSize) {
  int64_t at = from;
  while (at < to) {
    if (ctx.Done()) return Fail(*ctx.Err());
    const ssize_t r =
        ::pread(fd, buf, static_cast<size_t>(std::min<int64_t>(to - at, static_cast<int64_t>(bufSize))),
                static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    // End of file and read errors both leave at short of to, giving false.
    if (r <= 0) break;
    md5.Update(buf, static_cast<size_t>(r));
    at += r;
  }
  return at == to;
}

}  // namespace solvane::engine
