// Scans, downloads, the engine's events as the window sees them, keep-awake
// and the close question.
#include <fstream>

#include "app/app_fixture.h"
#include "settings/settings.h"

namespace solvane::app::testing {
namespace {

std::string FileBytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(AppTest, ScanGivesTheTreeAndRemembersTheLink) {
  ServeGoogle();
  auto s = settings::Defaults();
  s.APIKey = kGoodKey;  // exact sizes come from the API
  ASSERT_TRUE(settings::Save(s));
  Launch();
  Must("AcceptTerms");
  const Json scan = Must("Scan", Json::array({std::string("  ") + kRootLink + "\n" + kRootLink + "  "}));
  EXPECT_EQ(scan["title"], "Holiday");
  EXPECT_EQ(scan["usingAPI"], true);
  EXPECT_EQ(scan["tick"]["state"], "ready");
  // The page's form: one array per field, entry i for node i.
  const auto& nodes = scan["nodes"];
  ASSERT_EQ(nodes["count"], 6);
  for (const char* col : {"parent", "depth", "size", "name", "mime", "flags"}) {
    EXPECT_EQ(nodes[col].size(), 6U) << col;
  }
  const auto photo = static_cast<size_t>(IndexOf(scan, "Holiday/Photos/c.jpg"));
  EXPECT_EQ(nodes["depth"][photo], 2);
  EXPECT_EQ(nodes["size"][photo], 50000);
  EXPECT_EQ(nodes["name"][photo], "c.jpg");
  EXPECT_EQ(nodes["flags"][photo], 0);  // a file that can be downloaded
  EXPECT_EQ(nodes["flags"][0], 1);      // a folder
  EXPECT_EQ(nodes["mimes"][nodes["mime"][0].get<size_t>()], "application/vnd.google-apps.folder");
  const auto form = static_cast<size_t>(IndexOf(scan, "Holiday/Survey"));
  const int formFlags = nodes["flags"][form].get<int>();
  EXPECT_EQ(formFlags & 1, 0);
  ASSERT_GT(formFlags >> 1, 0);
  EXPECT_FALSE(nodes["reasons"][static_cast<size_t>((formFlags >> 1) - 1)].get<std::string>().empty());
  // The first tick's rows say only what the nodes don't: nothing, for a
  // fresh scan.
  EXPECT_TRUE(scan["tick"]["updates"].is_null()) << scan["tick"];

  // The first progress report is always sent.
  ASSERT_FALSE(shell_.Events("scan:progress").empty());
  EXPECT_TRUE(shell_.Events("scan:progress")[0].JSON().contains("folders"));

  // The whole paste, trimmed, once.
  const auto recent = settings::Load().RecentLinks;
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1U);
  EXPECT_EQ((*recent)[0], std::string(kRootLink) + "\n" + kRootLink);
  Must("Scan", Json::array({std::string(kRootLink) + "\n" + kRootLink}));
  EXPECT_EQ(settings::Load().RecentLinks->size(), 1U);

