// The download engine: one job at a time. A scan result is loaded as file
// records; runs download the pending ones on parallel workers with retries,
// report progress as ticks, and can be paused, resumed, stopped and retried.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "engine/copy.h"
#include "engine/disk.h"
#include "engine/errors.h"
#include "engine/figures.h"
#include "engine/job.h"
#include "engine/limiter.h"
#include "engine/ranges.h"
#include "gdrive/client.h"
#include "gdrive/scan.h"

namespace solvane::engine {

// No data for this long ends an attempt with errStalled. Tests shorten it.
extern std::atomic<std::chrono::milliseconds> stallTimeout;
// The pause before retry n (counting from 0) is (4n + 2) times this unit.
extern std::atomic<std::chrono::milliseconds> retryPauseUnit;
// Interval of progress ticks during a run.
extern std::atomic<std::chrono::milliseconds> tickInterval;
// The fewest bytes a file's range fetched on a connection of its own may
// hold: a file is split only when what is left is at least twice this.
// Tests lower it.
extern std::atomic<int64_t> minSegment;

// Points where tests step into a run to order it against commands; empty in
// production. Set them before a run starts and clear them after it ended.
// Called without any lock held.
struct Seams {
  // In Start, after the folders were made and before the run begins.
  std::function<void()> foldersMade;
  // After the last attempt at a file, before its end status is chosen.
  std::function<void(const Context& run)> attemptsOver;
  // On the completer, after it gathered a batch and before it takes it.
  std::function<void()> completing;
};
extern Seams seams;

// What a file's partial download is called beside it, until it is complete.
inline constexpr char kPartSuffix[] = ".part";

// One downloadable node of the job.
struct file {
  int idx = 0;
  std::shared_ptr<gdrive::Node> node;
  Status status = Status::Queued;
  std::string err;
  std::atomic<int64_t> size{-1};
  std::atomic<int64_t> done{0};
  int64_t lastDone = 0;
  double speed = 0;
  bool dirty = false;
  bool renamed = false;
  // Checksum mismatches in the current run; touched only by the file's worker.
  int checksumMisses = 0;
  // Times the file was found changed on the server in the current run; the
  // same.
  int versionChanges = 0;
};

using EmitFunc = std::function<void(const Event&)>;
using FileErrorFunc = std::function<void(const std::string& relPath, const Error& err)>;

class Manager {
 public:
  explicit Manager(EmitFunc emit);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Called each time a file ends "failed". Set once, right after creation.
  // Like events, it is called on the manager's delivery thread, so it may
  // call any command.
  FileErrorFunc OnFileError;

  void SetClient(std::shared_ptr<const gdrive::Client> client);
  [[nodiscard]] State state() const;
  [[nodiscard]] bool Busy() const;

  // Replaces the job with a scan result; refused while running or paused.
  solvane::Status Load(std::shared_ptr<gdrive::ScanOutput> result);
  // Starts a run with the options and the selected node indices (all when
  // absent); while paused it resumes with the stored options instead.
  solvane::Status Start(Options opts, std::optional<std::vector<int>> selection);
  solvane::Status RetryFailed();
  // Both return only after every transfer of the run has returned and the
  // run's last tick has been delivered (unless called from a callback, which
  // is itself the delivery).
  void Pause();
  void Stop();
  void halt(State target);
  void Resume();
  void SetLimit(int64_t bps);
  void SetParallel(int n);
  [[nodiscard]] std::string Dir() const;
  // The download folder as the last run opened it (nullptr before the first),
  // still the same folder if it was renamed or moved since.
  [[nodiscard]] std::shared_ptr<const Folder> Root() const;
  // Where node i is or will be on disk; nullopt before the first Start or out of range.
  [[nodiscard]] std::optional<std::string> LocalPath(int i) const;

