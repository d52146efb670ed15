// The identity and install report, update checks and installs, the support
// form, the session reports and the diagnostics report, against the fake
// maker's service and relay.
#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "app/app_fixture.h"
#include "install/install.h"
#include "settings/settings.h"

namespace solvane::app::testing {
namespace {

using fakes::FakeService;
using fakes::Reply;
using fakes::Route;

// The body is an empty JSON object whatever the status, so a caller that parses it gets valid JSON
// with no fields, and the status alone decides how the call went.
Reply Status(int status) {
  Reply r;
  r.status = status;
  r.body = "{}";
  return r;
}

// The length check also rejects an empty string, which the character search alone would let
// through because it finds no wrong character in it. Uppercase digits fail, so a test using this
// also pins the lowercase form.
bool IsHexID(const std::string& s) {
  return s.size() == 32 && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// ---- install report ----

TEST_F(AppTest, InstallReportDecidesNewSameOrUpdate) {
  // `before` is the record on disk when the report starts, with nullopt for none at all. An empty
  // `prev` means that no previous version may be reported.
  struct Case {
    std::optional<install::Record> before;
    const char* type;
    const char* prev;
  };
  // The running version is 1.3.0. No record gives "install", a record of 1.3.0 gives "reinstall",
  // and a record of 1.2.0 gives "update" with that version as the previous one. A record with an
  // empty version still proves an earlier install, so it is an "update", but there is no previous
  // version to name.
  const Case cases[] = {
      {std::nullopt, "install", ""},
      {install::Record{"0123456789abcdef0123456789abcdef", "1.3.0", "/x", true, false}, "reinstall", ""},
      {install::Record{"0123456789abcdef0123456789abcdef", "1.2.0", "/x", true, false}, "update", "1.2.0"},
      {install::Record{"0123456789abcdef0123456789abcdef", "", "/x", false, false}, "update", ""},
  };
  for (const auto& c : cases) {
    // Each row must see just the record it writes itself. Without the wipe, the record left by the
    // row before would be found, and a row with no record could not report a new install.
    fs::remove_all(sandbox_.userRegistry());
    if (c.before) {
      ASSERT_TRUE(install::Write(*c.before));
    }
    // The fake service lives through the whole loop, so its counts keep growing. Taking them first
    // lets each row check that it added exactly one request to each route.
    const size_t ingest0 = service_.Count(Route::kIngest);
    const size_t relay0 = service_.Count(Route::kRelay);
    ASSERT_TRUE(reportInstall(TestConfig()));

    const auto after = install::Read();
    // With no earlier record a fresh identifier has to be made up. With one, the old identifier
    // must survive, or the same installation would be counted as a new one.
    EXPECT_TRUE(IsHexID(after.InstallID)) << c.type;
    if (c.before) {
      EXPECT_EQ(after.InstallID, c.before->InstallID) << c.type;
    }
    EXPECT_EQ(after.Version, "1.3.0");
    // The rows with a record start from "/x", so this shows that the report rewrites the folder to
    // that of the running program rather than keeping the old one.
    EXPECT_EQ(after.InstallDir, exe_.parent_path().string());
    EXPECT_TRUE(after.PingSent);

    ASSERT_EQ(service_.Count(Route::kIngest), ingest0 + 1) << c.type;
    const auto ingest = service_.Requests(Route::kIngest).back().Json();
    EXPECT_EQ(ingest["installId"], after.InstallID);
    EXPECT_EQ(ingest["source"], "installer");
    EXPECT_EQ(ingest["events"][0]["type"], c.type);
    // The field must be left out, not sent empty, when there is no previous version. The relay
    // check further down is looser: its default of "" accepts a missing field as well as an empty
    // one.
    EXPECT_EQ(ingest["events"][0]["props"].contains("prevVersion"), std::string(c.prev) != "") << c.type;

    ASSERT_EQ(service_.Count(Route::kRelay), relay0 + 1);
    const auto relay = service_.Requests(Route::kRelay).back().Json()["event"];
    EXPECT_EQ(relay["type"], c.type);
    EXPECT_EQ(relay["source"], "installer");
    EXPECT_EQ(relay.value("prevVersion", ""), c.prev);
  }
}

TEST_F(AppTest, InstallReportPingSent) {
  struct Case {
    bool serviceConfigured;
    bool serviceUp;
    bool relayUp;
    bool pingSent;
  };
  // The relay's result counts only when no service is configured. In the second row the relay
  // accepts the report, yet the flag stays false because the configured service answered 503.
  const Case cases[] = {
      {true, true, false, true},   // the service alone is enough
      {true, false, true, false},  // a configured service that failed decides
      {false, false, true, true},  // not configured: the relay decides
      {false, false, false, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(sandbox_.userRegistry());
    service_.Script(Route::kIngest, {Status(c.serviceUp ? 200 : 503)});
    service_.Script(Route::kRelay, {c.relayUp ? FakeService::Json(200, {{"ok", true}})
                                              : FakeService::Json(500, {{"ok", false}, {"error", "down"}})});
    Config cfg = TestConfig();
    // An empty base address is what makes the service count as not configured. That differs from a
    // service that is configured but answers with an error, and the table keeps the two cases
    // apart.
    if (!c.serviceConfigured) cfg.service.baseURL.clear();
    // The call succeeds even in the rows where nothing was delivered. Failed delivery shows up in
    // the record's PingSent, not in the return value.
    ASSERT_TRUE(reportInstall(cfg));
    EXPECT_EQ(install::Read().PingSent, c.pingSent) << c.serviceConfigured << c.serviceUp << c.relayUp;
  }
}

// ---- identity ----

TEST_F(AppTest, IdentityOfAPortableCopy) {
  Launch();
  // The test runs this start-up step by hand, so it can look at the settings right after it and
  // decide itself when to wait for the network.
  app_->initIdentity();
  const auto id = settings::Load().InstallID;
  EXPECT_TRUE(IsHexID(id));
  // Read before waitIdle(), so the identifier has to be marked as reported by the time
  // initIdentity() returns, not when a delivery completes later.
  EXPECT_EQ(settings::Load().ReportedID, id);
  // The relay request is made in the background. Counting requests before the app is idle would
  // race with it.
  app_->waitIdle();
  ASSERT_EQ(service_.Count(Route::kRelay), 1U);
  const auto relay = service_.Requests(Route::kRelay)[0].Json()["event"];
  EXPECT_EQ(relay["type"], "first_run");
  EXPECT_EQ(relay["source"], "portable");
  EXPECT_EQ(relay["installId"], id);
  // Usage events are collected first and sent in batches, so they have to be flushed before
  // UsageEvents() can find them at the service.
  FlushUsage();
  ASSERT_EQ(UsageEvents("first_run").size(), 1U);
  EXPECT_EQ(UsageEvents("first_run")[0]["props"]["source"], "portable");

  // The next start reports nothing and keeps the identifier.
  app_.reset();
  Launch();
  app_->initIdentity();
  app_->waitIdle();
  EXPECT_EQ(settings::Load().InstallID, id);
  // The total is still 1 because the fake service outlives both app objects: the one request is
  // the first start's.
  EXPECT_EQ(service_.Count(Route::kRelay), 1U);
}

TEST_F(AppTest, IdentityFromTheInstallRecord) {
  // The settings hold one identifier, already reported, while the install record holds another
  // whose ping was not sent. The record's identifier must win and replace the one in the settings,
  // and it is then reported as an install.
  auto s = settings::Defaults();
  s.InstallID = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  s.ReportedID = s.InstallID;
  ASSERT_TRUE(settings::Save(s));
  const std::string recorded = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
  ASSERT_TRUE(install::Write({recorded, "1.3.0", exe_.parent_path().string(), false, false}));
  // One failure is scripted, so the first attempt is refused and the later flushOutbox() gets the
  // route's normal answer.
  service_.Script(Route::kRelay, {FakeService::Json(500, {{"ok", false}, {"error", "down"}})});

  Launch();
  app_->initIdentity();
  app_->waitIdle();
  EXPECT_EQ(settings::Load().InstallID, recorded);
  // The identifier is marked as reported although the relay refused it. From here the outbox owns
  // the retry; if the mark waited for delivery, the next start would queue the same report a
  // second time.
  EXPECT_EQ(settings::Load().ReportedID, recorded);
  // The relay was down: the report waits in the outbox.
  ASSERT_EQ(app_->outbox().Len(), 1U);
  FlushUsage();
  ASSERT_EQ(UsageEvents("install").size(), 1U);
  // Two fields are called source. The one in the event's props says that the app made the report,
  // while the one on the whole ingest request, checked next, still says "installer".
  EXPECT_EQ(UsageEvents("install")[0]["props"]["source"], "app");
  EXPECT_EQ(service_.Requests(Route::kIngest).back().Json()["source"], "installer");

  // Delivered by a later attempt, with the source that says why.
  app_->flushOutbox();
  app_->waitIdle();
  const auto relay = service_.Requests(Route::kRelay).back().Json()["event"];
  EXPECT_EQ(relay["type"], "install");
  EXPECT_EQ(relay["source"], "app (installer was offline)");
  EXPECT_EQ(app_->outbox().Len(), 0U);

  // A second start reports nothing.
  app_.reset();
  // Counted once the first app object is gone, so a request it still sent while closing isn't
  // blamed on the second start.
  const size_t relays = service_.Count(Route::kRelay);
  Launch();
  app_->initIdentity();
  app_->waitIdle();
  EXPECT_EQ(service_.Count(Route::kRelay), relays);
}

// ---- updates and news ----

cloud::CheckResult WithNotices(std::optional<cloud::Update> offer) {
  // Builds a check result with two notices that differ in identifier and link: 7 has an https
  // address and 8 a plain http one. Passing nullopt gives an answer with notices but no update.
  cloud::CheckResult r;
  r.Update = std::move(offer);
  cloud::Announcement a;
  a.ID = 7;
  a.Title = "Hello";
  a.CTAURL = "https://example.com/news";
  a.Dismissible = true;
  // Copied after all the common fields are set, so notice 8 can be dismissed too; the test below
  // relies on that.
  cloud::Announcement b = a;
  b.ID = 8;
  b.CTAURL = "http://example.com/plain";
  r.Announcements = {a, b};
  return r;
}

TEST_F(AppTest, UpdateChecksAndNotices) {
  Launch();
  auto before = Must("GetUpdate");
  EXPECT_EQ(before["state"], "none");
  EXPECT_EQ(before["current"], "1.3.0");
  EXPECT_EQ(before["checked"], "");
  EXPECT_EQ(before["canInstall"], false);

  const auto offer = service_.Offer("1.4.0", "installer bytes");
  // A default answer stays in place for repeated checks, which matters because the same offer is
  // fetched twice below to show that it is counted once.
  service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(WithNotices(offer)));
  auto info = Must("CheckForUpdates");
  EXPECT_EQ(info["state"], "available");
  EXPECT_EQ(info["version"], "1.4.0");
  EXPECT_NE(info["checked"], "");
  Must("CheckForUpdates");
  // The check sends the running version, not the one on offer, even after 1.4.0 has become known.
  EXPECT_EQ(service_.Requests(Route::kCheck).back().Param("version"), "1.3.0");
  EXPECT_FALSE(shell_.Events("cloud:update").empty());
  ASSERT_FALSE(shell_.Events("cloud:notices").empty());

  auto notices = Must("GetNotices");
  ASSERT_EQ(notices.size(), 2U);
  EXPECT_EQ(notices[0]["seen"], false);
  // The repeated 7 and the unknown 99 must both drop out. What is saved is a list holding 7 once,
  // and one announcement_seen event is counted, although 7 is passed three times over the two
  // calls.
  Must("MarkNoticesSeen", Json::array({Json::array({7, 7, 99})}));
  Must("MarkNoticesSeen", Json::array({Json::array({7})}));  // already seen: nothing
  EXPECT_EQ(Must("GetNotices")[0]["seen"], true);
  EXPECT_EQ(settings::Load().SeenNotices, (settings::NoticeList{{7}}));
  Must("DismissNotice", Json::array({8}));
  Must("DismissNotice", Json::array({42}));  // not current: nothing
  EXPECT_EQ(Must("GetNotices")[1]["dismissed"], true);
  Must("OpenNotice", Json::array({7}));
  Must("OpenNotice", Json::array({8}));  // plain http: not opened
  EXPECT_EQ(shell_.URLs(), std::vector<std::string>{"https://example.com/news"});

  // The counts cover all the calls above. Two checks give one update_offered and one feature
  // event, and each notice action gives one event although it was called twice, because the second
  // call had nothing to do.
  FlushUsage();
  EXPECT_EQ(UsageEvents("update_offered").size(), 1U) << "once per version per run";
  EXPECT_EQ(UsageEvents("announcement_seen").size(), 1U);
  EXPECT_EQ(UsageEvents("announcement_dismissed").size(), 1U);
  EXPECT_EQ(UsageEvents("announcement_clicked").size(), 1U);
  EXPECT_EQ(UsageEvents("feature").size(), 1U);  // check_updates once

  // An empty version is no offer.
  cloud::Update empty;
  // The optional holds a value here, so the answer does contain an update object, just a blank
  // one. It must also replace the 1.4.0 offer found earlier, which takes the state from
  // "available" back to "none".
  service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(WithNotices(empty)));
  EXPECT_EQ(Must("CheckForUpdates")["state"], "none");

  service_.SetDefault(Route::kCheck, Status(500));
  EXPECT_EQ(ErrorOf(Call("CheckForUpdates")),
            "Couldn't check for updates. Check your internet connection and try again.");
  // The user gets a plain sentence, while the diagnostics report keeps a note of what was being
  // done when it failed.
  EXPECT_NE(app_->diagnostics().find("checking for updates"), std::string::npos);
}

TEST_F(AppTest, UpdateChecksWithoutAService) {
  Config cfg = TestConfig();
  cfg.service.baseURL.clear();
  Launch(cfg);
  EXPECT_EQ(ErrorOf(Call("CheckForUpdates")), "Update checks aren't available in this copy.");
  EXPECT_EQ(app_->diagnostics().find("checking for updates"), std::string::npos) << "not logged";
  // AppInfo gives this flag as the text "false", not as a JSON boolean, so code that tests it for
  // truth would take it for set.
  EXPECT_EQ(Must("AppInfo")["cloud"], "false");
}

TEST_F(AppTest, InstallUpdateRefusalsAndThePortableCopy) {
  Launch();
  EXPECT_EQ(ErrorOf(Call("InstallUpdate")), "There's no update to install right now.");

  auto offer = service_.Offer("1.4.0", "installer bytes");
  service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(WithNotices(offer)));
  Must("CheckForUpdates");
  // Portable: the verified address opens in the browser; nothing downloads.
  Must("InstallUpdate");
  // The browser gets exactly the address from the signed offer. The state stays "available"
  // because this copy can't tell whether the user went on to install it.
  EXPECT_EQ(shell_.URLs(), std::vector<std::string>{offer.URL});
  EXPECT_EQ(Must("GetUpdate")["state"], "available");
  EXPECT_EQ(service_.Count(Route::kFile), 0U);

