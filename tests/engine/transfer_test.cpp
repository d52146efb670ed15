// Whole jobs over real HTTPS to the fake Google: the ".part" rules, faults,
// retries, pause/resume/stop and parallelism.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <random>

#include "engine_fixture.h"

namespace solvane::engine {
namespace {

using namespace std::chrono_literals;
using gdrive::testing::kGoodKey;
using testing::EngineTest;
using testing::FileSha256;
namespace fs = std::filesystem;

// Root/
//   Sub/ deep.bin (70000)
//   Empty/
//   a.bin (300000), zero.bin (0), Notes (document), Survey (form)
fakegoogle::Scenario Tree() {
  auto s = EngineTest::NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  s.AddFolder("rootFolder001", "subFolder0001", "Sub");
  s.AddFile("subFolder0001", "deepFile00001", "deep.bin", 70000);
  s.AddFolder("rootFolder001", "emptyFolder01", "Empty");
  s.AddFile("rootFolder001", "fileA00000001", "a.bin", 300000);
  s.AddFile("rootFolder001", "zeroFile00001", "zero.bin", 0);
  s.AddDoc("rootFolder001", "docNotes00001", "Notes", fakegoogle::kDocumentMime);
  s.AddDoc("rootFolder001", "formSurvey001", "Survey", fakegoogle::kFormMime);
  return s;
}

// The parameter decides whether the scan is given an API key or an empty one. Both ways of listing
// the folder must lead to the same counts and the same files, so the body branches only where the
// two sources differ.
class JobTest : public EngineTest, public ::testing::WithParamInterface<bool> {};

TEST_P(JobTest, WholeTreeArrivesIntact) {
  const bool withKey = GetParam();
  Serve(Tree());
  auto res = ScanAndLoad(LinkTo("rootFolder001"), withKey ? kGoodKey : "");
  ASSERT_TRUE(res);
  RunToEnd(Opts());
  const Tick t = manager_->Snapshot();
  // The four are deep.bin, a.bin, zero.bin and the document, which is exported as Notes.docx.
  // Survey is the one item counted under NA: a form ends neither as done nor as failed.
  EXPECT_EQ(t.Files.Done, 4);
  EXPECT_EQ(t.Files.NA, 1);
  EXPECT_EQ(t.Files.Failed, 0);
  EXPECT_DOUBLE_EQ(t.Percent, 100);
  ExpectDoneFilesIntact(*res);
  EXPECT_TRUE(fs::is_directory(dir_ / "Root" / "Empty"));
  EXPECT_TRUE(fs::exists(dir_ / "Root" / "Notes.docx"));
  EXPECT_EQ(fs::file_size(dir_ / "Root" / "zero.bin"), 0u);
  // The modification time comes from Drive (the public pages don't tell it).
  if (withKey) {
    const auto mtime = fs::last_write_time(dir_ / "Root" / "a.bin");
    // The epoch of file_clock is up to the implementation, so the time is converted to the system
    // clock before its seconds are compared with a Unix time.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                          .count();
    EXPECT_EQ(secs, 1710408413) << "2024-03-14T09:26:53Z";
  }
  // Counts bytes received: the empty file adds nothing, and the size of the export is read from
  // disk because the scenario sets none for a document.
  EXPECT_EQ(manager_->Transferred(),
            70000 + 300000 + static_cast<int64_t>(fs::file_size(dir_ / "Root" / "Notes.docx")));
}

INSTANTIATE_TEST_SUITE_P(APIAndPages, JobTest, ::testing::Bool());

// Existing ".part" files, one case per rule.
TEST_F(EngineTest, PartFileRules) {
  auto s = NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  s.AddFile("rootFolder001", "longPart00001", "long.bin", 5000);
  s.AddFile("rootFolder001", "completePart1", "complete.bin", 5000);
  s.AddFile("rootFolder001", "halfPart00001", "half.bin", 5000);
  s.AddFile("rootFolder001", "ignoredRange1", "ignored.bin", 5000).faults.ignoreRange = true;
  s.AddFile("rootFolder001", "wrongRange001", "wrong.bin", 5000).faults.wrongContentRange = true;
  s.AddDoc("rootFolder001", "docExport0001", "Doc", fakegoogle::kDocumentMime);
  Serve(s);
  // Taken so that the prefixes written below are the very bytes the fake serves. A resumed file is
  // only whole if its first part matches, as with the first 2500 of the 5000 bytes of half.bin.
  const auto scenario = fake_->Snapshot();
  auto content = [&](const char* id) { return fakegoogle::ContentBytes(*scenario.Find(id)); };

  fs::create_directories(dir_ / "Root");
  auto write = [&](const char* name, const std::string& bytes) {
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // well before the scan and the run look at it.
    std::ofstream(dir_ / "Root" / (std::string(name) + ".part"), std::ios::binary) << bytes;
  };
  write("long.bin", std::string(6000, 'x'));                     // longer than the file: discarded
  write("complete.bin", content("completePart1"));               // complete: finished without a request
  write("half.bin", content("halfPart00001").substr(0, 2500));   // continued from 2500
  write("ignored.bin", std::string(2500, 'x'));                  // server sends it all: rewritten
  write("wrong.bin", content("wrongRange001").substr(0, 2500));  // refused range: from 0
  write("Doc.docx", std::string(100, 'x'));                      // exports always start at 0

  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  ASSERT_TRUE(res);
  // No retries are allowed, so the second request for wrong.bin has to be part of the same
  // attempt. If falling back to byte 0 counted as a retry, that file would fail and only five
  // would be done.
  RunToEnd(Opts(2, 0));
  const Tick t = manager_->Snapshot();
  EXPECT_EQ(t.Files.Done, 6);
  ExpectDoneFilesIntact(*res);

  std::map<std::string, std::vector<std::string>> ranges;  // item ID -> Range headers sent
  for (const auto& r : Requests("api.media")) {
    for (const char* id :
         {"longPart00001", "completePart1", "halfPart00001", "ignoredRange1", "wrongRange001"}) {
      if (r.target.find(id) != std::string::npos) {
        // An empty string stands for a request without a Range header. A list holding one empty
        // string therefore means one fetch from the start, while an ID that is not in the map was
        // never requested.
        ranges[id].push_back(r.headers.count("range") ? r.headers.at("range") : "");
      }
    }
  }
  EXPECT_EQ(ranges["longPart00001"], std::vector<std::string>{""});
  // Asked with count because operator[] would add an empty entry for the ID, and "no request" is
  // exactly what has to be told apart here.
  EXPECT_EQ(ranges.count("completePart1"), 0u);
  EXPECT_EQ(ranges["halfPart00001"], std::vector<std::string>{"bytes=2500-"});
  EXPECT_EQ(ranges["ignoredRange1"], std::vector<std::string>{"bytes=2500-"});
  // The order matters: first the attempt to continue at 2500, then, once the answer names the
  // wrong range, a request for the whole file.
  EXPECT_EQ(ranges["wrongRange001"], (std::vector<std::string>{"bytes=2500-", ""}));
  for (const auto& r : Requests("api.export")) EXPECT_EQ(r.headers.count("range"), 0u);
}

TEST_F(EngineTest, ExistingFilesSkippedOrReplaced) {
  auto s = NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  // Both files are 4000 bytes on the server. On disk same.bin has that size but other contents and
  // other.bin has 10 bytes, so the results show that the choice to skip goes by size and not by
  // contents.
  s.AddFile("rootFolder001", "sameSize00001", "same.bin", 4000);
  s.AddFile("rootFolder001", "otherSize0001", "other.bin", 4000);
  Serve(s);
  fs::create_directories(dir_ / "Root");
  std::ofstream(dir_ / "Root" / "same.bin") << std::string(4000, 'x');
  std::ofstream(dir_ / "Root" / "other.bin") << std::string(10, 'x');

  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  RunToEnd(Opts());
  Tick t = manager_->Snapshot();
  EXPECT_EQ(t.Files.Skipped, 1);
  EXPECT_EQ(t.Files.Done, 1);
  std::ifstream same(dir_ / "Root" / "same.bin");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(same), {}), std::string(4000, 'x')) << "left alone";
  EXPECT_EQ(fs::file_size(dir_ / "Root" / "other.bin"), 4000u);

