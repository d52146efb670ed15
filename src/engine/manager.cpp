#include "engine/manager.h"

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/files.h"

namespace solvane::engine {

using namespace std::chrono_literals;

std::atomic<std::chrono::milliseconds> stallTimeout{60s};
std::atomic<std::chrono::milliseconds> retryPauseUnit{1s};
std::atomic<std::chrono::milliseconds> tickInterval{500ms};
Seams seams;

// Completion of one run: closed by its scheduler on every way out, after the
// run's last events were queued.
struct Manager::Run {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  uint64_t lastEvent = 0;  // queue place of the run's last event

  bool closed() {
    std::lock_guard lock(mu);
    return done;
  }
  void close(uint64_t last) {
    std::lock_guard lock(mu);
    done = true;
    lastEvent = last;
    cv.notify_all();
  }
  // The queue place of the run's last event.
  uint64_t wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return done; });
    return lastEvent;
  }
};

// Calls the event and file-error callbacks in order on a thread of its own.
// No thread of a run ever calls out, so a callback may call any command
// (Pause included, which waits for the run) without waiting for itself.
struct Manager::Delivery {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::function<void()>> items;
  uint64_t posted = 0;
  uint64_t delivered = 0;
  bool closing = false;
  std::jthread thread;

  Delivery() {
    thread = std::jthread([this] { loop(); });
  }

  [[nodiscard]] bool onDeliveryThread() const { return std::this_thread::get_id() == thread.get_id(); }

  uint64_t post(std::function<void()> fn) {
    std::lock_guard lock(mu);
    items.push_back(std::move(fn));
    cv.notify_all();
    return ++posted;
  }

  // Waits until item n has been delivered. A callback that waits for an
  // item behind itself would wait forever, so on the delivery thread this
  // returns at once.
  void waitDelivered(uint64_t n) {
    if (onDeliveryThread()) return;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return delivered >= n; });
  }
  // As above, or until ctx ends.
  void waitDelivered(uint64_t n, const Context& ctx) {
    if (onDeliveryThread()) return;
    std::unique_lock lock(mu);
    (void)ctx.Wait(lock, cv, [&] { return delivered >= n; });
  }

  // Delivers what is queued, then ends the thread.
  void close() {
    {
      std::lock_guard lock(mu);
      closing = true;
      cv.notify_all();
    }
    // A callback that destroys the manager cannot join its own thread.
    if (onDeliveryThread()) {
      thread.detach();
    } else if (thread.joinable()) {
      thread.join();
    }
  }

 private:
  void loop() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return closing || !items.empty(); });
      if (items.empty()) return;
      auto fn = std::move(items.front());
      items.pop_front();
      lock.unlock();
      fn();
      lock.lock();
      ++delivered;
      cv.notify_all();
    }
  }
};

// Takes complete parts from the transfer slots and finishes them in
// batches on a thread of its own.
struct Manager::Completer {
  explicit Completer(Manager* m) : manager(m) {
    thread = std::jthread([this](const std::stop_token& stop) { loop(stop); });
  }
  ~Completer() {
    thread.request_stop();
    cv.notify_all();
  }

  // Waits while kMaxWaiting parts wait already: each holds a descriptor,
  // and a slow disk must not let a folder of small files use them all up.
  // The wait is for the disk, like a write: the completer always goes on.
  void hand(Finishing item) {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return queue.size() < kMaxWaiting; });
    queue.push_back(std::move(item));
    cv.notify_all();
  }
  // Returns once everything handed over so far is finished.
  void drain() {
    std::unique_lock lock(mu);
    ++draining;
    cv.notify_all();
    cv.wait(lock, [this] { return queue.empty() && !busy; });
    --draining;
  }

 private:
  // A batch shares one sync, so it is given a moment to fill while parts
  // keep arriving (small files finish many per millisecond).
  static constexpr auto kGather = std::chrono::milliseconds(20);
  static constexpr size_t kMaxWaiting = 64;

  void loop(const std::stop_token& stop) {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, stop, [this] { return !queue.empty(); });
      if (queue.empty()) return;  // stopping
      cv.wait_until(lock, stop, Clock::now() + kGather,
                    [this] { return queue.size() >= kMaxWaiting || draining > 0; });
      if (seams.completing) {
        lock.unlock();
        seams.completing();
        lock.lock();
      }
      std::vector<Finishing> batch;
      while (!queue.empty()) {
        batch.push_back(std::move(queue.front()));
        queue.pop_front();
      }
      busy = true;
      cv.notify_all();  // slots waiting in hand may go on
      lock.unlock();
      manager->completeBatch(batch);
      batch.clear();
      lock.lock();
      busy = false;
      cv.notify_all();
    }
  }

  Manager* manager;
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Finishing> queue;
  bool busy = false;
  int draining = 0;  // callers waiting in drain: no gathering then
  std::jthread thread;
};