  // An offer whose signature doesn't verify is never offered; a mandatory one
  // this copy can't install can always be put off.
  struct Case {
    // `change` alters an offer that is already signed. Unless it signs again, the old signature no
    // longer matches the altered fields.
    const char* name;
    std::function<void(cloud::Update&)> change;
    const char* state;
  };
  const Case cases[] = {
      {"signed", [](cloud::Update&) {}, "available"},
      {"size changed after signing", [](cloud::Update& u) { u.Size += 1; }, "none"},
      {"address changed after signing", [](cloud::Update& u) { u.URL += "x"; }, "none"},
      {"no signature", [](cloud::Update& u) { u.Signature.clear(); }, "none"},
      {"mandatory",
       [this](cloud::Update& u) {
         u.Mandatory = true;
         service_.Sign(u);
       },
       "available"},
  };
  for (const auto& c : cases) {
    // Each row changes its own copy, so one row's damage can't carry over into the next.
    auto changed = offer;
    c.change(changed);
    service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(WithNotices(changed)));
    const auto info = Must("CheckForUpdates");
    EXPECT_EQ(info["state"], c.state) << c.name;
    // Holds for the "mandatory" row too. Its signature is valid and the update is offered, but a
    // portable copy can't install it, so forcing it would leave the user stuck.
    EXPECT_EQ(info["mandatory"], false) << c.name;
    // The first row leaves a good offer behind. A refused one must clear it, so that installing
    // right after finds nothing instead of falling back to the earlier offer.
    if (std::string(c.state) == "none") {
      EXPECT_EQ(ErrorOf(Call("InstallUpdate")), "There's no update to install right now.") << c.name;
    }
  }
  EXPECT_NE(app_->diagnostics().find("update offer 1.4.0: the update failed its security check"),
            std::string::npos)
      << app_->diagnostics();
}