  FlushUsage();
  auto scans = UsageEvents("scan");
  ASSERT_EQ(scans.size(), 2U);
  const auto& p = scans[0]["props"];
  EXPECT_EQ(p["ok"], true);
  EXPECT_EQ(p["links"], 1);  // the same folder twice is one link
  EXPECT_EQ(p["kind"], "folder");
  EXPECT_EQ(p["files"], 4);
  EXPECT_EQ(p["sizesKnown"], false);  // the form has no size
  EXPECT_EQ(p["bytes"], 120000 + 3000 + 50000);
  EXPECT_EQ(p["api"], true);
  EXPECT_EQ(scans[0].dump().find("Holiday"), std::string::npos) << "no names in reports";
}

TEST_F(AppTest, ScanFailures) {
  auto world = World();
  world.Find("fldAppSub000000000001")->shared = false;
  world.AddFolder("", "fldAppHidden000000001", "Hidden").shared = false;
  ServeGoogle(std::move(world));
  Launch();
  Must("AcceptTerms");

  EXPECT_EQ(ErrorOf(Call("Scan", Json::array({"just some words"}))),
            gdrive::ParseLinks("just some words").Err->message());
  const std::string notShared =
      ErrorOf(Call("Scan", Json::array({"https://drive.google.com/drive/folders/fldAppHidden000000001"})));
  EXPECT_EQ(notShared.find("Couldn't reach"), std::string::npos) << notShared;
  EXPECT_FALSE(notShared.empty());

  // One good link and a line of text: the good link is scanned.
  EXPECT_TRUE(Call("Scan", Json::array({std::string("hello\n") + kRootLink})));

  // Google answering only errors counts as unreachable.
  google_->Update([](fakegoogle::Scenario& sc) {
    sc.server.failCount = 1000;
    sc.server.failStatus = 503;
  });
  EXPECT_EQ(ErrorOf(Call("Scan", Json::array({kRootLink}))),
            "Couldn't reach Google Drive. Check your internet connection and try again.");
  auto report = app_->diagnostics();
  EXPECT_NE(report.find("scanning " + std::string(kRootLink)), std::string::npos) << report;
  // A long paste around the link shows only its start in the problem list.
  const std::string tail(5000, 'z');
  EXPECT_FALSE(Call("Scan", Json::array({std::string(kRootLink) + "\n" + tail})));
  report = app_->diagnostics();
  EXPECT_EQ(report.find(tail.substr(0, 300)), std::string::npos) << "the whole paste was kept";
  EXPECT_NE(report.find("scanning " + std::string(kRootLink)), std::string::npos) << report;

  FlushUsage();
  auto scans = UsageEvents("scan");
  ASSERT_GE(scans.size(), 3U);
  EXPECT_EQ(scans.back()["props"]["ok"], false);
  EXPECT_EQ(scans.back()["props"]["errorKind"], "network");
}

TEST_F(AppTest, AFailedScanWithAKeyMasksItInTheProblemList) {
  ServeGoogle();
  Launch();
  Must("AcceptTerms");
  auto s = Must("GetSettings");
  s["apiKey"] = kGoodKey;
  Must("SaveSettings", Json::array({s}));
  google_->Update([](fakegoogle::Scenario& sc) {
    sc.server.failCount = 100;
    sc.server.failStatus = 500;
  });
  EXPECT_FALSE(Call("Scan", Json::array({kRootLink})));
  const auto report = app_->diagnostics();
  EXPECT_EQ(report.find(kGoodKey), std::string::npos) << report;
}

TEST_F(AppTest, ASecondScanCancelsTheFirst) {
  auto world = World();
  world.server.latencyMs = 300;
  ServeGoogle(std::move(world));
  Launch();
  Must("AcceptTerms");
  Must("CancelScan");  // nothing running: nothing happens

  Result<Json> first = Fail("not run");
  std::thread t([&] { first = Call("Scan", Json::array({kRootLink})); });
  ASSERT_TRUE(shell_.WaitEvent("scan:progress") || true);
  std::this_thread::sleep_for(100ms);  // let the first scan start listing
  auto second = Call("Scan", Json::array({"https://drive.google.com/drive/folders/fldAppSub000000000001"}));
  t.join();
  EXPECT_EQ(ErrorOf(first), "scan cancelled");
  ASSERT_TRUE(second) << ErrorOf(second);
  EXPECT_EQ((*second)["title"], "Photos");

  // CancelScan ends a running scan the same way.
  std::thread t2([&] { first = Call("Scan", Json::array({kRootLink})); });
  std::this_thread::sleep_for(100ms);
  Must("CancelScan");
  t2.join();
  EXPECT_EQ(ErrorOf(first), "scan cancelled");
  EXPECT_EQ(app_->diagnostics().find("scan cancelled"), std::string::npos);
}

TEST_F(AppTest, DownloadEndToEnd) {
  ServeGoogle();
  auto s = settings::Defaults();
  s.OpenWhenDone = true;
  s.PreventSleep = true;
  ASSERT_TRUE(settings::Save(s));
  Launch();
  Must("AcceptTerms");
  const Json scan = Must("Scan", Json::array({kRootLink}));
  Must("Start", Json::array({nullptr}));
  WaitState("done");
  ASSERT_TRUE(shell_.WaitEvent("job:finished"));

  const fs::path dl = s.DownloadDir;
  const auto snap = google_->Snapshot();
  for (const char* id : {"filAppA000000000000001", "filAppB000000000000001", "filAppC000000000000001"}) {
    const auto* item = snap.Find(id);
    const fs::path local = item->parent == "fldAppSub000000000001" ? dl / "Holiday" / "Photos" / item->name
                                                                   : dl / "Holiday" / item->name;
    EXPECT_EQ(FileBytes(local), fakegoogle::ContentBytes(*item)) << local;
  }
  const auto finished = shell_.Events("job:finished");
  ASSERT_EQ(finished.size(), 1U);
  EXPECT_EQ(finished[0].JSON()["done"], 3);

  // Titles: set only when they change, and back to the name at the end.
  const auto titles = shell_.Titles();
  ASSERT_FALSE(titles.empty());
  for (size_t i = 1; i < titles.size(); ++i) EXPECT_NE(titles[i], titles[i - 1]);
  EXPECT_EQ(titles.back(), "Solvane Downloader");
  // Open when done: the job's folder, once.
  EXPECT_EQ(shell_.Opened(), std::vector<std::string>{(dl / "Holiday").string()});
  EXPECT_FALSE(power::Held());

  FlushUsage();
  auto jobs = UsageEvents("job");
  ASSERT_EQ(jobs.size(), 1U);
  EXPECT_EQ(jobs[0]["props"]["result"], "done");
  EXPECT_EQ(jobs[0]["props"]["filesDone"], 3);
  EXPECT_EQ(jobs[0]["props"]["bytes"], 173000);
}

TEST_F(AppTest, WindowTitles) {
  struct Case {
    engine::State state;
    double percent;
    const char* title;
  };
  const Case cases[] = {
      {engine::State::Running, 0.9, "0% \u00b7 Solvane Downloader"},
      {engine::State::Running, 41.99, "41% \u00b7 Solvane Downloader"},
      {engine::State::Running, 100, "100% \u00b7 Solvane Downloader"},
      {engine::State::Running, 7.2, "7% \u00b7 Solvane Downloader"},
      {engine::State::Paused, 42.7, "Paused 42% \u00b7 Solvane Downloader"},
      {engine::State::Done, 100, "Solvane Downloader"},
      {engine::State::Ready, 0, "Solvane Downloader"},
      {engine::State::Stopped, 50, "Solvane Downloader"},
  };
  for (const auto& c : cases) EXPECT_EQ(WindowTitle(c.state, c.percent), c.title) << c.percent;
}

// A world whose one big file stalls after its first bytes, so a job stays running.
fakegoogle::Scenario Stalling() {
  fakegoogle::Scenario s;
  s.name = "stall";
  s.AddFolder("", "fldAppStall0000000001", "Slow");
  auto& f = s.AddFile("fldAppStall0000000001", "filAppStall00000000001", "big.bin", 4 << 20);
  f.faults.stallAt = 100000;
  f.faults.stallTimes = -1;
  return s;
}
constexpr const char* kStallLink = "https://drive.google.com/drive/folders/fldAppStall0000000001";

TEST_F(AppTest, KeepAwakeFollowsTheJobState) {
  ServeGoogle(Stalling());
  auto s = settings::Defaults();
  s.PreventSleep = true;
  ASSERT_TRUE(settings::Save(s));
  Launch();
  Must("AcceptTerms");
  Must("Scan", Json::array({kStallLink}));
  const auto tasks0 = power::testing::TasksStarted();
  Must("Start", Json::array({nullptr}));
  WaitState("running");
  EXPECT_TRUE(power::Held());
  Must("Pause");
  EXPECT_FALSE(power::Held());
  size_t mark = shell_.EventCount();
  Must("Resume");
  WaitState("running", mark);
  EXPECT_TRUE(power::Held());
  EXPECT_EQ(power::testing::TasksStarted() - tasks0, 2U) << "one hold per change to running, none per tick";

  // Turned off while running: kept until the state next changes, then never taken.
  s = settings::Load();
  auto page = settings::ToJSON(s);
  page["preventSleep"] = false;
  Must("SaveSettings", Json::array({page}));
  EXPECT_TRUE(power::Held());
  Must("Pause");
  EXPECT_FALSE(power::Held());
  mark = shell_.EventCount();
  Must("Resume");
  WaitState("running", mark);
  EXPECT_FALSE(power::Held());
  Must("Stop");
  EXPECT_TRUE(shell_.WaitFor([&] { return liveHolds_->load() == 0; }, 10s)) << "every hold given back";
}

// Neither the service nor the relay answers while a job runs and messages
// wait: the shutdown still ends by its deadline, the job stopped, and
// everything unsent (the session's end, the job's report, the message) is
// written for the next start.
TEST_F(AppTest, ShutdownKeepsToItsDeadlineWhenNothingAnswers) {
  ServeGoogle(Stalling());
  SilentPort silent;
  Config cfg = TestConfig();
  cfg.service.connectTo = {silent.ConnectTo("service.test")};
  cfg.relay.connectTo = {silent.ConnectTo("relay.test")};
  Launch(cfg);
  Must("AcceptTerms");
  app_->beginSession();
  app_->outbox().Add(feedback::NewEvent("support", "id-1", "1.3.0"));
  Must("Scan", Json::array({kStallLink}));
  Must("Start", Json::array({nullptr}));
  WaitState("running");

  auto [until, cancel] = WithTimeout(Context::Background(), 800ms);
  const auto began = std::chrono::steady_clock::now();
  app_->cancelWork();
  app_->shutdown(until);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_LT(took, 3s) << "the shutdown outlived its deadline";
  EXPECT_FALSE(app_->manager().Busy());

  const fs::path data = cfg.dataDir;
  const std::string events = solvane::testing::Sandbox::ReadFile(data / "events.json");
  EXPECT_NE(events.find("\"session_end\""), std::string::npos) << events;
  EXPECT_NE(events.find("\"stopped\""), std::string::npos) << "the job's report: " << events;
  const std::string outbox = solvane::testing::Sandbox::ReadFile(data / "outbox.json");
  EXPECT_NE(outbox.find("id-1"), std::string::npos) << outbox;
}

TEST_F(AppTest, CloseQuestionByJobState) {
  ServeGoogle(Stalling());
  Launch();
  Must("AcceptTerms");
  // Idle and ready close at once.
  EXPECT_FALSE(app_->beforeClose());
  Must("Scan", Json::array({kStallLink}));
  EXPECT_FALSE(app_->beforeClose());
  EXPECT_TRUE(shell_.Questions().empty());

  Must("Start", Json::array({nullptr}));
  WaitState("running");
  ASSERT_TRUE(shell_.WaitFor([&] { return app_->manager().Transferred() >= 100000; }));
  shell_.SetAnswer(false);  // "No": nothing changes
  EXPECT_TRUE(app_->beforeClose());
  ASSERT_EQ(shell_.Questions().size(), 1U);
  EXPECT_EQ(
      shell_.Questions()[0],
      "Solvane Downloader\nDownloads are still in progress.\n\nQuit anyway? Unfinished files will continue "
      "from where they stopped next time you download the same link.");
  EXPECT_EQ(app_->manager().state(), engine::State::Running);

  Must("Pause");
  EXPECT_TRUE(app_->beforeClose());  // paused asks too
  EXPECT_EQ(shell_.Questions().size(), 2U);

  app_->quitting = true;  // the installer is quitting: no question
  EXPECT_FALSE(app_->beforeClose());
  EXPECT_EQ(shell_.Questions().size(), 2U);
  app_->quitting = false;

  Must("Resume");
  shell_.SetAnswer(std::nullopt);  // a question that can't be shown counts as "Yes"
  EXPECT_FALSE(app_->beforeClose());
  EXPECT_EQ(app_->manager().state(), engine::State::Stopped);
  // The partial file stays for a later resume.
  const fs::path part = fs::path(settings::Load().DownloadDir) / "Slow" / "big.bin.part";
  EXPECT_TRUE(fs::exists(part)) << part;
  EXPECT_FALSE(app_->beforeClose());  // stopped closes at once
}

TEST_F(AppTest, EngineEventsBeforeStartUpAreDropped) {
  ServeGoogle();
  Build();
  ASSERT_TRUE(app_->AcceptTerms());
  ASSERT_TRUE(app_->Scan(kRootLink));
  ASSERT_TRUE(app_->Start(std::nullopt));
  for (int i = 0; i < 2000 && app_->manager().state() != engine::State::Done; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(app_->manager().state(), engine::State::Done);
  EXPECT_TRUE(shell_.Events().empty());
  EXPECT_TRUE(shell_.Titles().empty());
}

TEST_F(AppTest, FailedFilesAreReportedAndRetried) {
  auto world = World();
  world.Find("filAppB000000000000001")->faults.failCount = 1000;
  world.Find("filAppB000000000000001")->faults.failStatus = 500;
  world.Find("filAppC000000000000001")->faults.failCount = 1000;
  world.Find("filAppC000000000000001")->faults.failStatus = 500;
  ServeGoogle(std::move(world));
  auto s = settings::Defaults();
  s.Retries = 0;
  ASSERT_TRUE(settings::Save(s));
  Launch();
  Must("AcceptTerms");
  Must("Scan", Json::array({kRootLink}));
  Must("Start", Json::array({nullptr}));
  // The run's last event: nothing of it can arrive after the mark below.
  ASSERT_TRUE(shell_.WaitEvent("job:finished"));
  const auto report = app_->diagnostics();
  EXPECT_NE(report.find("download Holiday/b.txt"), std::string::npos) << report;

  // The retry takes long enough for a tick to see it running.
  google_->Update([](fakegoogle::Scenario& sc) {
    auto& b = sc.Find("filAppB000000000000001")->faults;
    b.failCount = 0;
    b.latencyMs = 300;
  });
  const size_t mark = shell_.EventCount();
  Must("RetryFailed");
  ASSERT_TRUE(shell_.WaitEvent("job:finished", nullptr, mark));

  FlushUsage();
  auto jobs = UsageEvents("job");
  ASSERT_EQ(jobs.size(), 2U);
  EXPECT_EQ(jobs[0]["props"]["result"], "partial");
  EXPECT_EQ(jobs[0]["props"]["filesFailed"], 2);
  auto errors = UsageEvents("error");
  ASSERT_GE(errors.size(), 1U);
  EXPECT_EQ(errors[0]["props"]["count"], 2);
  EXPECT_EQ(jobs[1]["props"]["filesDone"], 2);
}

TEST_F(AppTest, StartRefusals) {
  ServeGoogle();
  Launch();
  Must("AcceptTerms");
  EXPECT_EQ(ErrorOf(Call("Start", Json::array({nullptr}))), "scan a link first");
  Must("Scan", Json::array({kRootLink}));
  // A download folder that can't be made: a file sits where a parent folder should be.
  const auto blocker = sandbox_.home() / "blocker";
  std::ofstream(blocker) << "x";
  auto page = Must("GetSettings");
  page["downloadDir"] = (blocker / "dl").string();
  Must("SaveSettings", Json::array({page}));
  EXPECT_EQ(ErrorOf(Call("Start", Json::array({nullptr}))),
            "Can't save files in " + (blocker / "dl").string() + ". Choose a different download folder.");
  EXPECT_NE(app_->diagnostics().find("download folder"), std::string::npos);
}

TEST_F(AppTest, ScanWhileADownloadRuns) {
  ServeGoogle(Stalling());
  Launch();
  Must("AcceptTerms");
  Must("Scan", Json::array({kStallLink}));
  Must("Start", Json::array({nullptr}));
  WaitState("running");
  EXPECT_EQ(ErrorOf(Call("Scan", Json::array({kStallLink}))),
            "A download is in progress. Stop it before opening another link.");
  Must("Pause");
  EXPECT_EQ(ErrorOf(Call("Scan", Json::array({kStallLink}))),
            "A download is in progress. Stop it before opening another link.");
  Must("Stop");
  EXPECT_TRUE(Call("Scan", Json::array({kStallLink})));
}

// A page brought back after its process died asks for the job and gets the
// running one, with its tree and current figures.
TEST_F(AppTest, GetJobGivesAReloadedPageTheRunningJob) {
  ServeGoogle();
  Launch();
  Must("AcceptTerms");
  EXPECT_TRUE(Must("GetJob").is_null());
  const Json scan = Must("Scan", Json::array({kRootLink}));
  google_->Update([](fakegoogle::Scenario& sc) {
    auto& f = *sc.Find("filAppA000000000000001");
    f.faults.stallAt = 10;
    f.faults.stallTimes = -1;
  });
  Must("Start", Json::array({nullptr}));
  WaitState("running");
  const Json job = Must("GetJob");
  EXPECT_EQ(job["title"], scan["title"]);
  // The same tree; sizes may have been learned since the scan.
  EXPECT_EQ(Paths(job), Paths(scan));
  EXPECT_EQ(job["tick"]["state"], "running");
  Must("Stop");
}

// A retry with nothing failed starts no run, so no job is reported for it,
// and no job's duration is ever negative.
TEST_F(AppTest, ARetryThatStartsNothingReportsNoJob) {
  ServeGoogle();
  Launch();
  Must("AcceptTerms");
  Must("Scan", Json::array({kRootLink}));
  Must("Start", Json::array({nullptr}));
  WaitState("done");
  Must("RetryFailed");
  app_->endSession();
  FlushUsage();
  const auto jobs = UsageEvents("job");
  EXPECT_EQ(jobs.size(), 1U);
  for (const auto& j : jobs) {
    EXPECT_GE(j["props"]["durationSec"].get<int64_t>(), 0);
    EXPECT_NE(j["props"]["result"], "stopped") << "a retry that started nothing was reported as a job";
  }
}

}  // namespace
}  // namespace solvane::app::testing
