/*
 * Hands display events from calling threads to one worker thread, which feeds them to the view and
 * writes the text it returns. Callers queue items under mu_, which also guards the closed, paused
 * and suspend-counter state; the view is called and output written outside the lock. Suspend waits
 * until its item has been written, after which the worker holds back the queue until Resume. Close
 * refuses new items, lets the worker drain the queue and write the view's ending, then joins it.
 */
#include "cli/console.h"

#include "cli/terminal.h"

namespace solvane::cli {

Console::Console(std::unique_ptr<View> view, WriteFunc write)
    : view_(std::move(view)), write_(write ? std::move(write) : WriteFunc(WriteStdout)) {
  // Started in the body, once view_ and write_ are set, since loop uses both.
  thread_ = std::jthread([this](const std::stop_token& stop) { loop(stop); });
}

Console::~Console() { Close(); }

void Console::Scanning(const gdrive::ScanProgress& p) { push(p); }
void Console::Message(std::string line) { push(std::move(line)); }
void Console::Loaded(std::vector<std::string> paths) { push(Paths{std::move(paths)}); }
void Console::Tick(engine::Tick t) { push(std::move(t)); }
void Console::Finished(engine::Counts files) { push(files); }
// Wrapped because the payload is also engine::Counts; unwrapped, feed would take it for Finished.
void Console::Interrupted(engine::Counts files) { push(InterruptedItem{files}); }
void Console::Resized(TerminalSize size) { push(Resize{size}); }

bool Console::Suspend(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  if (closed_ || paused_) return true;  // nothing live to leave
  // Each suspend gets its own number, so a waiter can tell its own item's completion from an
  // earlier one's.
  const uint64_t n = ++suspends_;
  queue_.emplace_back(SuspendItem{n});
  cv_.notify_one();
  // False means the time ran out; the item stays queued and may still be written later. Closing
  // also ends the wait, with true.
  return suspendedCv_.wait_for(lock, bound, [&] { return written_ >= n || closed_; });
}

void Console::Resume() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Cancels the pause of every suspend issued so far, including one the worker is still writing:
    // with suspends_ at 2, writing item 2 later finds 2 < 2 false and doesn't pause.
    resumedUpTo_ = suspends_;
    if (paused_) {
      // Ahead of what was handed over while stopped, which then draws on
      // the fresh block.
      paused_ = false;
      queue_.emplace_front(ResumeItem{});
    } else {
      // A suspend not yet written (it ran out of time) is undone in turn.
      queue_.emplace_back(ResumeItem{});
    }
  }
  cv_.notify_one();
}

void Console::push(Item item) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Scan progress only matters at its latest.
    if (std::holds_alternative<gdrive::ScanProgress>(item) && !queue_.empty() &&
        std::holds_alternative<gdrive::ScanProgress>(queue_.back())) {
      // Only the newest queued item is replaced, so progress doesn't move past a message:
      // progress, message, progress stays three items.
      queue_.back() = std::move(item);
    } else {
      queue_.push_back(std::move(item));
    }
  }
  cv_.notify_one();
}

std::string Console::feed(Item& item) {
  const auto now = Clock::now();
  return std::visit(
      [&](auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, gdrive::ScanProgress>) {
          return view_->Scanning(v, now);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return view_->Message(v);
        } else if constexpr (std::is_same_v<T, Paths>) {
          // Moves the paths out of the item, so an item can be fed just once.
          view_->Loaded(std::move(v.paths));
          return {};
        } else if constexpr (std::is_same_v<T, engine::Tick>) {
          return view_->Progress(v, now);
        } else if constexpr (std::is_same_v<T, engine::Counts>) {
          return view_->Finished(v);
        } else if constexpr (std::is_same_v<T, Resize>) {
          return view_->Resize(v.size);
        } else if constexpr (std::is_same_v<T, InterruptedItem>) {
          return view_->Interrupted(v.files);
        } else if constexpr (std::is_same_v<T, SuspendItem>) {
          return view_->Suspend();
        } else {
          return view_->Resume();
        }
      },
      item);
}

void Console::loop(const std::stop_token& stop) {
  while (true) {
    std::deque<Item> batch;
    {
      std::unique_lock lock(mu_);
      // A stop request also ends this wait, even when the queue is empty or paused.
      cv_.wait(lock, stop, [this] { return !queue_.empty() && !paused_; });
      if (stop.stop_requested()) paused_ = false;  // closing: write the rest all the same
      batch.swap(queue_);
      // Stopping alone doesn't end the loop: a last batch, or items put back after a suspend, is
      // handled first.
      if (batch.empty() && stop.stop_requested()) break;
    }
    std::string out;
    while (!batch.empty()) {
      Item item = std::move(batch.front());
      batch.pop_front();
      out += feed(item);
      const auto* suspend = std::get_if<SuspendItem>(&item);
      if (suspend == nullptr) continue;
      // Written now, so it is on the terminal before the process stops.
      if (!out.empty()) write_(out);
      out.clear();
      {
        std::lock_guard lock(mu_);
        written_ = suspend->n;
        // Set under the same lock as written_, so a Resume sees either both changes or neither and
        // picks the matching branch.
        paused_ = resumedUpTo_ < suspend->n;
        // Items behind the suspend go back ahead of those queued meanwhile, which keeps their
        // order and holds them until the pause ends.
        queue_.insert(queue_.begin(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
      }
      batch.clear();
      suspendedCv_.notify_all();
    }
    if (!out.empty()) write_(out);
  }
  const std::string rest = view_->End();
  if (!rest.empty()) write_(rest);
}

void Console::Close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    // Set before the stop request, so push adds nothing once draining starts. A second Close, such
    // as the destructor's, returns early.
    closed_ = true;
  }
  suspendedCv_.notify_all();
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace solvane::cli