// The package manager's copy neither installs an update nor opens the
// per-user installer's address: that would put a second copy beside it.
TEST_F(AppTest, APackageManagersCopyLeavesUpdatesToIt) {
  // The marker is found relative to the program: two levels up from the executable, then
  // share/solvane-downloader/package-manager. It has to be in place before Launch() so the app can
  // see it from the start.
  fs::create_directories(exe_.parent_path().parent_path() / "share" / "solvane-downloader");
  std::ofstream(exe_.parent_path().parent_path() / "share" / "solvane-downloader" / "package-manager")
      << "deb\n";
  Launch();
  auto offer = service_.Offer("1.4.0", "installer bytes");
  service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(WithNotices(offer)));
  // The update is still shown, so the user learns about it. It is the install step that is
  // refused, with neither a download nor a browser page.
  EXPECT_EQ(Must("CheckForUpdates")["state"], "available");
  EXPECT_EQ(ErrorOf(Call("InstallUpdate")),
            "This copy was installed by your package manager. Update it with your package manager.");
  EXPECT_TRUE(shell_.URLs().empty());
  EXPECT_EQ(service_.Count(Route::kFile), 0U);
}

// The record is written before a test starts the app, and its folder matches that of the
// executable. That match makes installedCopy() true and lets InstallUpdate download and run the
// installer instead of opening the browser.
class InstalledAppTest : public AppTest {
 protected:
  // An installed copy: the record names the running program's folder.
  void SetUp() override {
    AppTest::SetUp();
    fs::create_directories(exe_.parent_path());
    ASSERT_TRUE(install::Write(
        {"cccccccccccccccccccccccccccccccc", "1.3.0", exe_.parent_path().string(), true, false}));
  }
  // An installer that writes its arguments beside itself.
  std::string Installer() const {
    // The script prints one argument per line, so the test can check both their values and their
    // order. The target path is quoted for the shell, so a space in the sandbox's path does no
    // harm.
    return "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + (sandbox_.root() / "installer-args").string() + "\"\n";
  }
};