  // With overwriting on, the same-size file is fetched again.
  auto o = Opts();
  o.Overwrite = true;
  // Scans and loads again so that the second run starts from fresh rows. The result is not kept:
  // the tree is unchanged, so the first one still describes what must be on disk.
  ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  RunToEnd(o);
  // Two and not one: other.bin has had its full 4000 bytes since the first run and would be
  // skipped as well if overwriting were off.
  EXPECT_EQ(manager_->Snapshot().Files.Done, 2);
  ExpectDoneFilesIntact(*res);
}

TEST_F(EngineTest, NameFromServerAndUnknownSize) {
  // A file link whose view page has no title: the scan names it by its ID and
  // the download's Content-Disposition supplies the name.
  auto s = NewScenario();
  auto& f = s.AddFile("", "untitledFile1", "Report final.pdf", 12345);
  f.faults.viewNoTitle = true;
  Serve(s);
  auto res = ScanAndLoad("https://drive.google.com/file/d/untitledFile1/view");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->Nodes.size(), 1u);
  EXPECT_TRUE(res->Nodes[0]->NameFromResponse);
  RunToEnd(Opts());
  const FileUpdate row = Row(0);
  EXPECT_EQ(row.St, Status::Done);
  EXPECT_EQ(row.Size, 12345);
  EXPECT_TRUE(fs::exists(dir_ / "Report final.pdf"));

  // Reported with its new name and path from the rename on.
  ASSERT_TRUE(row.Name);
  EXPECT_EQ(*row.Name, "Report final.pdf");
  // The path equals the name because the link leads to a single file, with no folder above it.
  EXPECT_EQ(*row.Path, "Report final.pdf");
}

