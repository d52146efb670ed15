// Commands that meet a run while it winds down, and commands given from
// inside the engine's callbacks. Seams hold a run at the points where the
// orders used to go wrong, so each case happens every time.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>

#include "engine_fixture.h"

namespace solvane::engine {
namespace {

using namespace std::chrono_literals;
using gdrive::testing::kGoodKey;
using testing::EngineTest;
using testing::Gate;
using testing::WaitFor;
namespace fs = std::filesystem;

// Root/ f00.bin ... as slow as the limit makes them.
fakegoogle::Scenario Files(int n, int64_t size) {
  auto s = EngineTest::NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  for (int i = 0; i < n; ++i) {
    s.AddFile("rootFolder001", fmt::format("someFile{:05}", i), fmt::format("f{:02}.bin", i), size);
  }
  return s;
}

class LifecycleTest : public EngineTest {
 protected:
  // Holds the worker of a cancelled run after its last attempt, before the
  // file's end status is chosen, until `release` opens.
  void HoldCancelledWorkers() {
    seams.attemptsOver = [this](const Context& run) {
      if (!run.Done()) return;
      held_.Open();
      (void)release_.Wait();
    };
  }
  Gate held_;
  Gate release_;
};

TEST_F(LifecycleTest, LoadWaitsForAStopToWindDown) {
  Serve(Files(1, 400000));
  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  ASSERT_TRUE(res);
  HoldCancelledWorkers();
  auto o = Opts(1, 0);
  o.LimitBps = 200000;
  ASSERT_TRUE(manager_->Start(o, std::nullopt));
  ASSERT_TRUE(WaitFor([&] { return manager_->Transferred() > 0; })) << Describe();

  auto stopper = std::async(std::launch::async, [&] { manager_->Stop(); });
  ASSERT_TRUE(held_.Wait()) << "the worker never finished its attempt";
  EXPECT_EQ(manager_->state(), State::Stopped);

  // The worker still holds its file record: a Load now must not free it.
  std::atomic<bool> loaded{false};
  auto loader = std::async(std::launch::async, [&] {
    auto st = manager_->Load(res);
    loaded = true;
    return st;
  });
  EXPECT_FALSE(WaitFor([&] { return loaded.load(); }, 1s))
      << "Load went ahead while the run was winding down";
  release_.Open();
  EXPECT_TRUE(loader.get());
  stopper.get();
  EXPECT_EQ(manager_->state(), State::Ready);
  const Tick t = manager_->Snapshot();
  EXPECT_EQ(t.Files.Queued, 1) << "the new job's record is untouched by the old run";
  RunToEnd(Opts(1, 0));
  ExpectDoneFilesIntact(*res);
}

TEST_F(LifecycleTest, AStartGivesWayToARunStartedAndStoppedMeanwhile) {
  Serve(Files(1, 400000));
  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  ASSERT_TRUE(res);
  // The first Start waits after making its folders.
  Gate firstAtFolders;
  Gate firstGoOn;
  std::atomic<int> starts{0};
  seams.foldersMade = [&] {
    if (starts++ > 0) return;
    firstAtFolders.Open();
    (void)firstGoOn.Wait();
  };
  HoldCancelledWorkers();
  auto o = Opts(1, 0);
  o.LimitBps = 200000;

  auto first = std::async(std::launch::async, [&] { return manager_->Start(o, std::nullopt); });
  ASSERT_TRUE(firstAtFolders.Wait());
  ASSERT_TRUE(manager_->Start(o, std::nullopt));  // a second start gets there first
  EXPECT_EQ(manager_->state(), State::Running);
  ASSERT_TRUE(WaitFor([&] { return manager_->Transferred() > 0; })) << Describe();
  auto stopper = std::async(std::launch::async, [&] { manager_->Stop(); });
  ASSERT_TRUE(held_.Wait());

  // The run is winding down; the first start must not begin another.
  firstGoOn.Open();
  EXPECT_TRUE(first.get());
  EXPECT_EQ(manager_->state(), State::Stopped);
  release_.Open();
  stopper.get();
  EXPECT_EQ(manager_->state(), State::Stopped) << "Stop returned while a run was going";
  EXPECT_EQ(Row(IndexOf(*res, "someFile00000")).St, Status::Paused);

  seams = {};
  o.LimitBps = 0;
  RunToEnd(o);
  EXPECT_EQ(manager_->Snapshot().Files.Done, 1);
  ExpectDoneFilesIntact(*res);
}

TEST_F(LifecycleTest, ResumeRacingPauseNeverOverlapsRuns) {
  Serve(Files(3, 300000));
  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  ASSERT_TRUE(res);
  // A slow wind-down leaves room for a second run to start beside it.
  seams.attemptsOver = [](const Context& run) {
    if (run.Done()) std::this_thread::sleep_for(5ms);
  };
  auto o = Opts(3, 0);
  o.LimitBps = 300000;
  ASSERT_TRUE(manager_->Start(o, std::nullopt));
  for (int i = 0; i < 40; ++i) {
    std::atomic<int> ready{0};
    auto go = [&ready] {
      ++ready;
      while (ready.load() < 2) std::this_thread::yield();
    };
    auto resumer = std::async(std::launch::async, [&] {
      go();
      manager_->Resume();
    });
    auto pauser = std::async(std::launch::async, [&] {
      go();
      manager_->Pause();
    });
    resumer.get();
    pauser.get();
    manager_->Pause();
    // Settled: no file is active, and the pause left the run's files pending.
    const Tick t = manager_->Snapshot();
    ASSERT_EQ(manager_->state(), State::Paused) << Describe();
    ASSERT_EQ(t.Files.Active, 0) << Describe();
    ASSERT_EQ(t.Files.Done + t.Files.Queued, 3) << Describe();
    manager_->Resume();
  }
  manager_->SetLimit(0);
  ASSERT_TRUE(events_.WaitFinished()) << Describe();
  for (const auto& e : events_.All()) {
    if (e.Name != kEventFinished) continue;
    const auto& c = std::get<Counts>(e.Payload);
    EXPECT_EQ(c.Queued + c.Active, 0) << "a run ended \"done\" with files left";
  }
  EXPECT_EQ(manager_->Snapshot().Files.Done, 3) << Describe();
  ExpectDoneFilesIntact(*res);
}

TEST_F(LifecycleTest, AFileFinishedJustBeforeAPauseStaysDone) {
  Serve(Files(1, 5000));
  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  ASSERT_TRUE(res);
  // The pause lands after the file was moved into place, before its worker
  // has chosen the end status.
  std::atomic<bool> pauseReturned{false};
  std::thread pauser;
  seams.attemptsOver = [&](const Context& run) {
    pauser = std::thread([&] {
      manager_->Pause();
      pauseReturned = true;
    });
    (void)run.Sleep(60s);  // until the Pause cancels the run
  };
  ASSERT_TRUE(manager_->Start(Opts(1, 0), std::nullopt));
  ASSERT_TRUE(WaitFor([&] { return pauseReturned.load(); })) << Describe();
  pauser.join();
  EXPECT_EQ(manager_->state(), State::Paused);
  EXPECT_EQ(Row(IndexOf(*res, "someFile00000")).St, Status::Done) << "a finished file is not \"paused\"";

  seams = {};
  events_.Clear();
  manager_->Resume();
  ASSERT_TRUE(events_.WaitFinished());
  const Tick t = manager_->Snapshot();
  EXPECT_EQ(t.Files.Done, 1);
  EXPECT_EQ(t.Files.Skipped, 0);
  EXPECT_EQ(MediaRequests("someFile00000"), 1) << "fetched once";
  ExpectDoneFilesIntact(*res);
}

// The page may call any command while an event is being delivered: each
// case calls one from inside the callback, at a tick of a running job, at
// the last tick of a pause, or at the end of a run.
TEST_F(LifecycleTest, CommandsFromInsideCallbacks) {
  tickInterval = 20ms;
  Serve(Files(2, 60000));
  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  ASSERT_TRUE(res);
  auto o = Opts(2, 0);
  o.LimitBps = 200000;

  enum class When { RunningTick, PausedTick, Finished };
  struct Case {
    const char* what;
    When when;
    std::function<void(Manager&)> call;
  };
  const Case cases[] = {
      {"Pause at a tick", When::RunningTick, [](Manager& m) { m.Pause(); }},
      {"Stop at a tick", When::RunningTick, [](Manager& m) { m.Stop(); }},
      {"Load at a tick", When::RunningTick, [&](Manager& m) { EXPECT_FALSE(m.Load(res)); }},
      {"Snapshot and state at a tick", When::RunningTick,
       [](Manager& m) {
         (void)m.Snapshot();
         (void)m.state();
         (void)m.summary();
       }},
      {"Resume at the last tick of a pause", When::PausedTick, [](Manager& m) { m.Resume(); }},
      {"Start at the last tick of a pause", When::PausedTick,
       [&](Manager& m) { EXPECT_TRUE(m.Start(o, std::nullopt)); }},
      {"Stop at the last tick of a pause", When::PausedTick, [](Manager& m) { m.Stop(); }},
      {"Start again when finished", When::Finished,
       [&](Manager& m) { EXPECT_TRUE(m.Start(o, std::nullopt)); }},
      {"Load when finished", When::Finished, [&](Manager& m) { EXPECT_TRUE(m.Load(res)); }},
      {"RetryFailed and Stop when finished", When::Finished,
       [](Manager& m) {
         EXPECT_TRUE(m.RetryFailed());
         m.Stop();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir_);
    std::atomic<bool> called{false};
    std::atomic<bool> returned{false};
    Manager* self = nullptr;
    Manager m([&](const Event& e) {
      bool due = false;
      if (c.when == When::Finished) {
        due = e.Name == kEventFinished;
      } else if (e.Name == kEventTick) {
        due = std::get<Tick>(e.Payload).St == (c.when == When::RunningTick ? State::Running : State::Paused);
      }
      if (!due || called.exchange(true)) return;
      c.call(*self);
      returned = true;
    });
    self = &m;
    m.SetClient(client_);
    ASSERT_TRUE(m.Load(res));
    ASSERT_TRUE(m.Start(c.when == When::Finished ? Opts(2, 0) : o, std::nullopt));
    std::future<void> pausing;
    if (c.when == When::PausedTick) {
      ASSERT_TRUE(WaitFor([&] { return m.Transferred() > 0; }));
      pausing = std::async(std::launch::async, [&m] { m.Pause(); });
    }
    if (!WaitFor([&] { return returned.load(); })) {
      // A deadlocked manager can't be torn down: end the process.
      ADD_FAILURE() << "the command never returned: deadlock";
      std::fflush(stdout);
      std::_Exit(1);
    }
    if (pausing.valid()) pausing.get();
    m.SetLimit(0);
    m.Stop();
  }
}

}  // namespace
}  // namespace solvane::engine