// The installed copy reports how the update it started went; another copy
// sharing the settings that starts first leaves the pending update alone.
TEST_F(InstalledAppTest, SessionFollowUpOfAnUpdate) {
  // `pending` is the version an earlier session set out to install, `last` the version that ran
  // then, and `type` the usage event expected from this start.
  struct Case {
    const char* pending;
    const char* last;
    const char* type;
  };
  // The program is 1.3.0. Pending 1.3.0 after 1.2.0 means the update arrived, from 1.2.0. Pending
  // 1.4.0 while 1.3.0 still runs means it didn't, reported as "not_installed". With nothing
  // pending there is no outcome to report.
  const Case cases[] = {
      {"1.3.0", "1.2.0", "update_installed"}, {"1.4.0", "1.3.0", "update_failed"}, {"", "1.3.0", ""}};
  for (const auto& c : cases) {
    auto s = settings::Load();
    s.PendingUpdate = c.pending;
    s.LastVersion = c.last;
    ASSERT_TRUE(settings::Save(s));
    const auto updates = sandbox_.cache() / "SolvaneDownloader" / "updates";
    // Made by hand so that its removal can be seen: after a successful update the downloaded
    // installers are no longer needed.
    fs::create_directories(updates);
    Build();
    app_->beginSession();
    FlushUsage();
    EXPECT_EQ(settings::Load().PendingUpdate, "");
    EXPECT_EQ(settings::Load().LastVersion, "1.3.0");
    if (std::string(c.type) == "update_installed") {
      ASSERT_EQ(UsageEvents("update_installed").size(), 1U);
      EXPECT_EQ(UsageEvents("update_installed")[0]["props"]["from"], "1.2.0");
      EXPECT_FALSE(fs::exists(updates));
    } else if (std::string(c.type) == "update_failed") {
      ASSERT_EQ(UsageEvents("update_failed").size(), 1U);
      EXPECT_EQ(UsageEvents("update_failed")[0]["props"],
                (nlohmann::json{{"version", "1.4.0"}, {"error", "not_installed"}}));
    }
    EXPECT_FALSE(UsageEvents("session_start").empty());
    // The app has to be gone before the next row writes the settings, or two owners would be
    // changing the same file.
    app_.reset();
  }

  // The package manager's copy (not the installed one) starts while an
  // update of the per-user copy is on its way.
  auto s = settings::Load();
  s.PendingUpdate = "1.4.0";
  ASSERT_TRUE(settings::Save(s));
  // The record now names another folder, so the program under test is no longer the installed
  // copy. With the old record, pending 1.4.0 would be reported as failed, as in the second row
  // above.
  ASSERT_TRUE(
      install::Write({"cccccccccccccccccccccccccccccccc", "1.3.0", "/usr/lib/elsewhere", true, false}));
  // The second row already left one update_failed event at the service, so the check compares with
  // this count instead of zero.
  const size_t failedBefore = UsageEvents("update_failed").size();
  Build();
  app_->beginSession();
  FlushUsage();
  EXPECT_EQ(settings::Load().PendingUpdate, "1.4.0");
  EXPECT_EQ(UsageEvents("update_failed").size(), failedBefore);
  app_.reset();
}