void Manager::handOver(Finishing item) { completer_->hand(std::move(item)); }

namespace {

// Counts the workers of a run so the scheduler can wait for all of them.
struct WorkerGroup {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;

  void add() {
    std::lock_guard lock(mu);
    ++running;
  }
  void finished() {
    std::lock_guard lock(mu);
    --running;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return running == 0; });
  }
};

}  // namespace

Manager::Manager(EmitFunc emit)
    : emit_(std::move(emit)),
      syncer_(std::make_unique<FolderSyncer>(
          [this](const Error& err, const std::vector<int>& idx) { folderSyncFailed(err, idx); })),
      completer_(std::make_unique<Completer>(this)),
      delivery_(std::make_unique<Delivery>()) {}

Manager::~Manager() {
  halt(State::Stopped);
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(mu_);
    run = run_;
  }
  if (run) run->wait();  // a run that ended by itself may still be closing
  completer_->drain();
  syncer_->Flush();  // its failures are still delivered
  delivery_->close();
}

uint64_t Manager::emit(Event e) {
  return delivery_->post([this, e = std::move(e)] {
    if (emit_) emit_(e);
  });
}

void Manager::SetClient(std::shared_ptr<const gdrive::Client> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

State Manager::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool Manager::Busy() const {
  std::lock_guard lock(mu_);
  return state_ == State::Running || state_ == State::Paused;
}

std::unique_lock<std::mutex> Manager::lockSettled() {
  std::unique_lock lock(mu_);
  // A run whose state is no longer "running" was halted or has ended and is
  // winding down: its workers may still hold file records.
  while (run_ && state_ != State::Running && !run_->closed()) {
    auto run = run_;
    lock.unlock();
    (void)run->wait();
    lock.lock();
  }
  return lock;
}

solvane::Status Manager::Load(std::shared_ptr<gdrive::ScanOutput> result) {
  auto lock = lockSettled();
  if (state_ == State::Running || state_ == State::Paused) return Fail("stop the current download first");
  res_ = std::move(result);
  files_.clear();
  files_.resize(res_->Nodes.size());
  for (size_t i = 0; i < res_->Nodes.size(); ++i) {
    const auto& node = res_->Nodes[i];
    if (node->IsFolder()) continue;
    auto f = std::make_unique<file>();
    f->idx = static_cast<int>(i);
    f->node = node;
    if (!node->NoDownload.empty()) {
      f->status = Status::NA;
      f->err = node->NoDownload;
    }
    f->size = node->Size;
    files_[i] = std::move(f);
  }
  // A job whose sizes are all known now never learns one late: its
  // progress is weighed by bytes.
  weighBytes_ = std::all_of(files_.begin(), files_.end(), [](const auto& f) {
    return !f || f->status == Status::NA || f->size.load() >= 0;
  });
  ++epoch_;
  state_ = State::Ready;
  elapsed_ = {};
  return Ok();
}

solvane::Status Manager::Start(Options opts, std::optional<std::vector<int>> selection) {
  std::vector<std::string> folders;
  std::string dir;
  uint64_t epoch = 0;
  {
    auto lock = lockSettled();
    switch (state_) {
      case State::Idle:
        return Fail("scan a link first");
      case State::Running:
        return Ok();
      case State::Paused:
        startRunLocked();
        return Ok();
      default:
        break;
    }
    opts.Parallel = std::max(opts.Parallel, 1);
    opts.Retries = std::max(opts.Retries, 0);
    opts_ = opts;
    std::vector<bool> selected(files_.size(), !selection.has_value());
    if (selection) {
      for (int i : *selection) {
        if (i >= 0 && static_cast<size_t>(i) < selected.size()) selected[static_cast<size_t>(i)] = true;
      }
    }
    for (auto& f : files_) {
      if (!f || f->status == Status::NA) continue;
      const bool sel = selected[static_cast<size_t>(f->idx)];
      if (sel && (f->status == Status::Excluded || f->status == Status::Failed)) {
        f->status = Status::Queued;
        f->err.clear();
        f->dirty = true;
      } else if (!sel && f->status != Status::Done && f->status != Status::Skipped) {
        f->status = Status::Excluded;
        f->err.clear();
        f->dirty = true;
      }
    }
    folders = foldersToMakeLocked();
    dir = opts_.Dir;
    epoch = epoch_;
  }
  limiter_.Set(opts.LimitBps);

  // Folders are made without the lock. No run was open when this start
  // looked, and none may be open when it begins one: if a scan was loaded or
  // another run started meanwhile, this start gives way to it.
  //
  // The download folder is trusted as it stands (it may be a link the user
  // made); below it nothing is followed. Something in a folder's place fails
  // that folder's files when they come up, not the whole job.
  auto root = OpenRoot(dir);
  if (!root) return Fail(folderError(".", root.error()));
  for (const auto& rel : folders) {
    auto made = OpenFolder(**root, rel, true);
    if (!made && !made.error().Is(errInTheWay)) return Fail(folderError(rel, made.error()));
  }
  if (seams.foldersMade) seams.foldersMade();

  std::lock_guard lock(mu_);
  if (epoch != epoch_) return Ok();
  root_ = std::move(*root);
  startRunLocked();
  return Ok();
}

solvane::Status Manager::RetryFailed() {
  auto lock = lockSettled();
  bool changed = false;
  for (auto& f : files_) {
    if (f && f->status == Status::Failed) {
      f->status = Status::Queued;
      f->err.clear();
      f->dirty = true;
      changed = true;
    }
  }
  if (!changed) return Ok();
  switch (state_) {
    case State::Running:
      for (auto* f : pendingLocked()) queue_.push_back(f);
      signal();
      break;
    case State::Paused:
      break;
    default:
      startRunLocked();
  }
  return Ok();
}

void Manager::Pause() { halt(State::Paused); }

void Manager::Stop() { halt(State::Stopped); }

void Manager::halt(State target) {
  std::shared_ptr<Run> run;
  CancelFunc cancel;
  {
    // A second Pause or Stop during the wind-down waits for it as well.
    auto lock = lockSettled();
    if (state_ == State::Paused && target == State::Stopped) {
      state_ = State::Stopped;
    } else if (state_ == State::Running) {
      state_ = target;
      run = run_;
      cancel = runCancel_;
    } else {
      return;
    }
  }
  if (!run) {
    delivery_->waitDelivered(emitTick());
    return;
  }
  cancel();
  delivery_->waitDelivered(run->wait());
}

void Manager::Resume() {
  auto lock = lockSettled();
  if (state_ == State::Paused) startRunLocked();
}

void Manager::SetLimit(int64_t bps) {
  {
    std::lock_guard lock(mu_);
    opts_.LimitBps = bps;
  }
  limiter_.Set(bps);
}

void Manager::SetParallel(int n) {
  {
    std::lock_guard lock(mu_);
    opts_.Parallel = std::max(n, 1);
  }
  signal();
}

std::string Manager::Dir() const {
  std::lock_guard lock(mu_);
  return opts_.Dir;
}

std::shared_ptr<const Folder> Manager::Root() const {
  std::lock_guard lock(mu_);
  return root_;
}

std::optional<std::string> Manager::LocalPath(int i) const {
  std::lock_guard lock(mu_);
  if (!res_ || i < 0 || static_cast<size_t>(i) >= res_->Nodes.size() || opts_.Dir.empty())
    return std::nullopt;
  return (std::filesystem::path(opts_.Dir) / res_->Nodes[static_cast<size_t>(i)]->RelPath)
      .lexically_normal()
      .string();
}

// ---- scheduler ----

std::vector<file*> Manager::pendingLocked() const {
  std::vector<file*> out;
  for (const auto& f : files_) {
    if (f && pending(f->status)) out.push_back(f.get());
  }
  return out;
}

void Manager::signal() {
  std::lock_guard lock(wakeMu_);
  wake_ = true;
  wakeCv_.notify_all();
}

void Manager::startRunLocked() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  runCancel_ = cancel;
  ++epoch_;
  auto run = std::make_shared<Run>();
  run_ = run;
  auto pendingFiles = pendingLocked();
  queue_.assign(pendingFiles.begin(), pendingFiles.end());
  noSplitHosts_.clear();
  state_ = State::Running;
  runStart_ = Clock::now();
  inRun_ = true;
  speedWindow_.Clear();
  {
    std::lock_guard lock(wakeMu_);
    wake_ = false;
  }
  // The scheduler outlives nothing it captures: the run record is shared and
  // the manager waits for it before going away.
  std::thread([this, ctx = ctx, cancel = cancel, run] { dispatch(ctx, cancel, run); }).detach();
}

