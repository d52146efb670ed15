/*
 * Follows the settings record from disk to memory and back. Load always answers with a record,
 * using defaults for whatever it can't take from the file; Save writes through a temporary file
 * and protects the API key on the way. ToJSON and FromJSON carry the same record to and from the
 * page, with the key in plain text. The tests on the file write or damage settings.json in a
 * sandbox and then load or save, while the later ones work on records in memory.
 */
#include "settings/settings.h"

#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "platform/dirs.h"
#include "support/sandbox.h"

namespace solvane::settings {
namespace {

using solvane::testing::Sandbox;
using solvane::testing::SandboxTest;

class SettingsFile : public SandboxTest {};

std::filesystem::path settingsFile(const Sandbox& sb) {
  return sb.config() / "SolvaneDownloader" / "settings.json";
}

// Puts the text in place without going through Save, so a case can hold content that Save would
// never write.
Settings loadFrom(const Sandbox& sb, const std::string& content) {
  Sandbox::WriteFile(settingsFile(sb), content);
  return Load();
}

// links(3) gives link0, link1, link2. The numbers show the order, so a list that was cut or
// rearranged can be told from the original.
std::vector<std::string> links(int n, const std::string& prefix = "link") {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(prefix + std::to_string(i));
  return out;
}

TEST_F(SettingsFile, NoFileGivesDefaultsAndWritesNothing) {
  const Settings s = Load();
  // Built from an empty record instead of Defaults(), so the expected values are stated
  // independently and any field not set here must be empty or zero in the defaults too.
  Settings want;
  want.DownloadDir = (sandbox().home() / "Downloads" / "Solvane").string();
  want.Parallel = 3;
  want.Theme = "dark";
  want.DocsFormat = "office";
  want.PreventSleep = true;
  want.Retries = 3;
  EXPECT_EQ(s, want);
  EXPECT_EQ(Defaults(), want);
  // The folder is checked, not just the file: neither Load nor Defaults may create it.
  EXPECT_FALSE(std::filesystem::exists(sandbox().config() / "SolvaneDownloader"));
  EXPECT_EQ(Path().value(), settingsFile(sandbox()));
}

// Each case starts from the defaults and makes only the changes its JSON should cause, so an empty
// function means that the input has no effect. Numbers are repaired in two ways: parallel is moved
// to the nearer end of 1 to 8, so 12 becomes 8 and -5 becomes 1, while retries outside 0 to 10
// returns to its default, so 11 becomes 3 and not 10.
TEST_F(SettingsFile, LoadRepairsAndDecodesLeniently) {
  const std::string defaultDir = (sandbox().home() / "Downloads" / "Solvane").string();
  struct Case {
    std::string json;
    std::function<void(Settings&)> expect;  // applied to the defaults
  };
  // The speed limit 9007199254740993 is 2^53 + 1, which a double can't hold, so it survives only
  // if it is read as an integer. A parallel of 2147483648 doesn't fit its field and counts as a
  // wrong type: it keeps the default 3 and is not moved to 8.
  const Case cases[] = {
      {R"({"parallel": 0})", [](Settings& s) { s.Parallel = 1; }},
      {R"({"parallel": 12})", [](Settings& s) { s.Parallel = 8; }},
      {R"({"parallel": -5})", [](Settings& s) { s.Parallel = 1; }},
      {R"({"retries": -1})", [](Settings&) {}},
      {R"({"retries": 11})", [](Settings&) {}},
      {R"({"retries": -2147483648})", [](Settings&) {}},
      {R"({"retries": 0})", [](Settings& s) { s.Retries = 0; }},
      {R"({"retries": 10})", [](Settings& s) { s.Retries = 10; }},
      {R"({"speedLimitKB": -100})", [](Settings&) {}},
      {R"({"speedLimitKB": 9007199254740993})", [](Settings& s) { s.SpeedLimitKB = 9007199254740993; }},
      {R"({"theme": "Light"})", [](Settings&) {}},
      {R"({"theme": "system"})", [](Settings& s) { s.Theme = "system"; }},
      {R"({"docsFormat": "PDF"})", [](Settings&) {}},
      {R"({"docsFormat": "docx"})", [](Settings&) {}},
      {R"({"docsFormat": "pdf"})", [](Settings& s) { s.DocsFormat = "pdf"; }},
      {R"({"downloadDir": "   "})", [](Settings&) {}},
      {"{\"downloadDir\": \"\\t\\u00a0\\u3000\"}", [](Settings&) {}},
      {R"({"downloadDir": "  /data/My Files  "})", [](Settings& s) { s.DownloadDir = "  /data/My Files  "; }},
      {"{\"apiKey\": \" \\tAIzaKey\\u2003\\n\"}", [](Settings& s) { s.APIKey = "AIzaKey"; }},
      {R"({"recentLinks": ["l0","l1","l2","l3","l4","l5","l6","l7","l8","l9","l10","l11"]})",
       [](Settings& s) {
         // Twelve links are read and the first eight stay. New links are added at the front, so
         // the ones dropped are the oldest.
         s.RecentLinks = std::vector<std::string>{"l0", "l1", "l2", "l3", "l4", "l5", "l6", "l7"};
       }},
      {R"({"recentLinks": []})", [](Settings& s) { s.RecentLinks = std::vector<std::string>{}; }},
      {R"({"seenNotices": [3, -4], "dismissedNotices": null})",
       [](Settings& s) {
         // Negative ids are kept as they are. A null list loads as no list, which is already the
         // default.
         s.SeenNotices = std::vector<int64_t>{3, -4};
       }},
      // Wrong types leave their field alone; the rest still loads.
      {R"({"parallel": "4", "theme": "light", "overwrite": true, "retries": 1.5, "preventSleep": "no",
          "installId": 12, "termsAccepted": "2026-10-28", "recentLinks": "x", "speedLimitKB": 1e3})",
       [](Settings& s) {
         // The numbers 1.5 and 1e3 are both refused for integer fields, even though 1e3 has a
         // whole value.
         s.Theme = "light";
         s.Overwrite = true;
         s.TermsAccepted = "2026-10-28";
       }},
      {R"({"Parallel": 5, "THEME": "light", "unknown": {"nested": [1]}})",
       [](Settings& s) {
         // Letter case is ignored in keys but not in values: "THEME" is accepted here, while the
         // theme "Light" above is not. The unknown key is skipped together with what it holds.
         s.Parallel = 5;
         s.Theme = "light";
       }},
      {R"({"parallel": 2147483648})", [](Settings&) {}},  // too large for the field
      // Not well-formed: nothing at all is taken.
      {R"({"parallel": 5, "theme": "light")", [](Settings&) {}},
      {R"({"parallel": 5} trailing)", [](Settings&) {}},
      {"not json at all", [](Settings&) {}},
      {"", [](Settings&) {}},
      {"[1,2,3]", [](Settings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Settings want = Defaults();
    c.expect(want);
    EXPECT_EQ(loadFrom(sandbox(), c.json), want);
  }
  EXPECT_EQ(Defaults().DownloadDir, defaultDir);
}

TEST_F(SettingsFile, TruncatedSavedFileLoadsAsDefaults) {
  Settings s = Defaults();
  s.Parallel = 5;
  s.APIKey = "AIzaSecret";
  s.RecentLinks = links(3);
  ASSERT_TRUE(Save(s));
  const std::string full = Sandbox::ReadFile(settingsFile(sandbox()));
  // The saved text has no newline at its end, so the last cut removes just the closing brace. Even
  // then none of the complete fields before it may be taken.
  for (size_t cut : {size_t{1}, full.size() / 2, full.size() - 1}) {
    SCOPED_TRACE(cut);
    EXPECT_EQ(loadFrom(sandbox(), full.substr(0, cut)), Defaults());
  }
}

TEST_F(SettingsFile, HugeFileLoadsWhatDecodes) {
  // 50 MB of one string value in a field of the wrong type, then a good key.
  std::string content = R"({"parallel": ")" + std::string(50u << 20, 'x') + R"(", "retries": 7})";
  // The string doesn't fit parallel, which keeps its default. Since retries comes after it, the 7
  // shows that reading went on past the huge value.
  Settings want = Defaults();
  want.Retries = 7;
  EXPECT_EQ(loadFrom(sandbox(), content), want);
  // Nesting deeper than any real document is refused as a whole, like any
  // other damage; moderate nesting in an unknown key is simply skipped.
  content = R"({"retries": 2, "deep": )" + std::string(100000, '[') + std::string(100000, ']') + "}";
  // Here retries stands before the deep part and is complete, yet it must not be taken: the
  // document is accepted or refused as a whole.
  EXPECT_EQ(loadFrom(sandbox(), content), Defaults());
  content = R"({"deep": )" + std::string(100, '[') + std::string(100, ']') + R"(, "retries": 2})";
  want.Retries = 2;
  EXPECT_EQ(loadFrom(sandbox(), content), want);
}

TEST_F(SettingsFile, SavedFileHasTheExactFormat) {
  Settings s = Defaults();
  s.DownloadDir = "/d/<A&B>";
  s.SpeedLimitKB = 512;
  s.Theme = "light";
  s.InstallID = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(Save(s));
  const std::string text = Sandbox::ReadFile(settingsFile(sandbox()));
  auto doc = ParseJSON(text).value();
  const std::string apiKey = doc["apiKey"];
  EXPECT_EQ(apiKey, "");  // an empty key stays an empty string
  EXPECT_EQ(text, R"({
  "downloadDir": "/d/\u003cA\u0026B\u003e",
  "speedLimitKB": 512,
  "parallel": 3,
  "apiKey": "",
  "theme": "light",
  "overwrite": false,
  "docsFormat": "office",
  "preventSleep": true,
  "openWhenDone": false,
  "retries": 3,
  "recentLinks": null,
  "installId": "0123456789abcdef0123456789abcdef",
  "reportedId": ""
})");
  // Loading must turn the escapes back into /d/<A&B>.
  EXPECT_EQ(Load(), s);
}

TEST_F(SettingsFile, OptionalKeysAndEmptyListsRoundTrip) {
  // Read as [] stays []; the omitted keys come back once they hold something.
  Settings s = loadFrom(sandbox(), R"({"recentLinks": [], "seenNotices": []})");
  ASSERT_TRUE(Save(s));
  auto doc = ParseJSON(Sandbox::ReadFile(settingsFile(sandbox()))).value();
  // For recentLinks an empty list and no list are different states, written as [] and null, so the
  // difference must survive a save.
  EXPECT_EQ(doc["recentLinks"], Json::array());
  EXPECT_FALSE(doc.contains("seenNotices"));  // empty: left out

  s.TermsAccepted = "2026-10-28";
  s.SeenNotices = std::vector<int64_t>{1, 2};
  s.DismissedNotices = std::vector<int64_t>{-9};
  s.LastVersion = "1.3.0";
  s.PendingUpdate = "1.4.0";
  ASSERT_TRUE(Save(s));
  const std::string text = Sandbox::ReadFile(settingsFile(sandbox()));
  doc = ParseJSON(text).value();
  std::vector<std::string> keys;
  // This relies on Json giving its keys in the order of the file; sorted by name, apiKey would
  // come first.
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "downloadDir", "speedLimitKB", "parallel", "apiKey", "theme", "overwrite", "docsFormat",
                      "preventSleep", "openWhenDone", "retries", "recentLinks", "installId", "reportedId",
                      "termsAccepted", "seenNotices", "dismissedNotices", "lastVersion", "pendingUpdate"}));
  EXPECT_EQ(Load(), s);
}