TEST_F(InstalledAppTest, InstallDownloadsVerifiesAndStartsTheInstaller) {
  Launch();
  EXPECT_TRUE(app_->installedCopy());
  auto offer = service_.Offer("1.4.0", Installer());
  service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(WithNotices(offer)));
  EXPECT_EQ(Must("CheckForUpdates")["canInstall"], true);
  Must("InstallUpdate");
  // InstallUpdate returns before the work is done. Download, verification and the installer's
  // start follow in the background, and the request to quit marks the end of them.
  ASSERT_TRUE(shell_.WaitFor([&] { return shell_.Quits() == 1; }));
  EXPECT_TRUE(app_->quitting.load());
  EXPECT_EQ(settings::Load().PendingUpdate, "1.4.0");
  const auto args = sandbox_.root() / "installer-args";
  // Waiting for the file to exist isn't enough: the shell creates it for the redirection before
  // printf writes to it, so an early read could find it empty.
  ASSERT_TRUE(shell_.WaitFor([&] { return fs::exists(args) && fs::file_size(args) > 0; }, 30s));
  EXPECT_EQ(solvane::testing::Sandbox::ReadFile(args), "/S\n/UPDATE\n");
  EXPECT_EQ(Must("GetUpdate")["state"], "installing");
  EXPECT_EQ(Must("GetUpdate")["progress"], 100.0);
  // The app is already quitting for the update, so closing must go through without the question
  // about running downloads.
  EXPECT_FALSE(app_->beforeClose());
  EXPECT_TRUE(shell_.Questions().empty());
}

// Only a newer version is offered (a replayed older offer would take the user
// back), and only an offer whose signature covers `mandatory` can be mandatory.
TEST_F(InstalledAppTest, OffersByVersionMandatoryAndSignedForm) {
  Launch();  // runs 1.3.0
  // `mandatory` is what the offer claims and `shownMandatory` what the app may tell the page. They
  // differ where the signed form doesn't cover the claim.
  struct Case {
    const char* version;
    bool mandatory;
    cloud::Update::Form form;
    const char* state;
    bool shownMandatory;
  };
  using Form = cloud::Update::Form;
  // Versions are compared number by number: 1.10.0 is newer than 1.3.0 although it sorts before it
  // as text. An equal version is no update. Of the two mandatory 1.10.0 rows, the kV1 one is
  // offered as optional and the kV2 one stays mandatory.
  const Case cases[] = {
      {"1.2.9", false, Form::kV1, "none", false},       {"1.2.9", true, Form::kV1, "none", false},
      {"1.2.9", false, Form::kV2, "none", false},       {"1.2.9", true, Form::kV2, "none", false},
      {"1.3.0", false, Form::kV1, "none", false},       {"1.3.0", true, Form::kV1, "none", false},
      {"1.3.0", false, Form::kV2, "none", false},       {"1.3.0", true, Form::kV2, "none", false},
      {"1.10.0", false, Form::kV1, "available", false}, {"1.10.0", true, Form::kV1, "available", false},
      {"1.10.0", false, Form::kV2, "available", false}, {"1.10.0", true, Form::kV2, "available", true},
  };
  for (const auto& c : cases) {
    const std::string name =
        fmt::format("{} mandatory={} form={}", c.version, c.mandatory, c.form == Form::kV1 ? "v1" : "v2");
    auto offer = service_.Offer(c.version, Installer());
    offer.Mandatory = c.mandatory;
    // The fields have to be final before Sign() runs, since a change made afterwards would break
    // the signature and the row would be refused for the wrong reason.
    if (c.form == Form::kV1) offer.ExpiresAt.clear();
    service_.Sign(offer, c.form);
    service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(WithNotices(offer)));
    const auto info = Must("CheckForUpdates");
    EXPECT_EQ(info["state"], c.state) << name;
    EXPECT_EQ(info["mandatory"], c.shownMandatory) << name;
    EXPECT_EQ(Must("GetUpdate")["mandatory"], c.shownMandatory) << name;
    if (std::string(c.state) == "none") {
      EXPECT_EQ(ErrorOf(Call("InstallUpdate")), "There's no update to install right now.") << name;
    }
  }
  EXPECT_NE(app_->diagnostics().find("version 1.2.9 isn't newer than this copy (1.3.0)"), std::string::npos)
      << app_->diagnostics();
  // InstallUpdate was called just for the refused offers, so no installer may have been fetched at
  // all.
  EXPECT_EQ(service_.Count(Route::kFile), 0U);
}