void Manager::dispatch(const Context& runCtx, const CancelFunc& cancel, const std::shared_ptr<Run>& run) {
  auto workers = std::make_shared<WorkerGroup>();
  std::jthread tickerThread([this, runCtx] { ticker(runCtx); });

  for (;;) {
    std::vector<Work> starting;
    bool exhausted = false;
    {
      std::lock_guard lock(mu_);
      while (auto w = nextLocked(runCtx)) starting.push_back(std::move(*w));
      exhausted = active_ == 0 && queue_.empty();
    }
    for (auto& w : starting) {
      workers->add();
      // A worker goes on with the next piece of work while the run has room
      // for it: on folders of many small files a thread start per file costs
      // more than the download. Only a worker that stops wakes the scheduler.
      std::thread([this, runCtx, w = std::move(w), workers] {
        for (std::optional<Work> next = w; next;) {
          runWork(runCtx, *next);
          std::lock_guard lock(mu_);
          next = nextLocked(runCtx);
        }
        signal();
        workers->finished();
      }).detach();
    }
    if (exhausted || runCtx.Done()) break;
    std::unique_lock lock(wakeMu_);
    (void)runCtx.Wait(lock, wakeCv_, [this] { return wake_; });
    wake_ = false;
  }

  workers->wait();
  // Every file of the run is in place, and on disk, before the run reports
  // its end.
  completer_->drain();
  syncer_->Flush();
  {
    std::lock_guard lock(foldersMu_);
    folders_.clear();
  }
  bool cancelled = false;
  {
    std::lock_guard lock(mu_);
    cancelled = runCtx.Done();
    if (!cancelled) state_ = State::Done;
    elapsed_ += Clock::now() - runStart_;
    inRun_ = false;
    cancel();
  }
  tickerThread = {};  // joins: no tick may follow the final one
  uint64_t last = emitTick();
  if (!cancelled) {
    Counts counts = tick().Files;
    last = emit(Event{kEventFinished, counts});
  }
  run->close(last);
}