  // Every file reported, for a freshly loaded job or a diagnostics text.
  Tick Snapshot();
  // A copy of the loaded job, its nodes as the engine has them now (a size
  // or a name learnt from a download changes them under the engine's lock),
  // for showing the job while a run goes on; nullptr when none is loaded.
  [[nodiscard]] std::shared_ptr<const gdrive::ScanOutput> LoadedCopy() const;
  // The progress report: job figures and the files changed since the last
  // one. Every call advances the speed figures, so it counts as a tick.
  Tick tick();
  [[nodiscard]] Summary summary() const;
  // Bytes written to disk since the manager was created.
  [[nodiscard]] int64_t Transferred() const { return transferred_.load(); }

 private:
  struct Run;
  struct Delivery;

  struct Split;
  struct Segment;
  // What a slot does next: a file from the queue, or a range of a file that
  // another slot is fetching.
  struct Work {
    file* f = nullptr;
    std::shared_ptr<Split> split;
    size_t seg = 0;
  };

  // Scheduler and workers.
  void startRunLocked();
  std::vector<file*> pendingLocked() const;
  void signal();
  void dispatch(const Context& runCtx, const CancelFunc& cancel, const std::shared_ptr<Run>& run);
  void runWork(const Context& runCtx, const Work& work);
  // Runs one file to its end status; the caller then looks for more work.
  void runFile(const Context& runCtx, file* f);
  // Work for a free slot while the run is going: the next pending file of
  // the queue, made active, or else a range of a file being split; nullopt
  // when there is none or no slot is free.
  std::optional<Work> nextLocked(const Context& runCtx);

  // Splitting (split.cpp).
  // For nextLocked: the host of a split, how many bytes a slot would get
  // from it (0: none), and taking them (counted as a helper of the split).
  static const std::string& splitHost(const Split& sp);
  static int64_t splitOffer(Split& sp);
  static std::optional<size_t> splitTake(Split& sp);
  // Whether more connections may be opened to host for this run.
  bool splitAllowed(const std::string& host);
  // The rest of an attempt whose stream is open at the first of the
  // missing bytes (have: the bytes already in the part): the owner fetches
  // its range and then whatever is left, other slots join in.
  // Which version of a file an attempt fetches: every range must be of it.
  struct Version {
    std::string validator;  // the first answer's (see gdrive::Stream::Validator)
    std::string modified;   // the listing's modification time
  };
  solvane::Status fetchSplit(const Context& attemptCtx, const CancelFunc& cancelAttempt, file* f,
                             const std::shared_ptr<const Folder>& dir, const std::string& partName,
                             const std::string& name, PartFile part, gdrive::Stream stream,
                             const RangeSet& have, const std::string& wantMd5, std::optional<Md5>& md5,
                             bool durable, const Version& version);
  // Asks for the segment's bytes on a connection of its own and copies them
  // in; the segment is released however that ends.
  solvane::Status fetchRange(Split& sp, size_t seg, Md5* md5, int64_t* hashedTo);
  // A slot's share of a split file: one range, then back to the scheduler.
  void runSegment(const std::shared_ptr<Split>& sp, size_t seg);
  // Copies stream into the segment's bytes until the segment is complete
  // (its end may move down meanwhile) or the stream fails.
  solvane::Status pump(const Context& ctx, const CancelFunc& cancel, Split& sp, size_t seg,
                       gdrive::Stream& stream, Md5* md5, int64_t* hashedTo);
  // A segment is no longer fetched; how it ended decides what becomes of its
  // bytes and of the file.
  void release(Split& sp, size_t seg, const solvane::Status& st);
  // Writes the split's record; concurrent calls fold into one.
  solvane::Status writeRecord(Split& sp);
  void ticker(const Context& runCtx);