// An offer re-signed at the same version with other bytes: the installer kept
// for the first is fetched again, not reused (and refused) until a restart.
TEST_F(InstalledAppTest, AKeptInstallerOfAReSignedOfferIsFetchedAgain) {
  ServeGoogle();
  Launch();
  // The added shell comment changes the file's bytes and hash but not what the script does, so
  // both builds behave alike and differ only in identity.
  auto first = service_.Offer("1.4.0", Installer() + "# first build\n");
  service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(WithNotices(first)));
  Must("CheckForUpdates");
  Must("AcceptTerms");
  Must("Scan", Json::array({kRootLink}));
  // The stalled file keeps the job from finishing, so it is still running when the installer has
  // arrived.
  google_->Update([](fakegoogle::Scenario& sc) {
    auto& f = *sc.Find("filAppA000000000000001");
    f.faults.stallAt = 10;
    f.faults.stallTimes = -1;
  });
  // Holds the installer back for 1500 ms. InstallUpdate is refused while a job runs, so it has to
  // be called first, and the delay leaves time for the job to start before the download ends.
  service_.Script(Route::kFile, {fakes::Reply{0, "", "application/octet-stream", 1500ms, ""}});
  Must("InstallUpdate");
  Must("Start", Json::array({nullptr}));
  WaitState("running");
  ASSERT_TRUE(shell_.WaitFor([&] { return shell_.Questions().size() == 1; }));
  // The question is recorded before its answer has taken effect, so the state has to be waited for
  // as well. Back at "available", the update was put off and can be started again.
  ASSERT_TRUE(shell_.WaitFor([&] { return app_->GetUpdate().State == "available"; }));
  EXPECT_EQ(service_.Count(Route::kFile), 1U);

  // The maker re-signs 1.4.0 with a rebuilt installer; the next check brings it.
  auto second = service_.Offer("1.4.0", Installer() + "# second build\n");
  // Guards the test itself: with equal hashes the kept installer would rightly be reused and the
  // second download would never come.
  ASSERT_NE(second.SHA256, first.SHA256);
  service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(WithNotices(second)));
  Must("CheckForUpdates");
  Must("Stop");
  Must("InstallUpdate");
  ASSERT_TRUE(shell_.WaitFor([&] { return shell_.Quits() == 1; }, 30s)) << Must("GetUpdate").dump();
  // One fetch for each build. A count of 1 would mean that the file kept from the first offer was
  // used for the second.
  EXPECT_EQ(service_.Count(Route::kFile), 2U);
  EXPECT_EQ(settings::Load().PendingUpdate, "1.4.0");
}

TEST_F(InstalledAppTest, InstallRefusedWhileDownloadingAndFailuresSayWhy) {
  ServeGoogle();
  Launch();
  auto offer = service_.Offer("1.4.0", Installer());
  // The file served differs from what was signed.
  service_.ServeFile(fs::path(offer.URL).filename().string(), "other bytes of the same kind!!");
  // The offer itself is correctly signed, so the check accepts it. The mismatch can be found only
  // once the file has been downloaded and compared with what was signed.
  service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(WithNotices(offer)));
  Must("CheckForUpdates");

  // A paused job blocks the update.
  auto world = World();
  Must("AcceptTerms");
  Must("Scan", Json::array({kRootLink}));
  google_->Update([](fakegoogle::Scenario& sc) {
    auto& f = *sc.Find("filAppA000000000000001");
    f.faults.stallAt = 10;
    f.faults.stallTimes = -1;
  });
  Must("Start", Json::array({nullptr}));
  WaitState("running");
  // A paused job isn't transferring anything, but it can still be resumed, so it must block the
  // update just as a running one does.
  Must("Pause");
  EXPECT_EQ(ErrorOf(Call("InstallUpdate")), "Finish or stop the current download first, then update.");
  Must("Stop");

  Must("InstallUpdate");
  ASSERT_TRUE(shell_.WaitEvent("cloud:update", [](const Json& u) { return u["state"] == "failed"; }));
  auto info = Must("GetUpdate");
  EXPECT_EQ(info["error"], "The update didn't pass its security check, so it wasn't installed.");
  EXPECT_EQ(settings::Load().PendingUpdate, "");
  EXPECT_EQ(shell_.Quits(), 0);
  FlushUsage();
  ASSERT_EQ(UsageEvents("update_failed").size(), 1U);
  // The usage event carries a short code, while the page gets the full sentence. There is one
  // update_started event because the attempt refused during the pause never counted as a start.
  EXPECT_EQ(UsageEvents("update_failed")[0]["props"]["error"], "verify");
  EXPECT_EQ(UsageEvents("update_started").size(), 1U);
}

// The installer arrives while a job runs: the close question decides; "No"
// keeps the job and the verified installer, which a later install uses.
TEST_F(InstalledAppTest, AJobStartedDuringTheInstallerDownloadIsNeverEndedUnasked) {
  ServeGoogle();
  Launch();
  auto offer = service_.Offer("1.4.0", Installer());
  service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(WithNotices(offer)));
  Must("CheckForUpdates");
  Must("AcceptTerms");
  Must("Scan", Json::array({kRootLink}));
  google_->Update([](fakegoogle::Scenario& sc) {
    auto& f = *sc.Find("filAppA000000000000001");
    f.faults.stallAt = 10;
    f.faults.stallTimes = -1;
  });
  // The installer takes a while to arrive.
  service_.Script(Route::kFile, {fakes::Reply{0, "", "application/octet-stream", 1500ms, ""}});
  Must("InstallUpdate");
  Must("Start", Json::array({nullptr}));
  WaitState("running");
  ASSERT_TRUE(shell_.WaitFor([&] { return shell_.Questions().size() == 1; }));
  EXPECT_NE(shell_.Questions()[0].find("Downloads are still in progress."), std::string::npos);
  // No answer was set, and the question counts as answered with "No": the state returns to
  // "available", the job goes on and the app doesn't quit.
  ASSERT_TRUE(shell_.WaitFor([&] { return app_->GetUpdate().State == "available"; }));
  EXPECT_EQ(shell_.Quits(), 0);
  EXPECT_TRUE(app_->manager().Busy());
  // Must stay empty until the installer is really started. Otherwise the next start, still on
  // 1.3.0, would report an update_failed for an update that was merely put off.
  EXPECT_EQ(settings::Load().PendingUpdate, "");
  EXPECT_EQ(ErrorOf(Call("InstallUpdate")), "Finish or stop the current download first, then update.");

  // After the job: the kept installer runs, nothing is downloaded again.
  const size_t downloads = service_.Count(Route::kFile);
  // Taken before Stop, so the wait below accepts only events that come after it. The earlier
  // cloud:update events would satisfy it at once, and a mark taken after Stop could miss the new
  // one.
  const size_t mark = shell_.EventCount();
  Must("Stop");
  ASSERT_TRUE(shell_.WaitEvent("cloud:update", nullptr, mark)) << "the pill is told when the job ends";
  Must("InstallUpdate");
  ASSERT_TRUE(shell_.WaitFor([&] { return shell_.Quits() == 1; }));
  EXPECT_EQ(service_.Count(Route::kFile), downloads);
  EXPECT_EQ(settings::Load().PendingUpdate, "1.4.0");
}

