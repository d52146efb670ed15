// Whole-file rewrites of a small queue ("events.json", "outbox.json") without
// holding the queue's lock during the disk work: the new contents are staged
// under the caller's lock (so they are ordered like the changes), and the one
// thread that finds no write running writes the newest staged contents until
// none is left. Errors are ignored; the queue in memory stays right.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace solvane::cloud {

class QueueFile {
 public:
  explicit QueueFile(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // Call with the queue's lock held. contents: the new file, or nullopt to
  // delete it. True when the caller must call Drain after releasing that lock.
  bool Stage(std::optional<std::string> contents);
  // Writes what is staged (and whatever is staged meanwhile), then returns.
  void Drain();

 private:
  const std::filesystem::path path_;
  std::mutex mu_;
  bool writing_ = false;                // guarded by mu_
  bool staged_ = false;                 // guarded by mu_
  std::optional<std::string> pending_;  // guarded by mu_
};

}  // namespace solvane::cloud