  // One attempt and its local-file helpers.
  solvane::Status transfer(const Context& runCtx, file* f);
  // One pass of an attempt from the chosen offset: the stream copied into the
  // part file, checked, and moved into place.
  solvane::Status fetch(const Context& runCtx, file* f, const gdrive::Client& client, gdrive::Node& node,
                        bool overwrite, bool durable, const std::shared_ptr<const Folder>& dir,
                        std::string& name, int64_t offset);
  // A regular file of the file's size at name in dir: the file is "skipped".
  // An unknown size is asked of the server first (with client; knownSize
  // when the caller already has it).
  bool alreadyThere(const Context& ctx, file* f, const gdrive::Client* client, const gdrive::Node& node,
                    const Folder& dir, const std::string& name, int64_t knownSize);
  // Sets the time and moves the part into place ("done"); when durable, the
  // completer does that after syncing the data.
  solvane::Status finish(file* f, const std::shared_ptr<const Folder>& dir, PartFile& part,
                         const std::string& partName, const std::string& finalName, bool durable,
                         bool record = false);
  // A complete part waiting for its sync and move.
  struct Finishing {
    file* f = nullptr;
    std::shared_ptr<const Folder> dir;
    PartFile part;
    std::string partName;
    std::string finalName;
    bool record = false;  // a range record beside the part goes with it
  };
  struct Completer;
  void handOver(Finishing item);
  // Syncs a batch of complete parts and moves them into place; each file
  // ends "done", or "failed" when its sync or move failed.
  void completeBatch(std::vector<Finishing>& batch);
  // A folder sync failed after files (by index) were renamed in it.
  void folderSyncFailed(const Error& err, const std::vector<int>& idx);
  // The open folder rel of the current run, shared by every file in it while
  // any of them holds it (a folder of thousands of files takes one
  // descriptor, not one per file waiting for the completer).
  Result<std::shared_ptr<const Folder>> folderFor(const Folder& root, const std::string& rel);
  // OnFileError, in order on the delivery thread.
  void postFileError(std::string relPath, const Error& err);
  // Adopts the server's name for a file; returns the new local name.
  std::string rename(file* f, const std::string& serverName);
  // Folders to create before a run, relative to Dir, parents first.
  std::vector<std::string> foldersToMakeLocked() const;
  // The manager lock, taken once no run is winding down: a run is then
  // either going (state "running") or completely over. Commands that start,
  // replace or halt runs begin with it, so two runs never overlap.
  std::unique_lock<std::mutex> lockSettled();

  // Progress. Events are queued for the delivery thread; each returns its
  // place in the queue.
  uint64_t emitTick();
  Counts countsLocked() const;
  uint64_t emit(Event e);

  EmitFunc emit_;

  mutable std::mutex mu_;
  std::shared_ptr<const gdrive::Client> client_;
  std::shared_ptr<gdrive::ScanOutput> res_;
  std::vector<std::unique_ptr<file>> files_;  // one slot per node; null for folders
  std::deque<file*> queue_;
  State state_ = State::Idle;
  uint64_t epoch_ = 0;  // bumped by every Load and every run start
  // Every file's size was known when the job was loaded: progress is
  // weighed by bytes (see JobFigures).
  bool weighBytes_ = false;
  Options opts_;
  // The download folder of the current job, opened when it started.
  std::shared_ptr<const Folder> root_;
  Limiter limiter_{0};
  int active_ = 0;
  // Files being fetched over more than one connection, and the hosts that
  // refused it during this run.
  std::vector<std::shared_ptr<Split>> splits_;
  std::set<std::string> noSplitHosts_;
  CancelFunc runCancel_;
  std::shared_ptr<Run> run_;
  Clock::time_point runStart_{};
  bool inRun_ = false;
  Clock::duration elapsed_{};
  std::atomic<int64_t> transferred_{0};
  SpeedWindow speedWindow_;

  // Folder entries of finished files reach the disk in batches.
  std::unique_ptr<FolderSyncer> syncer_;
  // Syncs and moves complete parts off the transfer slots.
  std::unique_ptr<Completer> completer_;
  // folderFor's handles, by path relative to the root; emptied when a run ends.
  std::mutex foldersMu_;
  std::map<std::string, std::weak_ptr<const Folder>> folders_;

  // Calls emit_ and OnFileError in order on a thread of its own.
  std::unique_ptr<Delivery> delivery_;

  // Wake signal of capacity one for the scheduler.
  std::mutex wakeMu_;
  std::condition_variable_any wakeCv_;
  bool wake_ = false;
};

}  // namespace solvane::engine
