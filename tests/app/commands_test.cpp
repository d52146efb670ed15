// The command table, the terms gate, the settings and desktop commands.
#include <fstream>
#include <thread>

#include "app/app_fixture.h"
#include "settings/settings.h"

namespace solvane::app::testing {
namespace {

// Calls the application's commands by name, as the page does, and checks their answers, their
// error texts and what they leave behind in the settings file, the engine and the recording shell.
// ServeGoogle has to run before Launch, because the test configuration takes the fake's address
// only if the fake exists by then. Tests that scan or download accept the terms first, and
// FlushUsage comes before usage events are read. This first test sorts both lists, so the order of
// the table is free, but a command added or removed has to be reflected here.
TEST_F(AppTest, EveryPageCommandIsInTheTableAndNothingElse) {
  const std::vector<std::string> expected = {"AcceptTerms",
                                             "AppInfo",
                                             "CancelScan",
                                             "CheckForUpdates",
                                             "ChooseFolder",
                                             "ClipboardLink",
                                             "ClipboardText",
                                             "DismissNotice",
                                             "GetJob",
                                             "GetNotices",
                                             "GetSettings",
                                             "GetUpdate",
                                             "InstallUpdate",
                                             "MarkNoticesSeen",
                                             "OpenDownloadFolder",
                                             "OpenNotice",
                                             "OpenPath",
                                             "OpenURL",
                                             "Pause",
                                             "Resume",
                                             "RetryFailed",
                                             "RevealFile",
                                             "SaveSettings",
                                             "Scan",
                                             "SendSupport",
                                             "SetParallel",
                                             "SetSpeedLimit",
                                             "Start",
                                             "Stop",
                                             "TestAPIKey"};
  auto names = CommandNames();
  std::sort(names.begin(), names.end());
  auto want = expected;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

TEST_F(AppTest, MalformedCallsAreAnsweredWithErrors) {
  Launch();
  struct Case {
    const char* method;
    Json args;
    const char* error;
  };
  // The cases go from unknown names to the number of arguments, the type of each and the form of
  // the whole list. The terms aren't accepted here, yet Scan still complains about its argument,
  // so the form is checked before the terms gate. Messages count arguments from 1. initIdentity is
  // a method of the application but must not be reachable as a command.
  const Case cases[] = {
      {"Nope", Json::array(), "There is no command named \"Nope\"."},
      {"initIdentity", Json::array(), "There is no command named \"initIdentity\"."},
      {"Scan", Json::array(), "Scan takes 1 argument, not 0."},
      {"Pause", Json::array({1}), "Pause takes 0 arguments, not 1."},
      {"Scan", Json::array({42}), "Argument 1 of Scan must be text."},
      {"SetSpeedLimit", Json::array({"fast"}), "Argument 1 of SetSpeedLimit must be a whole number."},
      {"SetSpeedLimit", Json::array({1.5}), "Argument 1 of SetSpeedLimit must be a whole number."},
      {"SetParallel", Json::array({nullptr}), "Argument 1 of SetParallel must be a whole number."},
      {"Start", Json::array({"all"}), "Argument 1 of Start must be a list of whole numbers."},
      {"Start", Json::array({Json::array({1, "x"})}), "Argument 1 of Start must be a list of whole numbers."},
      {"MarkNoticesSeen", Json::array({Json::object()}),
       "Argument 1 of MarkNoticesSeen must be a list of whole numbers."},
      {"SaveSettings", Json::array({"x"}), "Argument 1 of SaveSettings must be an object."},
      {"SendSupport", Json::array({Json::array()}), "Argument 1 of SendSupport must be an object."},
      {"SendSupport", Json::array({Json{{"name", 3}}}), "The support form's \"name\" must be text."},
      {"Scan", Json{{"0", "x"}}, "Scan got its arguments in the wrong form."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ErrorOf(Call(c.method, c.args)), c.error) << c.method << " " << c.args.dump();
  }
  // A whole number written as 500.0 is still a whole number.
  EXPECT_TRUE(Call("SetSpeedLimit", Json::array({500.0})));
}

TEST_F(AppTest, TermsGateScanAndStart) {
  ServeGoogle();
  // An earlier accepted version counts as not accepted.
  auto old = settings::Defaults();
  // The accepted version is compared with the configured one, 2026-10-28. It has to be on disk
  // before Launch for the application to start with it.
  old.TermsAccepted = "2025-01-01";
  ASSERT_TRUE(settings::Save(old));
  Launch();
  constexpr const char* kGate = "Please finish setting up Solvane Downloader first.";
  EXPECT_EQ(ErrorOf(Call("Scan", Json::array({kRootLink}))), kGate);
  EXPECT_EQ(ErrorOf(Call("Start", Json::array({nullptr}))), kGate);
  // The gate has to refuse before anything is sent, so Google must not have seen a single request.
  EXPECT_EQ(google_->Log().size(), 0U);

  // Accepting again is harmless and gives the same answer.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Must("AcceptTerms")["termsAccepted"], "2026-10-28");
  EXPECT_EQ(settings::Load().TermsAccepted, "2026-10-28");
  EXPECT_TRUE(Call("Scan", Json::array({kRootLink})));
  // UsageEvents looks only at requests that have reached the service, so whatever is still queued
  // has to be sent first.
  FlushUsage();
  ASSERT_EQ(UsageEvents("setting").size(), 2U);  // one per acceptance, also the repeated one
  EXPECT_EQ(UsageEvents("setting")[0]["props"],
            (nlohmann::json{{"name", "terms_accepted"}, {"value", "2026-10-28"}}));
}

TEST_F(AppTest, SaveSettingsRepairsAndKeepsTheIdentity) {
  Launch();
  auto before = Must("GetSettings");
  // Starting from the stored settings keeps the other fields valid, so each difference in the
  // answer comes from the lines below.
  Json page = before;
  page["parallel"] = 99;
  page["theme"] = "blue";
  // The page sends the whole settings object back, but the install ID and the recent links aren't
  // its to change. Both are expected to come back with their earlier values.
  page["installId"] = "ffffffffffffffffffffffffffffffff";
  page["recentLinks"] = Json::array({"https://example.invalid/"});
  page["speedLimitKB"] = 300;
  auto stored = Must("SaveSettings", Json::array({page}));
  // 99 is brought down to the upper bound of 8 and the unknown theme becomes dark; the call
  // repairs such values instead of failing.
  EXPECT_EQ(stored["parallel"], 8);
  EXPECT_EQ(stored["theme"], "dark");
  EXPECT_EQ(stored["installId"], before["installId"]);
  EXPECT_EQ(stored["recentLinks"], before["recentLinks"]);
  EXPECT_EQ(settings::Load().Parallel, 8);
  EXPECT_EQ(app_->manager().summary().Parallel, 8);
  // Settings hold the limit in units of 1024 bytes and the engine in bytes, so 300 becomes 307200.
  EXPECT_EQ(app_->manager().summary().Limit, 300 * 1024);
  // back() on an empty list is undefined, so this has to stop the test before the next line.
  ASSERT_FALSE(shell_.Themes().empty());
  EXPECT_EQ(shell_.Themes().back(), Theme::Dark);

  page["theme"] = "light";
  Must("SaveSettings", Json::array({page}));
  EXPECT_EQ(shell_.Themes().back(), Theme::Light);
}

TEST_F(AppTest, SaveSettingsWithANewKeyGivesTheEngineANewClient) {
  ServeGoogle();
  Launch();
  Must("AcceptTerms");
  // This scan runs before any key is stored, so a request carrying the key can only come from
  // after the save.
  Must("Scan", Json::array({kRootLink}));  // no key: public pages
  google_->Reset();
  auto s = Must("GetSettings");
  // Pasted keys often bring blanks along; the stored key must be the bare one.
  s["apiKey"] = std::string("  ") + kGoodKey + " ";
  EXPECT_EQ(Must("SaveSettings", Json::array({s}))["apiKey"], kGoodKey);
  Must("Start", Json::array({nullptr}));
  WaitState("done");
  bool keyed = false;
  // One request with the key is enough, as not every request has to carry it.
  for (const auto& r : google_->Log()) keyed = keyed || Contains(r.target, kGoodKey);
  EXPECT_TRUE(keyed) << "downloads after the key change use the new key";
}

TEST_F(AppTest, SpeedLimitAndParallelCommands) {
  Launch();
  struct Case {
    int64_t kb;
    int64_t stored;
    int64_t engine;
  };
  // A negative limit is stored as 0. The largest input is stored unchanged, but multiplying it by
  // 1024 would overflow, so the engine gets the largest multiple of 1024 that fits,
  // 9223372036854774784.
  for (const Case& c : {Case{-5, 0, 0}, Case{500, 500, 512000}, Case{0, 0, 0},
                        Case{INT64_MAX, INT64_MAX, INT64_MAX / 1024 * 1024}}) {
    ASSERT_TRUE(Call("SetSpeedLimit", Json::array({c.kb})));
    EXPECT_EQ(settings::Load().SpeedLimitKB, c.stored) << c.kb;
    EXPECT_EQ(app_->manager().summary().Limit, c.engine) << c.kb;
  }
  // The count is held between 1 and 8: 0 and -7 give 1, while 20 and the largest integer give 8.
  // The conversion to int must come after that bound, or a huge value could wrap.
  for (auto [n, want] :
       std::vector<std::pair<int64_t, int>>{{0, 1}, {20, 8}, {3, 3}, {-7, 1}, {INT64_MAX, 8}}) {
    ASSERT_TRUE(Call("SetParallel", Json::array({n})));
    EXPECT_EQ(settings::Load().Parallel, want) << n;
    EXPECT_EQ(app_->manager().summary().Parallel, want) << n;
  }
  FlushUsage();
  // Each feature once per run; a limit of 0 or less isn't the speed-limit feature's use... but 500 is.
  std::map<std::string, int> features;
  // Five calls changed the parallel count and two set a limit above zero, yet each feature may be
  // counted only once.
  for (const auto& e : UsageEvents("feature")) ++features[e["props"]["name"].get<std::string>()];
  EXPECT_EQ(features["parallel"], 1);
  EXPECT_EQ(features["speed_limit"], 1);
}

TEST_F(AppTest, SpeedLimitOfZeroOrLessIsNoFeatureUse) {
  Launch();
  ASSERT_TRUE(Call("SetSpeedLimit", Json::array({-5})));
  ASSERT_TRUE(Call("SetSpeedLimit", Json::array({0})));
  // Flushing first makes the empty list mean that nothing was recorded, not that something is
  // still waiting to be sent.
  FlushUsage();
  EXPECT_TRUE(UsageEvents("feature").empty());
}

TEST_F(AppTest, ChooseFolder) {
  Launch();
  const fs::path base = sandbox_.home() / "dl";
  fs::create_directories(base);
  auto s = Must("GetSettings");
  // Only base exists. Neither folder below it does, so the picker has to go up two levels to find
  // a place to start.
  s["downloadDir"] = (base / "gone" / "deeper").string();
  Must("SaveSettings", Json::array({s}));

  // Cancelled: nothing changes; the picker started in the nearest existing folder.
  shell_.SetPicked(std::string());
  // An empty answer from the picker means it was cancelled, and the command then returns the
  // folder that was already set.
  EXPECT_EQ(Must("ChooseFolder"), (base / "gone" / "deeper").string());
  ASSERT_EQ(shell_.PickerCalls().size(), 1U);
  // The recording shell joins the title and the start folder with a bar, so one comparison checks
  // both.
  EXPECT_EQ(shell_.PickerCalls()[0], "Choose where to save downloads|" + base.string());

  // The chosen folder doesn't exist yet, and is accepted and saved all the same.
  shell_.SetPicked((base / "new").string());
  EXPECT_EQ(Must("ChooseFolder"), (base / "new").string());
  EXPECT_EQ(settings::Load().DownloadDir, (base / "new").string());

  shell_.SetPicked(std::nullopt);
  EXPECT_EQ(ErrorOf(Call("ChooseFolder")), "Couldn't open the folder picker. Please try again.");
  // The user gets a general message; the shell's own reason goes to the diagnostics only.
  EXPECT_NE(app_->diagnostics().find("folder picker: the picker can't be shown"), std::string::npos);
}

TEST_F(AppTest, TestAPIKeyAnswers) {
  ServeGoogle();
  Launch();
  // Three blanks count as no key at all, because the text is trimmed before it is looked at.
  EXPECT_EQ(ErrorOf(Call("TestAPIKey", Json::array({"   "}))), "Enter an API key first.");
  EXPECT_EQ(google_->Log().size(), 0U) << "a blank key asks nobody";
  EXPECT_EQ(Must("TestAPIKey", Json::array({std::string(" ") + kGoodKey})),
            "Key works. Large folders will now be listed with exact sizes.");
  const auto bad = ErrorOf(Call("TestAPIKey", Json::array({kBadKey})));
  // A refused key must read differently from a failed connection, as the user has to do something
  // else about it.
  EXPECT_EQ(bad, "Google doesn't accept this API key. Check that you copied all of it, with nothing added.");
  EXPECT_EQ(bad.find("Couldn't reach"), std::string::npos) << bad;
  // The key never reaches the problem list.
  EXPECT_EQ(app_->diagnostics().find(kBadKey), std::string::npos);

  // The key is the one that worked above, so the changed answer can only come from the missing
  // server. This stays last because nothing starts the fake again.
  google_->Stop();
  EXPECT_EQ(ErrorOf(Call("TestAPIKey", Json::array({kGoodKey}))),
            "Couldn't reach Google. Check your internet connection and try again.");
}

TEST_F(AppTest, ClipboardLinkRules) {
  Launch();
  const std::string folder = "https://drive.google.com/drive/folders/fldAppRoot00000000001";
  struct Case {
    std::optional<std::string> clipboard;
    std::string want;
  };
  // Only a Google link comes back, without the white space around it. In the fifth case the x at
  // the end keeps trimming from removing the 4000 blanks, so the text stays too long.
  const Case cases[] = {
      {"  " + folder + "\n", folder},
      {"https://docs.google.com/document/d/docAppForm0000000000001/edit",
       "https://docs.google.com/document/d/docAppForm0000000000001/edit"},
      {"fldAppRoot00000000001", ""},                // a bare ID names no Drive host
      {"see drive.google.com later", ""},           // the host, but no link
      {folder + std::string(4000, ' ') + "x", ""},  // over 4000 bytes after trimming
      {"https://example.com/drive/folders/fldAppRoot00000000001", ""},
      {std::nullopt, ""},  // the clipboard can't be read
  };
  for (const auto& c : cases) {
    shell_.SetClipboard(c.clipboard);
    // Must also checks that the call succeeds: an unsuitable or unreadable clipboard is an empty
    // answer, never an error.
    EXPECT_EQ(Must("ClipboardLink"), c.want) << c.clipboard.value_or("(none)");
  }
}

// The Paste button takes any text, trimmed and cut at a character boundary.
TEST_F(AppTest, ClipboardTextRules) {
  Launch();
  const std::string euro = "\xe2\x82\xac";  // three bytes
  struct Case {
    std::optional<std::string> clipboard;
    std::string want;
  };
  // Unlike ClipboardLink, this passes on a bare ID and shortens long text instead of dropping it.
  // In the fourth case the text has 4001 bytes; a cut at 4000 would keep two of the euro sign's
  // three bytes, so the cut moves back to 3998.
  const Case cases[] = {
      {"  fldAppRoot00000000001\n", "fldAppRoot00000000001"},
      {"see drive.google.com later", "see drive.google.com later"},
      {std::string(4001, 'a'), std::string(4000, 'a')},
      {std::string(3998, 'a') + euro, std::string(3998, 'a')},  // no half character
      {std::nullopt, ""},
  };
  for (const auto& c : cases) {
    shell_.SetClipboard(c.clipboard);
    // The label is shortened so that a failure doesn't print thousands of letters.
    EXPECT_EQ(Must("ClipboardText"), c.want) << c.clipboard.value_or("(none)").substr(0, 40);
  }
}

TEST_F(AppTest, OpenURLOnlyOpensHttps) {
  Launch();
  for (const char* url :
       {"http://example.com/", "HTTPS://example.com/", "mailto:a@b.cd", "javascript:alert(1)",
        "file:///etc/passwd", " https://example.com/", "https://example.com/ok"}) {
    // Refused addresses are ignored without an error. The check takes the text literally: capital
    // letters or a leading blank are enough for a refusal.
    Must("OpenURL", Json::array({url}));
  }
  EXPECT_EQ(shell_.URLs(), std::vector<std::string>{"https://example.com/ok"});
}

// Without a working opener (no xdg-utils, or nothing handles the address)
// the page hears why, and the diagnostics keep the opener's answer.
TEST_F(AppTest, AFailedOpenIsToldToThePage) {
  Launch();
  Must("AcceptTerms");
  // The shell still records what it was asked to open, but answers each request with a failure.
  shell_.SetOpenFails(true);
  const auto dl = Must("GetSettings")["downloadDir"].get<std::string>();
  struct Case {
    const char* method;
    Json args;
    std::string error;
  };
  // Each message contains the address or folder, so the user can open it by hand. An empty path
  // for OpenPath stands for the download folder, hence the same text twice.
  const Case cases[] = {
      {"OpenURL", Json::array({"https://example.com/help"}),
       "Couldn't open the page in your browser. Its address is https://example.com/help"},
      {"OpenDownloadFolder", Json::array(),
       "Couldn't open the folder " + dl + ". Open it in your file manager instead."},
      {"OpenPath", Json::array({""}),
       "Couldn't open the folder " + dl + ". Open it in your file manager instead."},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorOf(Call(c.method, c.args)), c.error) << c.method;
  EXPECT_NE(app_->diagnostics().find("no program for it was found"), std::string::npos)
      << app_->diagnostics();
  // What isn't opened at all stays quiet.
  Must("OpenURL", Json::array({"http://example.com/"}));
  shell_.SetOpenFails(false);
  // An earlier failure must not stick: once the opener works, the same call succeeds.
  Must("OpenURL", Json::array({"https://example.com/help"}));
}

TEST_F(AppTest, FoldersAndFilesAreOpenedWhereTheyAre) {
  ServeGoogle();
  Launch();
  Must("AcceptTerms");
  const auto dl = fs::path(Must("GetSettings")["downloadDir"].get<std::string>());

  // Before any scan: the download folder, made if needed.
  Must("OpenDownloadFolder");
  EXPECT_TRUE(fs::is_directory(dl));
  Must("OpenPath", Json::array({""}));
  // A file is never handed to the default handler.
  const auto file = sandbox_.home() / "note.sh";
  std::ofstream(file) << "#!/bin/sh\n";
  Must("OpenPath", Json::array({file.string()}));
  // Two entries, one for each request for the download folder; the script added none.
  EXPECT_EQ(shell_.Opened(), (std::vector<std::string>{dl.string(), dl.string()}));

  const Json scan = Must("Scan", Json::array({kRootLink}));
  // RevealFile takes a node's position in the scan result, so the position is looked up by path
  // and not written down here.
  const int a = IndexOf(scan, "Holiday/a.bin");
  Must("RevealFile", Json::array({a}));  // not started yet: nothing known
  EXPECT_TRUE(shell_.Revealed().empty());
  Must("Start", Json::array({Json::array()}));  // nothing chosen: only the paths are settled
  WaitState("done");
  Must("RevealFile", Json::array({a}));  // not downloaded: its folder opens
  EXPECT_EQ(shell_.Opened().back(), (dl / "Holiday").string());
  // Positions outside the node list are answered without an error, and the check of Revealed
  // further down shows that they revealed nothing.
  Must("RevealFile", Json::array({999}));
  Must("RevealFile", Json::array({-1}));

  // The empty start above already sent a tick with the state done. Without this mark the wait
  // would find that one and return before the files are there.
  const size_t mark = shell_.EventCount();
  // null, unlike the empty list above, leaves the choice open, and a.bin is downloaded.
  Must("Start", Json::array({nullptr}));
  WaitState("done", mark);
  Must("RevealFile", Json::array({a}));
  // Comparing the whole list also shows that none of the earlier calls revealed a file.
  EXPECT_EQ(shell_.Revealed(), std::vector<std::string>{(dl / "Holiday" / "a.bin").string()});
  Must("OpenDownloadFolder");  // the job's own top folder
  EXPECT_EQ(shell_.Opened().back(), (dl / "Holiday").string());
}

TEST_F(AppTest, AppInfoFacts) {
  Launch();
  auto info = Must("AppInfo");
  EXPECT_EQ(info["name"], "Solvane Downloader");
  EXPECT_EQ(info["version"], "1.3.0");
  EXPECT_EQ(info["shortVersion"], "1.3");
  EXPECT_EQ(info["termsVersion"], "2026-10-28");
  // Even the yes-or-no fact is sent as text, which the loop below demands of each value.
  EXPECT_EQ(info["cloud"], "true");
  for (const auto& [key, value] : info.items()) EXPECT_TRUE(value.is_string()) << key;
  // A single final ".0" is dropped and no more: 2.0.0 becomes 2.0 and not 2, and 1.3.2 stays
  // whole.
  for (auto [v, want] : std::vector<std::pair<const char*, const char*>>{
           {"1.3.0", "1.3"}, {"1.0.0", "1.0"}, {"1.3.2", "1.3.2"}, {"2.0.0", "2.0"}, {"2.0", "2"}}) {
    EXPECT_EQ(ShortVersion(v), want);
  }
}

TEST_F(AppTest, ThemeAtStartAndSecondInstance) {
  auto s = settings::Defaults();
  s.Theme = "system";
  // Saved before the application is built, because start-up takes the theme from the settings.
  ASSERT_TRUE(settings::Save(s));
  Build();
  app_->onSecondInstance({"--x"}, "/");  // before start-up: nothing happens
  EXPECT_EQ(shell_.Shows(), 0);
  app_->startup(shell_);
  // Start-up sets the theme exactly once.
  EXPECT_EQ(shell_.Themes(), std::vector<Theme>{Theme::System});
  app_->onSecondInstance({}, "/tmp");
  EXPECT_EQ(shell_.Shows(), 1);
  // The names must match exactly. An empty text or "Light" with a capital falls back to dark.
  for (auto [setting, want] : std::vector<std::pair<const char*, Theme>>{{"light", Theme::Light},
                                                                         {"system", Theme::System},
                                                                         {"dark", Theme::Dark},
                                                                         {"", Theme::Dark},
                                                                         {"Light", Theme::Dark}}) {
    EXPECT_EQ(ThemeFor(setting), want) << setting;
  }
}

// Many saves and parallel changes at once, as quick clicks send them: the
// file, the live settings and the engine end with the same values.
TEST_F(AppTest, ConcurrentSettingsCommandsEndWithOneTruth) {
  Launch();
  Must("AcceptTerms");
  const Json base = Must("GetSettings");
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Gives values from 1 to 8, which need no repair. For t = 2 and i = 3 it is 1 + 53 % 8 =
        // 6, with a limit of 600.
        const int n = 1 + (t * 25 + i) % 8;
        // Half the calls save the whole page, with values copied from base, and half change the
        // parallel count alone, so both ways of writing the same setting meet.
        if ((i + t) % 2 == 0) {
          Json page = base;
          page["parallel"] = n;
          page["speedLimitKB"] = 100 * n;
          EXPECT_TRUE(app::Call(*app_, "SaveSettings", Json::array({page})));
        } else {
          EXPECT_TRUE(app::Call(*app_, "SetParallel", Json::array({n})));
        }
      }
    });
  }
  // All threads must have ended before the three places are compared, or a late call could change
  // one between two reads.
  for (auto& th : threads) th.join();
  // Which call comes last is open, so no particular value is expected, only the same one
  // everywhere.
  const auto live = app_->GetSettings();
  const auto file = settings::Load();
  EXPECT_EQ(file.Parallel, live.Parallel);
  EXPECT_EQ(file.SpeedLimitKB, live.SpeedLimitKB);
  EXPECT_EQ(app_->manager().summary().Parallel, live.Parallel);
  EXPECT_EQ(app_->manager().summary().Limit, KiBToBytes(live.SpeedLimitKB));
}

