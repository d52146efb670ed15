#include "feedback/outbox.h"

#include "base/files.h"

namespace solvane::feedback {
namespace {

constexpr int64_t kMaxOutboxFile = int64_t{64} * 1024 * 1024;

}  // namespace

Outbox::Outbox(std::filesystem::path path, RelayConfig relay)
    : file_(std::move(path)), relay_(std::move(relay)) {}

std::unique_ptr<Outbox> OpenOutbox(const std::filesystem::path& path, RelayConfig relay) {
  auto box = std::make_unique<Outbox>(path, std::move(relay));
  if (!path.empty()) {
    if (auto text = ReadFile(path, kMaxOutboxFile)) {
      if (auto events = DecodeEvents(*text)) {
        std::lock_guard lock(box->mu_);
        for (auto& e : *events) box->events_.push_back(Outbox::Entry{box->nextSeq_++, std::move(e)});
        while (box->events_.size() > Outbox::kMaxEvents) box->events_.pop_front();
      }
    }
  }
  return box;
}

void Outbox::Add(Event event) {
  bool write = false;
  {
    std::lock_guard lock(mu_);
    events_.push_back(Entry{nextSeq_++, std::move(event)});
    while (events_.size() > kMaxEvents) events_.pop_front();
    write = saveLocked();
  }
  if (write) file_.Drain();
}

size_t Outbox::Len() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

bool Outbox::saveLocked() {
  if (file_.path().empty()) return false;
  std::vector<Event> list;
  list.reserve(events_.size());
  for (const auto& entry : events_) list.push_back(entry.event);
  auto text = EncodeEvents(list);
  if (!text) return false;
  return file_.Stage(std::move(*text));
}

Status Outbox::Flush(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (flushing_) return Ok();
    flushing_ = true;
  }
  for (;;) {
    Entry next;
    {
      std::lock_guard lock(mu_);
      if (events_.empty()) break;
      next = events_.front();
    }
    Status sent = Send(ctx, next.event, relay_);
    if (!sent && !sent.error().Is(kRelayRefused)) {
      std::lock_guard lock(mu_);
      flushing_ = false;
      return sent;
    }
    // Delivered, or refused for good: either way it leaves the queue, so one
    // message the relay won't take never holds up the ones behind it.
    if (!sent && onDropped_) onDropped_(next.event, sent.error());
    bool write = false;
    {
      // Messages added meanwhile may have pushed this one out already: remove
      // it by identity, never whatever happens to be first now.
      std::lock_guard lock(mu_);
      if (!events_.empty() && events_.front().seq == next.seq) {
        events_.pop_front();
        write = saveLocked();
      }
    }
    if (write) file_.Drain();
  }
  std::lock_guard lock(mu_);
  flushing_ = false;
  return Ok();
}

}  // namespace solvane::feedback