TEST_F(InstalledAppTest, YesToTheQuestionStopsTheJobBeforeInstalling) {
  ServeGoogle();
  Launch();
  auto offer = service_.Offer("1.4.0", Installer());
  service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(WithNotices(offer)));
  Must("CheckForUpdates");
  Must("AcceptTerms");
  Must("Scan", Json::array({kRootLink}));
  google_->Update([](fakegoogle::Scenario& sc) {
    auto& f = *sc.Find("filAppA000000000000001");
    f.faults.stallAt = 10;
    f.faults.stallTimes = -1;
  });
  service_.Script(Route::kFile, {fakes::Reply{0, "", "application/octet-stream", 1500ms, ""}});
  // Set before the install begins, because the question is asked from the background as soon as
  // the installer has arrived.
  shell_.SetAnswer(true);
  Must("InstallUpdate");
  Must("Start", Json::array({nullptr}));
  ASSERT_TRUE(shell_.WaitFor([&] { return shell_.Quits() == 1; }));
  EXPECT_EQ(shell_.Questions().size(), 1U);
  // The order matters: the job has to be over by the time the app asks to quit, so that no
  // download is cut off by the installer.
  EXPECT_FALSE(app_->manager().Busy());
}

// ---- support ----

TEST_F(AppTest, SupportFormValidation) {
  Launch();
  const std::string ten = "0123456789";
  struct Case {
    std::string name, email, message;
    const char* error;  // nullptr: accepted
  };
  // The rows sit on the limits: "Al" passes once trimmed and "A" doesn't; 10 characters pass and 9
  // don't; 5000 pass and 5001 don't. The accented message has fewer than ten letters but more than
  // ten bytes in UTF-8, so length is counted in characters, after trimming.
  const Case cases[] = {
      {"  Al  ", "al@example.com", ten, nullptr},
      {"A", "al@example.com", ten, "Please enter your name."},
      {"  Al ", "al@example.c", ten, "Please enter a valid email address so we can reply."},
      {"Al", "al @example.com", ten, "Please enter a valid email address so we can reply."},
      {"Al", "al@examplecom", ten, "Please enter a valid email address so we can reply."},
      {"Al", "al@example.com", "012345678",
       "Please describe your question in a few words (at least 10 characters)."},
      {"Al", "al@example.com", "  ééééééééé  ",
       "Please describe your question in a few words (at least 10 characters)."},
      {"Al", "al@example.com", std::string(5000, 'x'), nullptr},
      {"Al", "al@example.com", std::string(5001, 'x'),
       "Your message is too long. Please keep it under 5,000 characters."},
  };
  for (const auto& c : cases) {
    Json form = {{"name", c.name},
                 {"email", c.email},
                 {"topic", "Other"},
                 {"message", c.message},
                 {"includeDetails", false}};
    auto r = Call("SendSupport", Json::array({form}));
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << c.name << "/" << c.email << ": " << ErrorOf(r);
    } else {
      EXPECT_EQ(ErrorOf(r), c.error) << c.name << "/" << c.email;
    }
  }
  // Two rows are accepted, so exactly two messages may have been sent; a refused form must not
  // reach the relay. The name arrives without the spaces typed around it.
  const auto relay = service_.Requests(Route::kRelay);
  ASSERT_EQ(relay.size(), 2U);
  EXPECT_EQ(relay[0].Json()["event"]["name"], "Al");
}

// A copy built without the maker's service and relay (every build from the
// repository) has nobody to send to: the support form hears so, and neither
// the message nor usage events nor reports are kept anywhere.
TEST_F(AppTest, ACopyWithoutServiceAndRelayKeepsNothing) {
  Config cfg = TestConfig();
  cfg.service.baseURL.clear();
  cfg.relay.url.clear();
  Launch(cfg);
  Must("AcceptTerms");
  app_->initIdentity();  // a first run: reported nowhere
  Json form = {{"name", "Robin Hill"},
               {"email", "robin@example.com"},
               {"topic", "Bug"},
               {"message", "The list doesn't scroll."},
               {"includeDetails", true}};
  EXPECT_EQ(Must("SendSupport", Json::array({form})), "unavailable");
  // The form is still validated when there is nowhere to send it, so a bad address gets its own
  // message rather than "unavailable".
  form["email"] = "robin@";
  EXPECT_EQ(ErrorOf(Call("SendSupport", Json::array({form}))),
            "Please enter a valid email address so we can reply.");
  Must("OpenDownloadFolder");  // a feature that is otherwise counted
  EXPECT_EQ(ErrorOf(Call("CheckForUpdates")), "Update checks aren't available in this copy.");
  app_->waitIdle();
  EXPECT_EQ(app_->usageClient().Len(), 0U);
  EXPECT_EQ(app_->outbox().Len(), 0U);
  // Shutting down first gives the app its last chance to write its queues, so the files checked
  // next show what would really stay on disk.
  app_->shutdown();
  app_.reset();
  for (const char* name : {"events.json", "outbox.json"}) {
    const auto file = sandbox_.config() / "SolvaneDownloader" / name;
    if (!fs::exists(file)) continue;
    const std::string text = solvane::testing::Sandbox::ReadFile(file);
    // Either file may be missing, empty or hold an empty list. Anything else would be a message or
    // an event kept for nobody.
    EXPECT_TRUE(text == "[]" || text.empty()) << name << ": " << text;
  }
  EXPECT_EQ(service_.Count(Route::kRelay) + service_.Count(Route::kIngest), 0U);
}