// A newer copy on the same machine wrote keys this one doesn't know: saving
// keeps them with their values, after the known keys; a known key written in
// other letter case is this version's and is written its own way.
TEST_F(SettingsFile, SaveKeepsKeysANewerCopyWrote) {
  Sandbox::WriteFile(settingsFile(sandbox()),
                     R"({"theme": "light", "THEME": "system", "autoResume": true, )"
                     R"("proxy": {"host": "p.example", "ports": [1, 2]}, "language": null})");
  Settings s = Load();
  // A known field is changed as well, so the save has to combine new values with the unknown keys
  // already in the file.
  s.Parallel = 5;
  ASSERT_TRUE(Save(s));
  const Json doc = Json::parse(Sandbox::ReadFile(settingsFile(sandbox())));
  EXPECT_EQ(doc["parallel"], 5);
  EXPECT_EQ(doc["autoResume"], true);
  EXPECT_EQ(doc["proxy"], Json::parse(R"({"host": "p.example", "ports": [1, 2]})"));
  EXPECT_TRUE(doc.contains("language") && doc["language"].is_null());
  // Left in the file, THEME would match the theme field again on the next load and compete with
  // the value just saved.
  EXPECT_FALSE(doc.contains("THEME"));
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  // Stepping back three from the end is only valid with at least three keys, so the test stops
  // here otherwise.
  ASSERT_GE(keys.size(), 3U);
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"autoResume", "proxy", "language"}));
  EXPECT_EQ(Load(), s);

  // Saved again (the keys now come from our own file), still there once.
  ASSERT_TRUE(Save(s));
  EXPECT_EQ(Json::parse(Sandbox::ReadFile(settingsFile(sandbox())))["proxy"]["host"], "p.example");

  // A file that isn't a JSON object has nothing to keep.
  Sandbox::WriteFile(settingsFile(sandbox()), "[1, 2");
  ASSERT_TRUE(Save(s));
  // The result is the bare encoding of s. The unknown keys disappeared with the overwritten file,
  // which shows that Save takes them from the disk and that the record doesn't carry them.
  EXPECT_EQ(Sandbox::ReadFile(settingsFile(sandbox())), Encode(s));
}