TEST_F(EngineTest, FaultsEndInTheRightStatusAndIntactFiles) {
  // A stalled transfer is given up after this time, so the one stall below costs the test a
  // fraction of a second.
  stallTimeout = 300ms;
  auto s = NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  // The fixed seed gives the same drop positions on every run with a given standard library, so a
  // failure here can be repeated.
  std::mt19937 rng(42);
  for (int i = 0; i < 6; ++i) {
    auto& f =
        s.AddFile("rootFolder001", fmt::format("dropFile{:05}", i), fmt::format("drop{}.bin", i), 200000);
    // From 1 to 199999 of 200000 bytes: each connection breaks strictly inside the file, after at
    // least one byte and before the last one.
    f.faults.dropAt = std::uniform_int_distribution<int64_t>(1, 199999)(rng);
    // Two broken connections use up two of the three retries allowed below, which leaves enough
    // attempts to finish the file. The stall, 503 and 429 cases stay within the same allowance.
    f.faults.dropTimes = 2;
  }
  auto& stall = s.AddFile("rootFolder001", "stallFile0001", "stall.bin", 100000);
  stall.faults.stallAt = 40000;
  stall.faults.stallTimes = 1;
  auto& busy = s.AddFile("rootFolder001", "busyFile00001", "busy.bin", 50000);
  busy.faults.failCount = 2;
  busy.faults.failStatus = 503;
  auto& limited = s.AddFile("rootFolder001", "rateLimited01", "limited.bin", 50000);
  limited.faults.failCount = 2;
  limited.faults.failStatus = 429;
  s.AddFile("rootFolder001", "quotaFile0001", "quota.bin", 50000).faults.quota = true;
  s.AddFile("rootFolder001", "unshared00001", "private.bin", 50000).shared = false;
  Serve(s);

  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  ASSERT_TRUE(res);
  RunToEnd(Opts(4, 3));
  const Tick t = manager_->Snapshot();
  // Six dropped files plus stall.bin, busy.bin and limited.bin recover and are done. The file over
  // its quota and the one that is not shared fail despite the three retries.
  EXPECT_EQ(t.Files.Done, 9);
  EXPECT_EQ(t.Files.Failed, 2);
  ExpectDoneFilesIntact(*res);

  const auto quota = Row(IndexOf(*res, "quotaFile0001"));
  EXPECT_EQ(quota.St, Status::Failed);
  EXPECT_EQ(quota.Err, gdrive::errQuotaExceeded(403).message());
  // The failures are collected by the fixture under this mutex, so they are read under it too.
  // They are keyed by the path relative to the download folder.
  std::lock_guard lock(failMu_);
  EXPECT_EQ(failures_.size(), 2u);
  EXPECT_TRUE(failures_.count("Root/quota.bin"));
  EXPECT_TRUE(failures_.count("Root/private.bin"));
}

