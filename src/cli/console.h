// The one writer of a run's progress: callers on any thread hand over scan
// progress, ticks and messages; a thread of its own feeds them to the view
// and writes what it returns, outside any lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli/view.h"

namespace solvane::cli {

class Console {
 public:
  using WriteFunc = std::function<void(std::string_view)>;
  // write: where the view's text goes (standard output by default).
  explicit Console(std::unique_ptr<View> view, WriteFunc write = {});
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  // None of these blocks (but Suspend); all may be called from any thread.
  void Scanning(const gdrive::ScanProgress& p);
  void Message(std::string line);
  void Loaded(std::vector<std::string> paths);
  void Tick(engine::Tick t);
  void Finished(engine::Counts files);
  // The job was stopped by the user before it ended; files: its counts then.
  void Interrupted(engine::Counts files);
  // The terminal changed size; the view redraws for the new one.
  void Resized(TerminalSize size);
  // The process is about to stop: has the view leave its live part and
  // waits, up to `bound`, until that is written; writes nothing more until
  // Resume. False if the bound ran out first.
  bool Suspend(std::chrono::milliseconds bound);
  // The process goes on: the view starts afresh, before anything handed
  // over meanwhile.
  void Resume();

  // Writes everything handed over, leaves the live part and stops the
  // thread. Called by the destructor too; later calls do nothing.
  void Close();

 private:
  struct Resize {
    TerminalSize size;
  };
  struct Paths {
    std::vector<std::string> paths;
  };
  struct SuspendItem {
    uint64_t n;  // which Suspend call
  };
  struct ResumeItem {};
  struct InterruptedItem {
    engine::Counts files;
  };
  using Item = std::variant<gdrive::ScanProgress, std::string, Paths, engine::Tick, engine::Counts, Resize,
                            SuspendItem, ResumeItem, InterruptedItem>;

  void push(Item item);
  void loop(const std::stop_token& stop);
  std::string feed(Item& item);

  std::unique_ptr<View> view_;
  WriteFunc write_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable suspendedCv_;
  std::deque<Item> queue_;
  bool closed_ = false;
  bool paused_ = false;       // suspended: items wait until Resume
  uint64_t suspends_ = 0;     // Suspend calls so far
  uint64_t written_ = 0;      // the last of them whose text was written
  uint64_t resumedUpTo_ = 0;  // the last of them a Resume came after
  std::jthread thread_;
};

}  // namespace solvane::cli