TEST_F(AppTest, CommandsThatChangeStateRunInOrderAndScansDoNot) {
  // These change settings or the job, so two of them sent in quick succession must take effect in
  // the order they were sent.
  for (const char* m : {"SaveSettings", "SetParallel", "SetSpeedLimit", "Start", "Stop", "Pause", "Resume",
                        "RetryFailed", "AcceptTerms", "InstallUpdate"}) {
    EXPECT_TRUE(RunsInOrder(m)) << m;
  }
  // These may overlap others. If Scan and CancelScan both had to wait their turn, the cancel would
  // wait for the very scan it is meant to end.
  for (const char* m : {"Scan", "CancelScan", "GetSettings", "GetUpdate", "TestAPIKey", "SendSupport"}) {
    EXPECT_FALSE(RunsInOrder(m)) << m;
  }
}

// A configuration folder that can't be written (here: the settings file's
// temporary name is taken by a folder, which even root can't write through).
TEST_F(AppTest, AConfigurationFolderThatCantBeWrittenKeepsTheWindowUsable) {
  ServeGoogle();
  const auto path = settings::Path();
  ASSERT_TRUE(path);
  // The inner folder keeps the one in the way from being empty, so a plain remove wouldn't clear
  // it either. It has to be there before Launch, so that the first save already fails.
  fs::create_directories(path->parent_path() / "settings.json.tmp" / "in-the-way");
  Launch();
  app_->initIdentity();
  // Kept for the comparison at the end, where a second initIdentity must come back with the same
  // ID although nothing was stored.
  const auto id = Must("GetSettings")["installId"];
  EXPECT_FALSE(id.get<std::string>().empty());

  // The terms hold for this run, and the user is told once, with the folder.
  EXPECT_EQ(Must("AcceptTerms")["termsAccepted"], "2026-10-28");
  Must("Scan", Json::array({kRootLink}));
  const auto toasts = shell_.Events("app:toast");
  // Several steps have run by now without a writable settings file, but the user gets a single
  // message.
  ASSERT_EQ(toasts.size(), 1U);
  EXPECT_NE(toasts[0].JSON()["text"].get<std::string>().find(path->parent_path().string()),
            std::string::npos);

  // A preference that can't be saved doesn't take effect: the page keeps its
  // values and they are the ones in use.
  Json page = Must("GetSettings");
  const int before = page["parallel"].get<int>();
  // Picks a value that surely differs from the current one: 3 if it is 2, otherwise 2.
  page["parallel"] = before == 2 ? 3 : 2;
  page["overwrite"] = !page["overwrite"].get<bool>();
  EXPECT_EQ(ErrorOf(Call("SaveSettings", Json::array({page}))),
            "Couldn't save your settings. Please try again.");
  EXPECT_EQ(Must("GetSettings")["parallel"], before);
  // The page's value was flipped, so being unequal to it means the old value is still in use.
  EXPECT_NE(Must("GetSettings")["overwrite"], page["overwrite"]);
  EXPECT_EQ(app_->manager().summary().Parallel, before);
  EXPECT_EQ(Must("GetSettings")["termsAccepted"], "2026-10-28");
  // The job's own controls apply for the run.
  Must("SetParallel", Json::array({5}));
  EXPECT_EQ(Must("GetSettings")["parallel"], 5);
  EXPECT_EQ(app_->manager().summary().Parallel, 5);
  // The failed saves since then must not have added a second message.
  EXPECT_EQ(shell_.Events("app:toast").size(), 1U);

  // The identity holds for the run and its first run is reported once.
  app_->initIdentity();
  app_->waitIdle();
  EXPECT_EQ(Must("GetSettings")["installId"], id);
  FlushUsage();
  EXPECT_EQ(UsageEvents("first_run").size(), 1U);
}