TEST_F(EngineTest, RetryNoticesThenFailure) {
  stallTimeout = 200ms;
  retryPauseUnit = 150ms;  // pauses of 0.3, 0.9 and 1.5 s
  // Ticks must come more often than the shortest pause of 0.3 s. With one every 20 ms, each
  // "Retrying" text is reported before the next attempt replaces it; at 500 ms the first notice
  // could be missed.
  tickInterval = 20ms;
  auto s = NewScenario();
  auto& f = s.AddFile("", "alwaysStalls1", "stuck.bin", 100000);
  f.faults.stallAt = 1000;
  // With -1 the stall never wears off: every request stops after 1000 bytes, so no attempt can
  // succeed.
  f.faults.stallTimes = -1;
  Serve(s);
  auto res = ScanAndLoad("https://drive.google.com/file/d/alwaysStalls1/view", kGoodKey);
  ASSERT_TRUE(res);
  RunToEnd(Opts(1, 3));
  tickInterval = 500ms;
  // The last text has no "Retrying" prefix: once the retries are used up, the plain cause stays on
  // the row.
  EXPECT_EQ(events_.ErrorsOf(0), (std::vector<std::string>{
                                     "Retrying (1 of 3): The connection stopped responding",
                                     "Retrying (2 of 3): The connection stopped responding",
                                     "Retrying (3 of 3): The connection stopped responding",
                                     "The connection stopped responding",
                                 }));
  // One first attempt and three retries.
  EXPECT_EQ(fake_->Requests("api.media"), 4);
}

TEST_F(EngineTest, NoRetriesMeansFailingAtOnce) {
  stallTimeout = 200ms;
  auto s = NewScenario();
  auto& f = s.AddFile("", "alwaysStalls1", "stuck.bin", 100000);
  f.faults.stallAt = 1000;
  f.faults.stallTimes = -1;
  Serve(s);
  ScanAndLoad("https://drive.google.com/file/d/alwaysStalls1/view", kGoodKey);
  // With zero retries the first stall is final, so the fake sees a single request and the row goes
  // straight to failed.
  RunToEnd(Opts(1, 0));
  EXPECT_EQ(Row(0).St, Status::Failed);
  EXPECT_EQ(fake_->Requests("api.media"), 1);
}

// A tree big enough to still be running when commands arrive; the limit keeps
// it slow.
fakegoogle::Scenario SlowTree(int files, int64_t size) {
  auto s = EngineTest::NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  for (int i = 0; i < files; ++i) {
    // The index is padded, so file 3 gets the ID slowFile00003, as long as the IDs written by hand
    // in the other trees, and the name f03.bin.
    s.AddFile("rootFolder001", fmt::format("slowFile{:05}", i), fmt::format("f{:02}.bin", i), size);
  }
  return s;
}

