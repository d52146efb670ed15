// The job's side of the download folder. The folder the user chose is
// trusted as a whole (it may itself be a link); everything below it is shared
// ground that other programs, other users and the shares themselves shape. So
// every write goes through folder handles: no link below the root is
// followed, no special file is opened, and a planted entry is removed by name
// (never through it) or fails the file with a sentence.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fd_linux.h"

namespace solvane::engine {

// A link, file or special entry stands where the job needs a folder.
inline constexpr ErrorTag errInTheWay{"something is in the way"};
struct InTheWay : ErrorDetail {
  explicit InTheWay(std::string p) : Path(std::move(p)) {}
  std::string Path;  // absolute path of the entry in the way
};

// Test seam: false makes folder look-ups take the component-by-component
// path even where the kernel offers openat2.
extern std::atomic<bool> useOpenat2;

// One open folder of the job, with its absolute path for messages.
class Folder {
 public:
  Folder() = default;
  Folder(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}

  [[nodiscard]] int fd() const { return fd_.get(); }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string PathOf(std::string_view name) const;

 private:
  UniqueFd fd_;
  std::string path_;
};

// Opens the download root, following links on its own path (the user chose
// it) and creating it when missing. Failures are the file helpers' SysErrors.
Result<std::shared_ptr<const Folder>> OpenRoot(const std::string& dir);

// Opens the folder rel ("a/b/c", relative to root), making missing
// components (0755) when create is set. Anything but a real folder at any
// component fails with errInTheWay naming it; other failures are SysErrors.
Result<Folder> OpenFolder(const Folder& root, std::string_view rel, bool create);

// A ".part" of ours: a regular file with one link, open for reading and
// writing, and its length. It is held under an exclusive advisory lock
// (flock) while open, so that two runs (two programs, or the window and the
// command line) never write one part: the second fails with errPartBusy.
// File systems without locks (some network shares) go without.
struct PartFile {
  UniqueFd fd;
  int64_t length = 0;
};

// The existing part at name, or nullopt when there is none. A stale entry
// (a link, FIFO, socket, device, folder-less special entry, or a file with
// other links) is removed by name and counts as none; nothing is opened
// through it and nothing blocks.
Result<std::optional<PartFile>> OpenExistingPart(const Folder& dir, const std::string& name);
// A fresh, empty part at name (whatever stood there is removed first).
Result<PartFile> CreatePart(const Folder& dir, const std::string& name);

// Length of a regular file at name, without following a link; nullopt for
// anything else or nothing.
std::optional<int64_t> RegularFileLength(const Folder& dir, const std::string& name);

// Writes all of bytes at the descriptor's position.
Status WriteAll(int fd, const char* p, size_t n, const std::string& pathForErrors);
// Writes all of bytes at position at, leaving the descriptor's position.
Status WriteAllAt(int fd, const char* p, size_t n, int64_t at, const std::string& pathForErrors);

// Moves the part (still the file open as fd) to its final name, replacing
// what is there (a planted link is replaced, never followed). Fails when the
// part's name no longer refers to fd's file.
Status MoveIntoPlace(const Folder& dir, const PartFile& part, const std::string& partName,
                     const std::string& finalName);

// Puts bytes at name in one step: they are written under a temporary name
// beside it (which only our own names can have: name + "~"), then renamed
// over whatever stood there.
Status ReplaceSmallFile(const Folder& dir, const std::string& name, std::string_view bytes);
// The content of the regular file at name, at most limit bytes of it;
// nullopt when there is none (a stale entry is removed, as for parts).
Result<std::optional<std::string>> ReadSmallFile(const Folder& dir, const std::string& name, size_t limit);

// Removes the entry name (never what a link points to); a missing one is fine.
void RemoveEntry(const Folder& dir, const std::string& name);
// Gives the entry from the name to, unless something is at to already;
// nothing happens when from is missing.
void AdoptEntry(const Folder& dir, const std::string& from, const std::string& to);

// Syncs folder entries after renames, at most once per folder per interval,
// on a thread of its own; Flush syncs what is pending now. A folder whose
// sync fails is told to onFailed with the tags of the entries renamed into
// it since its last sync: their names may not survive a power cut.
class FolderSyncer {
 public:
  using FailFunc = std::function<void(const Error& err, const std::vector<int>& tags)>;
  explicit FolderSyncer(FailFunc onFailed, std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~FolderSyncer();
  FolderSyncer(const FolderSyncer&) = delete;
  FolderSyncer& operator=(const FolderSyncer&) = delete;

  // The entry tagged tag was renamed in dir; the change needs to reach the
  // disk. The folder's handle is kept (not duplicated) until it is synced.
  void Add(const std::shared_ptr<const Folder>& dir, int tag);
  // Syncs every pending folder before returning; failures are told to
  // onFailed before it returns.
  void Flush();

 private:
  struct Pending {
    std::shared_ptr<const Folder> dir;
    std::vector<int> tags;
  };
  void loop(const std::stop_token& stop);
  void syncPending();

  FailFunc onFailed_;
  std::chrono::milliseconds interval_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, Pending> pending_;  // by absolute path
  bool syncing_ = false;                    // a pass is running (one at a time)
  std::jthread thread_;
};

}  // namespace solvane::engine