TEST_F(SettingsFile, ApiKeyIsNeverStoredInClear) {
  const std::string key = "AIzaSyD-plainTextKey_0123456789abcdef";
  // A plain key from an older file loads as it is.
  Settings s = loadFrom(sandbox(), R"({"apiKey": ")" + key + R"(", "parallel": 4})");
  EXPECT_EQ(s.APIKey, key);
  EXPECT_EQ(s.Parallel, 4);
  // The next save protects it.
  ASSERT_TRUE(Save(s));
  const std::string text = Sandbox::ReadFile(settingsFile(sandbox()));
  EXPECT_EQ(text.find(key), std::string::npos);
  // This also catches a stored form that leaves just the start of the key readable.
  EXPECT_EQ(text.find("AIza"), std::string::npos);
  const std::string stored = ParseJSON(text).value()["apiKey"];
  EXPECT_FALSE(stored.empty());
  EXPECT_EQ(Load().APIKey, key);
  // The page gets the plain key.
  EXPECT_EQ(ToJSON(Load())["apiKey"], key);

  // Protected for another user: it can't be opened, so it's taken as plain
  // text, never silently dropped.
  Sandbox other;
  Sandbox::WriteFile(settingsFile(other), text);
  // The same rule lets plain keys from older files load: text that can't be opened is handed on as
  // it stands.
  EXPECT_EQ(Load().APIKey, stored);
}