TEST_F(EngineTest, PauseResumeStop) {
  Serve(SlowTree(4, 400000));
  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  auto o = Opts(2, 3);
  o.LimitBps = 400000;
  ASSERT_TRUE(manager_->Start(o, std::nullopt));
  // Of 1,600,000 bytes only the first 100,000 need to have arrived, so with the limit on most of
  // the work is still ahead when the pause comes.
  ASSERT_TRUE(testing::WaitFor([&] { return manager_->Transferred() >= 100000; })) << Describe();

  manager_->Pause();  // returns only once every transfer has returned
  EXPECT_EQ(manager_->state(), State::Paused);
  Tick t = manager_->Snapshot();
  EXPECT_EQ(t.Files.Active, 0);
  EXPECT_EQ(t.Speed, 0);
  int paused = 0;
  for (auto& u : t.Updates) {
    if (u.St == Status::Paused) {
      ++paused;
      EXPECT_TRUE(u.Err.empty());
    }
  }
  // Only the two files that were being transferred turn to paused, one for each of the two
  // parallel slots. The other two had not begun and keep their status. The empty error text shows
  // that an interruption by the user is not reported as a problem.
  EXPECT_EQ(paused, 2);
  const double elapsed = t.Elapsed;
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(manager_->Snapshot().Elapsed, elapsed) << "elapsed time stands still while paused";
  EXPECT_FALSE(manager_->Load(res)) << "loading is refused while paused";

  // Start while paused resumes with the old options, new ones ignored.
  auto other = o;
  other.Parallel = 7;
  // Neither argument may take effect: the empty selection would leave nothing to download, and
  // Parallel would read 7 instead of 2.
  ASSERT_TRUE(manager_->Start(other, std::vector<int>{}));
  EXPECT_EQ(manager_->state(), State::Running);
  EXPECT_EQ(manager_->summary().Parallel, 2);
  manager_->Pause();

  // Forgets the ticks of the run so far, so the count below covers only what Stop itself sends.
  events_.Clear();
  manager_->Stop();  // paused -> stopped at once, with one tick
  EXPECT_EQ(manager_->state(), State::Stopped);
  EXPECT_EQ(events_.Count(kEventTick), 1);
  manager_->Pause();  // nothing to pause
  EXPECT_EQ(manager_->state(), State::Stopped);

  // A later start continues the interrupted files.
  manager_->SetLimit(0);
  // The limit is lifted in the options as well as on the manager, because a start from the stopped
  // state takes the options it is given, unlike the resume above.
  o.LimitBps = 0;
  RunToEnd(o);
  EXPECT_EQ(manager_->Snapshot().Files.Done, 4);
  ExpectDoneFilesIntact(*res);
  EXPECT_TRUE(manager_->Load(res)) << "loading is accepted once the job is over";
}

TEST_F(EngineTest, PauseDuringRetryPause) {
  stallTimeout = 200ms;
  // The first pause lasts two units, as 0.3 s follows from 150 ms in the test above, so here it is
  // 10 s. Pausing within 4 s is therefore possible only if the wait is cut short.
  retryPauseUnit = 5s;  // a pause long enough to land in
  auto s = NewScenario();
  auto& f = s.AddFile("", "alwaysStalls1", "stuck.bin", 100000);
  f.faults.stallAt = 1000;
  f.faults.stallTimes = -1;
  Serve(s);
  ScanAndLoad("https://drive.google.com/file/d/alwaysStalls1/view", kGoodKey);
  ASSERT_TRUE(manager_->Start(Opts(1, 3), std::nullopt));
  ASSERT_TRUE(testing::WaitFor([&] { return Row(0).St == Status::Retrying; })) << Describe();
  // Waiting to retry counts as active, yet nothing is flowing.
  const Tick waiting = manager_->Snapshot();
  EXPECT_EQ(waiting.Files.Active, 1);
  EXPECT_EQ(waiting.Updates.at(0).Speed, 0);
  const auto before = Clock::now();
  manager_->Pause();
  EXPECT_LT(Clock::now() - before, 4s) << "the pause between attempts is interrupted";
  const auto row = Row(0);
  EXPECT_EQ(row.St, Status::Paused);
  // The "Retrying" notice must not stay behind on a paused row.
  EXPECT_TRUE(row.Err.empty());
  // Still the first request only: the interrupted wait must not end by starting the next attempt.
  EXPECT_EQ(fake_->Requests("api.media"), 1);
}