void Manager::runWork(const Context& runCtx, const Work& work) {
  if (work.split) {
    runSegment(work.split, work.seg);
  } else {
    runFile(runCtx, work.f);
  }
}

void Manager::runFile(const Context& runCtx, file* f) {
  int retries = 0;
  {
    std::lock_guard lock(mu_);
    retries = opts_.Retries;
  }
  f->checksumMisses = 0;
  f->versionChanges = 0;
  std::optional<Error> err;
  for (int n = 0;; ++n) {
    auto st = transfer(runCtx, f);
    err = st ? std::nullopt : std::optional<Error>(st.error());
    if (!err || runCtx.Done() || !retryable(*err) || n >= retries) break;
    {
      std::lock_guard lock(mu_);
      f->status = Status::Retrying;
      f->err = fmt::format("Retrying ({} of {}): {}", n + 1, retries, errorText(*err));
      f->speed = 0;
      f->dirty = true;
    }
    if (!runCtx.Sleep((4 * n + 2) * retryPauseUnit.load())) break;
    std::lock_guard lock(mu_);
    f->status = Status::Active;
    f->dirty = true;
  }

  if (seams.attemptsOver) seams.attemptsOver(runCtx);

  std::string relPath;
  bool report = false;
  {
    std::lock_guard lock(mu_);
    --active_;
    // Only an attempt that the cancel cut short waits as "paused"; a file
    // that was finished just before the cancel keeps its "done" or "skipped".
    if (err && runCtx.Done()) {
      f->status = Status::Paused;
      f->err.clear();
    } else if (err) {
      f->status = Status::Failed;
      f->err = errorText(*err);
      report = true;
    }
    f->speed = 0;
    f->dirty = true;
    relPath = f->node->RelPath;
  }
  if (report) postFileError(std::move(relPath), *err);
}