TEST_F(AppTest, OpenPathOpensOnlyExistingAbsoluteFolders) {
  Launch();
  const fs::path folder = sandbox_.home() / "Pictures";
  fs::create_directories(folder);
  const fs::path file = sandbox_.home() / "run.sh";
  std::ofstream(file) << "#!/bin/sh\n";
  const fs::path missing = sandbox_.home() / "not-yet";
  struct Case {
    std::string path;
    bool opened;
  };
  // Only the first path is absolute, exists and is a folder. Names beginning with a dash matter
  // because a command-line opener could read them as options, and /dev/null shows that existing
  // isn't enough.
  const Case cases[] = {
      {folder.string(), true},
      {"file://" + folder.string(), false},
      {"https://example.com/", false},
      {"Pictures", false},
      {"./Pictures", false},
      {"-h", false},
      {"--help", false},
      {file.string(), false},
      {missing.string(), false},
      {"/dev/null", false},
  };
  for (const auto& c : cases) {
    // The shell's list grows over the whole loop, so each case is judged by how much it added.
    const size_t before = shell_.Opened().size();
    // A path that isn't opened is no error either, so the call must succeed in each case.
    Must("OpenPath", Json::array({c.path}));
    EXPECT_EQ(shell_.Opened().size(), before + (c.opened ? 1 : 0)) << c.path;
  }
  // The download folder is made when it is missing, but a path handed to OpenPath must not be.
  EXPECT_FALSE(fs::exists(missing)) << "nothing is created";
}

}  // namespace
}  // namespace solvane::app::testing
