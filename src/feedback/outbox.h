// Relay messages waiting to be delivered, kept in "outbox.json" (at most 100,
// oldest first) and retried until the relay takes them.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>

#include "base/context.h"
#include "base/error.h"
#include "cloud/queue_file.h"
#include "feedback/feedback.h"

namespace solvane::feedback {

class Outbox {
 public:
  static constexpr size_t kMaxEvents = 100;

  Outbox(std::filesystem::path path, RelayConfig relay);
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Appends a message (dropping the oldest beyond 100) and rewrites the file.
  void Add(Event event);
  size_t Len() const;
  // Delivers the messages oldest first, stopping at the first failure (that
  // message stays first). A message the relay refuses for good
  // (kRelayRefused) is dropped instead, and told to the drop handler. A flush
  // that finds another running returns at once.
  Status Flush(const Context& ctx);
  // Called (on the flushing thread, no lock held) for each message dropped
  // because the relay refused it. Set once, before the first flush.
  void OnDropped(std::function<void(const Event&, const Error&)> fn) { onDropped_ = std::move(fn); }

 private:
  friend std::unique_ptr<Outbox> OpenOutbox(const std::filesystem::path& path, RelayConfig relay);
  struct Entry {
    uint64_t seq;
    Event event;
  };
  // Stages the file's new contents (mu_ held); true when the caller must
  // write them with file_.Drain() after releasing mu_.
  bool saveLocked();

  cloud::QueueFile file_;  // empty path: memory only
  const RelayConfig relay_;
  mutable std::mutex mu_;
  std::deque<Entry> events_;  // guarded by mu_
  uint64_t nextSeq_ = 0;      // guarded by mu_
  bool flushing_ = false;     // guarded by mu_
  std::function<void(const Event&, const Error&)> onDropped_;
};

// An outbox holding the file's messages; a missing or damaged file gives an
// empty one, without error.
std::unique_ptr<Outbox> OpenOutbox(const std::filesystem::path& path, RelayConfig relay = BuiltInRelay());

}  // namespace solvane::feedback