TEST_F(SettingsFile, SaveSetsPermissionsAndReplacesAtomically) {
  // The folder's mode depends on the umask: with 077 the 0755 expected below would come out as
  // 0700. The umask belongs to the whole process, so the old one is put back straight after the
  // save.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(Save(Defaults()));
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(settingsFile(sandbox()).c_str(), &st), 0);
  // The file holds the key and personal links, so it must be private even though its folder may be
  // read by others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(settingsFile(sandbox()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_FALSE(std::filesystem::exists(settingsFile(sandbox()).string() + ".tmp"));
}

TEST_F(SettingsFile, SaveFailuresAreReturned) {
  // The settings folder can't be made: a file is in the way.
  Sandbox::WriteFile(sandbox().config() / "SolvaneDownloader", "not a folder");
  EXPECT_FALSE(Save(Defaults()));
  std::filesystem::remove(sandbox().config() / "SolvaneDownloader");

  // The rename fails: the temporary file stays, the old target is untouched.
  std::filesystem::create_directories(settingsFile(sandbox()) / "child");
  // A file can't be renamed over a folder, so this save gets as far as the complete temporary file
  // and fails at the last step.
  EXPECT_FALSE(Save(Defaults()));
  EXPECT_TRUE(std::filesystem::is_directory(settingsFile(sandbox()) / "child"));
  EXPECT_TRUE(std::filesystem::exists(settingsFile(sandbox()).string() + ".tmp"));
  EXPECT_EQ(Load(), Defaults());

  // Something other than a file in its place loads as defaults at once.
  std::filesystem::remove_all(settingsFile(sandbox()));
  // Opening a FIFO for reading normally waits until someone opens it for writing, so a loader that
  // opened the path without checking would hang here.
  ASSERT_EQ(::mkfifo(settingsFile(sandbox()).c_str(), 0600), 0);
  EXPECT_EQ(Load(), Defaults());
  std::filesystem::remove(settingsFile(sandbox()));

  // No configuration folder at all.
  sandbox().UnsetEnv("XDG_CONFIG_HOME");
  sandbox().UnsetEnv("HOME");
  // With HOME unset the home folder can still come from the user database, and Path would then
  // have an answer. The failures are therefore expected only where that lookup fails too.
  if (!platform::HomeDir()) {
    EXPECT_FALSE(Path());
    EXPECT_FALSE(Save(Defaults()));
    EXPECT_EQ(Load(), Defaults());
  }
}