TEST_F(AppTest, SupportSentOrQueued) {
  Launch();
  Json form = {{"name", "Robin Hill"},
               {"email", "robin@example.com"},
               {"topic", "Bug"},
               {"message", "The list doesn't scroll."},
               {"includeDetails", true}};
  EXPECT_EQ(Must("SendSupport", Json::array({form})), "sent");
  const auto event = service_.Requests(Route::kRelay).back().Json()["event"];
  EXPECT_EQ(event["type"], "support");
  // With includeDetails set, the diagnostics report goes along with the message; its "Recent
  // problems:" heading shows that it is there.
  EXPECT_NE(event["details"].get<std::string>().find("Recent problems:"), std::string::npos);

  // The service alone is enough for "sent"; the relay's message waits in the outbox.
  service_.Script(Route::kRelay, {FakeService::LongHtmlPage(500, 4000)});
  EXPECT_EQ(Must("SendSupport", Json::array({form})), "sent");
  EXPECT_EQ(app_->outbox().Len(), 1U);
  const auto report = app_->diagnostics();
  EXPECT_NE(report.find("support message by email: relay answered 500"), std::string::npos) << report;

  // Both down: queued, the usage event waits in the events queue.
  service_.Script(Route::kIngest, {Status(503), Status(503)});
  service_.Script(Route::kRelay, {FakeService::Json(500, {{"ok", false}, {"error", "down"}})});
  EXPECT_EQ(Must("SendSupport", Json::array({form})), "queued");
  // The first unsent message is still waiting, so this one makes two: a new failure adds to the
  // outbox and doesn't replace what is in it.
  EXPECT_EQ(app_->outbox().Len(), 2U);
  EXPECT_GE(app_->usageClient().Len(), 1U);
}

// ---- session and diagnostics ----

TEST_F(AppTest, HeartbeatAndSessionEnd) {
  Launch();
  app_->beginSession();
  app_->heartbeat();
  // Ending the session is what creates the session_end event, so the flush has to come after it.
  app_->shutdown();
  FlushUsage();
  auto beats = UsageEvents("heartbeat");
  ASSERT_EQ(beats.size(), 1U);
  EXPECT_EQ(beats[0]["props"], (nlohmann::json{{"state", "idle"}, {"bps", 0}}));
  ASSERT_EQ(UsageEvents("session_end").size(), 1U);
  // The length of the session depends on how fast the test runs, so only its type is checked.
  EXPECT_TRUE(UsageEvents("session_end")[0]["props"]["durationSec"].is_number_integer());
}

TEST_F(AppTest, BackgroundLoopsRunOnTheirOwn) {
  Config cfg = TestConfig();
  // Turns on the background tasks that the other tests stand in for by calling the steps
  // themselves. The short delays bring the first check and the heartbeats within the test's
  // waiting time.
  cfg.startTasks = true;
  cfg.firstCheckDelay = 10ms;
  cfg.heartbeatEvery = 50ms;
  Launch(cfg);
  // Identity, then the first check, then heartbeats: all without a page command.
  ASSERT_TRUE(shell_.WaitEvent("cloud:update"));
  // There is no FlushUsage() here on purpose: the heartbeat has to reach the service through the
  // app's own sending, which is why the wait is generous.
  ASSERT_TRUE(shell_.WaitFor([&] { return !UsageEvents("heartbeat").empty(); }, 30s));
  EXPECT_TRUE(IsHexID(settings::Load().InstallID));
  EXPECT_FALSE(UsageEvents("session_start").empty());
}

TEST_F(AppTest, DiagnosticsReport) {
  Launch();
  auto page = Must("GetSettings");
  // A real key has to be saved for the last check to mean anything. The report may say that a key
  // is set, as "true", but must not contain the key itself.
  page["apiKey"] = kGoodKey;
  page["speedLimitKB"] = 250;
  Must("SaveSettings", Json::array({page}));
  const auto report = app_->diagnostics();
  const auto lines = Split(report, "\n");
  // Stops the test before the fixed indexes 0 to 9 are used on a shorter list. The lines are
  // checked by position, so adding or moving one in the report means changing the numbers here.
  ASSERT_GE(lines.size(), 10U) << report;
  EXPECT_EQ(lines[0], "App: Solvane Downloader 1.3.0 (portable copy)");
  EXPECT_EQ(lines[3], "Google API key: true");
  EXPECT_NE(lines[4].find("limit 250 KB/s"), std::string::npos) << lines[4];
  EXPECT_EQ(lines[5], "Current job: idle, 0 files (0 done, 0 already saved, 0 failed, 0 waiting)");
  EXPECT_EQ(lines[6], "Messages waiting to send: 0");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "Recent problems:");
  EXPECT_EQ(lines[9], "(none)");
  EXPECT_EQ(report.find(kGoodKey), std::string::npos);
}

}  // namespace
}  // namespace solvane::app::testing