void Manager::postFileError(std::string relPath, const Error& err) {
  delivery_->post([this, relPath = std::move(relPath), e = err] {
    if (OnFileError) OnFileError(relPath, e);
  });
}

std::optional<Manager::Work> Manager::nextLocked(const Context& runCtx) {
  if (runCtx.Done() || active_ >= opts_.Parallel) return std::nullopt;
  while (!queue_.empty()) {
    file* f = queue_.front();
    queue_.pop_front();
    if (!pending(f->status)) continue;
    f->status = Status::Active;
    f->err.clear();
    f->dirty = true;
    ++active_;
    return Work{f, nullptr, 0};
  }
  // Nothing waits in the queue: the slot helps with the file that has the
  // most bytes left to fetch on a connection of its own.
  if (!opts_.Split) return std::nullopt;
  std::shared_ptr<Split> best;
  int64_t bestBytes = 0;
  for (const auto& sp : splits_) {
    if (noSplitHosts_.contains(splitHost(*sp))) continue;
    if (auto bytes = splitOffer(*sp); bytes > bestBytes) {
      best = sp;
      bestBytes = bytes;
    }
  }
  if (!best) return std::nullopt;
  auto seg = splitTake(*best);
  if (!seg) return std::nullopt;
  ++active_;
  return Work{nullptr, best, *seg};
}

void Manager::ticker(const Context& runCtx) {
  // A tick waits for the one before it to be delivered, so a slow receiver
  // holds the ticks back instead of piling them up.
  while (runCtx.Sleep(tickInterval.load())) delivery_->waitDelivered(emitTick(), runCtx);
}

// ---- progress ----

uint64_t Manager::emitTick() { return emit(Event{kEventTick, tick()}); }

std::shared_ptr<const gdrive::ScanOutput> Manager::LoadedCopy() const {
  std::lock_guard lock(mu_);
  if (!res_) return nullptr;
  auto out = std::make_shared<gdrive::ScanOutput>(*res_);
  for (auto& node : out->Nodes) node = std::make_shared<gdrive::Node>(*node);
  return out;
}

Tick Manager::Snapshot() {
  {
    std::lock_guard lock(mu_);
    for (auto& f : files_) {
      if (f) f->dirty = true;
    }
  }
  return tick();
}

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

Counts Manager::countsLocked() const {
  Counts c;
  for (const auto& f : files_) {
    if (f) countFile(c, f->status);
  }
  return c;
}

Summary Manager::summary() const {
  std::lock_guard lock(mu_);
  Summary s;
  s.St = state_;
  s.Files = countsLocked();
  s.Elapsed = seconds(elapsed_ + (inRun_ ? Clock::now() - runStart_ : Clock::duration{}));
  s.Limit = opts_.LimitBps;
  s.Parallel = opts_.Parallel;
  return s;
}

Tick Manager::tick() {
  const auto now = Clock::now();
  const int64_t counter = transferred_.load();
  std::lock_guard lock(mu_);

  const double speed = speedWindow_.Add(now, counter);
  Tick t;
  t.St = state_;
  t.Speed = state_ == State::Running ? speed : 0;
  t.Limit = opts_.LimitBps;
  t.Parallel = opts_.Parallel;
  t.Dir = opts_.Dir;
  t.Elapsed = seconds(elapsed_ + (state_ == State::Running ? now - runStart_ : Clock::duration{}));

  JobFigures figures(weighBytes_);
  for (auto& fp : files_) {
    if (!fp) continue;
    file& f = *fp;
    const int64_t done = f.done.load();
    const int64_t size = f.size.load();
    if (f.status == Status::Active) {
      f.speed = f.speed * 0.6 + static_cast<double>(std::max<int64_t>(0, 2 * (done - f.lastDone))) * 0.4;
      f.dirty = true;
    }
    f.lastDone = done;
    figures.Add(f.status, size, done);
    if (f.dirty) {
      FileUpdate& u = t.Updates.emplace_back();
      u.I = f.idx;
      u.St = f.status;
      u.Done = done;
      u.Size = size;
      u.Speed = f.status == Status::Active ? f.speed : 0;
      u.Err = f.err;
      if (f.renamed) {
        u.Name = f.node->Name;
        u.Path = std::filesystem::path(f.node->RelPath).generic_string();
      }
      f.dirty = false;
    }
  }
  figures.Fill(t);
  return t;
}

}  // namespace solvane::engine