TEST_F(SettingsFile, ConcurrentSavesAlwaysLeaveOneCompleteRecord) {
  constexpr int kRounds = 60;
  Settings a = Defaults();
  a.APIKey = "key-of-a";
  a.RecentLinks = links(8, "a");
  Settings b = Defaults();
  b.APIKey = "key-of-b";
  b.Parallel = 7;
  b.DownloadDir = std::string(20000, 'b');  // longer than a, so interleaving would show
  // Without this first save the reader could find no file, load the defaults and count them as a
  // bad read.
  ASSERT_TRUE(Save(a));

  std::atomic<bool> stop{false};
  std::atomic<int> badReads{0};
  {
    std::jthread reader([&] {
      while (!stop) {
        const Settings got = Load();
        // A correct read gives exactly one of the two records. A mixture, a cut file loaded as
        // defaults or a key that couldn't be opened would all differ from both.
        if (got != a && got != b) ++badReads;
      }
    });
    std::vector<std::jthread> writers;
    // The threads hold pointers to a and b, which are declared outside the block and so outlive
    // them.
    for (const Settings* rec : {&a, &b}) {
      writers.emplace_back([rec] {
        for (int i = 0; i < kRounds; ++i) EXPECT_TRUE(Save(*rec));
      });
    }
    // The writers must be joined before stop is set, so that the reader keeps loading through all
    // their saves. The reader itself is joined at the end of the block, which would wait forever
    // if stop were still false.
    writers.clear();  // joins
    stop = true;
  }
  EXPECT_EQ(badReads, 0);
  const Settings last = Load();
  EXPECT_TRUE(last == a || last == b);
  // Existence is tested first because file_size throws for a missing file. What is ruled out is a
  // temporary file left with content in it.
  EXPECT_FALSE(std::filesystem::exists(settingsFile(sandbox()).string() + ".tmp") &&
               std::filesystem::file_size(settingsFile(sandbox()).string() + ".tmp") > 0);
}

TEST(Normalize, RepairsWithoutChangingTheReceiver) {
  Settings s;  // everything zero or empty
  s.Retries = 11;
  s.SpeedLimitKB = -1;
  s.RecentLinks = links(9);
  s.APIKey = " k ";
  const Settings copy = s;
  const Settings n = s.Normalize();
  EXPECT_EQ(s, copy);
  // An empty record has 0 here, which moves up to the lowest allowed value, 1, and not to the
  // default 3.
  EXPECT_EQ(n.Parallel, 1);
  EXPECT_EQ(n.SpeedLimitKB, 0);
  EXPECT_EQ(n.Theme, "dark");
  EXPECT_EQ(n.DocsFormat, "office");
  EXPECT_EQ(n.Retries, 3);
  EXPECT_EQ(n.APIKey, "k");
  // Nine links went in, so only the last, link8, is dropped.
  EXPECT_EQ(n.RecentLinks, links(8));
  EXPECT_EQ(n.DownloadDir, Defaults().DownloadDir);
  EXPECT_FALSE(n.PreventSleep);  // booleans have no repair
  // Normalising a second time must change nothing, so callers may repeat it freely.
  EXPECT_EQ(n.Normalize(), n);
}

TEST(AddRecent, KeepsNewestFirstWithoutDuplicates) {
  struct Case {
    const char* name;
    // The list may be absent, which is not the same as empty: a blank link must leave an absent
    // list absent.
    StringList before;
    std::string link;
    StringList after;
  };
  using V = std::vector<std::string>;
  // The link is trimmed, looked up with exact letter case and put at the front. Adding "c" to a,
  // b, c, d gives c, a, b, d. In a full list of eight, a new link pushes out link7, while adding
  // link7 itself only moves it and loses nothing.
  const Case cases[] = {
      {"first link", std::nullopt, " https://x ", V{"https://x"}},
      {"blank changes nothing", std::nullopt, " \t ", std::nullopt},
      {"blank keeps list", V{"a"}, "", V{"a"}},
      {"third moves to front", V{"a", "b", "c", "d"}, "c", V{"c", "a", "b", "d"}},
      {"case matters", V{"a", "B"}, "b", V{"b", "a", "B"}},
      {"full list drops oldest", links(8), "new",
       V{"new", "link0", "link1", "link2", "link3", "link4", "link5", "link6"}},
      {"existing in full list", links(8), "link7",
       V{"link7", "link0", "link1", "link2", "link3", "link4", "link5", "link6"}},
  };
  for (const auto& c : cases) {
    Settings s;
    s.RecentLinks = c.before;
    s.AddRecent(c.link);
    EXPECT_EQ(s.RecentLinks, c.after) << c.name;
  }
}