TEST_F(EngineTest, ParallelCanBeRaisedAndLowered) {
  Serve(SlowTree(6, 300000));
  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  auto o = Opts(1, 0);
  o.LimitBps = 300000;
  ASSERT_TRUE(manager_->Start(o, std::nullopt));
  ASSERT_TRUE(testing::WaitFor([&] { return manager_->summary().Files.Active > 0; })) << Describe();
  // Gives a second transfer time to show up, should the limit of one not be kept.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(manager_->summary().Files.Active, 1);
  manager_->SetParallel(3);
  int active = 0;
  // Polls for at most 5 s (500 rounds of 10 ms) and leaves as soon as three transfers are seen at
  // once. Six files under a speed limit keep enough work waiting to fill the three slots.
  for (int i = 0; i < 500 && active < 3; ++i) {
    active = static_cast<int>(manager_->summary().Files.Active);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(active, 3) << "raising Parallel starts more files without waiting";
  // After lowering, the test asks only that nothing is lost: the transfers beyond the new number
  // must still lead to six intact files. Lifting the limit lets them end quickly.
  manager_->SetParallel(1);
  manager_->SetLimit(0);
  ASSERT_TRUE(events_.WaitFinished());
  EXPECT_EQ(manager_->Snapshot().Files.Done, 6);
  ExpectDoneFilesIntact(*res);
}

TEST_F(EngineTest, RetryFailedRequeues) {
  auto s = NewScenario();
  s.AddFolder("", "rootFolder001", "Root");
  s.AddFile("rootFolder001", "fineFile00001", "fine.bin", 1000);
  auto& flaky = s.AddFile("rootFolder001", "flakyFile0001", "flaky.bin", 1000);
  // One error 500 and then normal answers. With no retries the first run has to fail, and the
  // request made after RetryFailed gets the file.
  flaky.faults.failCount = 1;
  flaky.faults.failStatus = 500;
  Serve(s);
  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  RunToEnd(Opts(2, 0));
  EXPECT_EQ(manager_->Snapshot().Files.Failed, 1);
  // The first run has already sent its finish event. Without clearing it the wait below could end
  // on that one, before the new run is over.
  events_.Clear();
  ASSERT_TRUE(manager_->RetryFailed());
  ASSERT_TRUE(events_.WaitFinished());
  const Tick t = manager_->Snapshot();
  // The counts cover the whole job: fine.bin keeps its result from the first run and flaky.bin
  // joins it.
  EXPECT_EQ(t.Files.Done, 2);
  EXPECT_EQ(t.Files.Failed, 0);
  ExpectDoneFilesIntact(*res);
}

TEST_F(EngineTest, CommandsFromManyThreads) {
  Serve(SlowTree(12, 100000));
  auto res = ScanAndLoad(LinkTo("rootFolder001"), kGoodKey);
  auto o = Opts(3, 2);
  o.LimitBps = 2'000'000;
  ASSERT_TRUE(manager_->Start(o, std::nullopt));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> hammers;
  for (int h = 0; h < 4; ++h) {
    // The thread number is captured by value because the loop variable changes and dies while the
    // thread runs. As the seed it gives each thread its own repeatable series of commands; only
    // the way they interleave differs between runs.
    hammers.emplace_back([&, h] {
      std::mt19937 rng(static_cast<unsigned>(h));
      while (!stop) {
        switch (rng() % 7) {
          case 0:
            manager_->Pause();
            break;
          case 1:
            manager_->Resume();
            break;
          case 2:
            // The range is 0 to 4, so asking for no parallel transfers is among the commands
            // tried.
            manager_->SetParallel(static_cast<int>(rng() % 5));
            break;
          case 3:
            manager_->SetLimit(static_cast<int64_t>(rng() % 3) * 1'000'000);
            break;
          case 4:
            (void)manager_->RetryFailed();
            break;
          case 5:
            (void)manager_->Snapshot();
            break;
          default:
            (void)manager_->Start(o, std::nullopt);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 20));
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  stop = true;
  // Destroying a jthread joins it, and the loops look only at the flag, so the flag has to be set
  // first or this would wait forever. From here on a single thread gives commands.
  hammers.clear();
  // The last random commands may have left a low limit or a parallel count of 0, either of which
  // could keep the job from ending in time.
  manager_->SetLimit(0);
  manager_->SetParallel(4);
  // The commands may have left the job paused, in which case Start resumes it. If it is running or
  // done there is nothing to start.
  if (manager_->state() != State::Running && manager_->state() != State::Done) {
    events_.Clear();
    ASSERT_TRUE(manager_->Start(o, std::nullopt));
  }
  ASSERT_TRUE(testing::WaitFor([&] { return manager_->state() != State::Running; })) << Describe();
  (void)manager_->RetryFailed();
  // Files that ran out of retries during the commands are queued again just before this. If there
  // were none, the job is not running and the wait ends at once.
  ASSERT_TRUE(testing::WaitFor([&] { return manager_->state() != State::Running; })) << Describe();
  // However the commands fell, every file was fetched once and ends "done":
  // a file finished just before a pause is not taken up again.
  const auto counts = manager_->Snapshot().Files;
  EXPECT_EQ(counts.Done, 12) << Describe();
  ExpectDoneFilesIntact(*res);
}

}  // namespace
}  // namespace solvane::engine