TEST(AddNotice, AppendsOnceAndKeepsTheLast200) {
  EXPECT_EQ(AddNotice(std::nullopt, 5), (std::vector<int64_t>{5}));
  const NoticeList some = std::vector<int64_t>{1, 2, 3};
  // An id already present stays where it is, unlike a recent link, which moves to the front.
  EXPECT_EQ(AddNotice(some, 2), some);
  EXPECT_EQ(AddNotice(some, -4), (std::vector<int64_t>{1, 2, 3, -4}));
  std::vector<int64_t> full;
  for (int64_t i = 0; i < 200; ++i) full.push_back(i);
  // The ids 0 to 199 and the new 1000 make 201, so the oldest, 0, is dropped and the list starts
  // at 1.
  auto grown = AddNotice(full, 1000);
  ASSERT_EQ(grown->size(), 200u);
  EXPECT_EQ(grown->front(), 1);
  EXPECT_EQ(grown->back(), 1000);
  // The oldest id is still found in a full list, so nothing is added and nothing is dropped.
  EXPECT_EQ(AddNotice(full, 0), full);
}

TEST(KeepIdentity, TakesOnlyThePreferencesFromTheNewRecord) {
  // Every preference differs from the defaults that live starts with, so one that wasn't taken
  // over would show.
  Settings page;
  page.DownloadDir = "/new";
  page.SpeedLimitKB = 10;
  page.Parallel = 2;
  page.APIKey = "new key";
  page.Theme = "light";
  page.Overwrite = true;
  page.DocsFormat = "pdf";
  page.PreventSleep = false;
  page.OpenWhenDone = true;
  page.Retries = 9;
  page.RecentLinks = std::vector<std::string>{"from page"};
  // The page must not be able to set these fields, so each gets a value that would stand out in
  // the result.
  page.InstallID = "forged";
  page.ReportedID = "forged";
  page.TermsAccepted = "forged";
  page.SeenNotices = std::vector<int64_t>{666};
  page.LastVersion = "forged";
  page.PendingUpdate = "forged";

  Settings live = Defaults();
  live.RecentLinks = std::vector<std::string>{"kept"};
  live.InstallID = "id";
  live.ReportedID = "rid";
  live.TermsAccepted = "2026-10-28";
  // The page's record has no dismissed notices, and the live ones must survive that. PendingUpdate
  // is the reverse: it is empty in live and must stay empty despite the page's value.
  live.DismissedNotices = std::vector<int64_t>{1};
  live.LastVersion = "1.3.0";

  // Called on the incoming record with the current one as argument; the result is the current
  // record with the ten preferences below replaced. Recent links are not among them, so "kept"
  // stays.
  const Settings got = page.KeepIdentity(live);
  Settings want = live;
  want.DownloadDir = page.DownloadDir;
  want.SpeedLimitKB = page.SpeedLimitKB;
  want.Parallel = page.Parallel;
  want.APIKey = page.APIKey;
  want.Theme = page.Theme;
  want.Overwrite = page.Overwrite;
  want.DocsFormat = page.DocsFormat;
  want.PreventSleep = page.PreventSleep;
  want.OpenWhenDone = page.OpenWhenDone;
  want.Retries = page.Retries;
  EXPECT_EQ(got, want);
}

TEST(Bridge, PageRecordUsesTheSameKeysAndPlainKey) {
  Settings s = Defaults();
  s.APIKey = "plain<key>";
  // Set to an empty list and not left absent, so the round trip below has to keep the two apart.
  s.RecentLinks = std::vector<std::string>{};
  const Json j = ToJSON(s);
  EXPECT_EQ(j["apiKey"], "plain<key>");
  EXPECT_EQ(j["recentLinks"], Json::array());
  EXPECT_FALSE(j.contains("termsAccepted"));
  EXPECT_EQ(FromJSON(j).value(), s);

  // Missing keys come back empty (the caller normalises); wrong types fail.
  EXPECT_EQ(FromJSON(Json{{"theme", "light"}}).value().Parallel, 0);
  // Stricter than Load, which skips a field of the wrong type and keeps the rest: here one bad
  // field fails the whole record.
  EXPECT_FALSE(FromJSON(Json{{"parallel", "4"}}));
  EXPECT_FALSE(FromJSON(Json::array()));
}

}  // namespace
}  // namespace solvane::settings
