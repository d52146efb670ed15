// The usage queue without the network: trimming, the Stats flag, the queue
// file's form and what a damaged file does.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cloud/client.h"
#include "support/sandbox.h"

namespace solvane::cloud {
namespace {

using testing::Sandbox;

// Opens clients with an empty ServiceConfig, so nothing is sent and the results come from Track,
// Len and the text of the queue file. Track asks the identity callback about the Stats flag where
// the type calls for it, trims the queue and rewrites the file before it returns, which is why the
// tests can read the file straight afterwards. Opening a path again loads what was stored there,
// and a damaged file counts as an empty queue. With an empty path the queue lives in memory only.
Identity TestIdentity(bool stats = true) {
  return Identity{"0123456789abcdef0123456789abcdef", "1.3.0", "TestOS", "portable", stats};
}

std::vector<std::string> Types(const std::string& fileText) {
  std::vector<std::string> out;
  // Parsing throws on bad JSON, so a half-written queue file fails the calling test here.
  for (const auto& e : nlohmann::json::parse(fileText)) out.push_back(e["type"]);
  return out;
}

struct TrimCase {
  const char* name;
  std::vector<std::pair<std::string, int>> runs;  // type, count, in order
  size_t wantLen;
};

class TrimTest : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTest, KeepsEssentialAndNewest) {
  const TrimCase& tc = GetParam();
  auto c = Open(
      "", [] { return TestIdentity(); }, ServiceConfig{});
  // Runs on across the types, so no two events of a case carry the same number.
  int n = 0;
  for (const auto& [type, count] : tc.runs) {
    for (int i = 0; i < count; ++i) c->Track(type, {{"n", n++}});
  }
  EXPECT_EQ(c->Len(), tc.wantLen);
}

// The limit is 1000, and only non-essential events are given up to meet it.
// EssentialAtFrontSurvive has 10 + 991 = 1001 events and loses one heartbeat.
// MostlyEssentialStaysAbove loses its 300 heartbeats and still holds 900 + 200 = 1100, because
// nothing else may go.
INSTANTIATE_TEST_SUITE_P(
    Queue, TrimTest,
    ::testing::Values(
        TrimCase{"OneOverDropsOldest", {{"heartbeat", 1001}}, 1000},
        TrimCase{"EssentialAtFrontSurvive", {{"support", 10}, {"heartbeat", 991}}, 1000},
        TrimCase{"AllEssentialNeverDropped", {{"install", 1500}}, 1500},
        TrimCase{"MostlyEssentialStaysAbove", {{"update", 900}, {"heartbeat", 300}, {"install", 200}}, 1100}),
    [](const auto& tp) { return std::string(tp.param.name); });

// The trimming above, seen in the file: which events stayed and in what order.
TEST(Queue, TrimmedFileKeepsOrder) {
  Sandbox sb;
  const auto path = sb.config() / "SolvaneDownloader" / "events.json";
  auto c = Open(
      path, [] { return TestIdentity(); }, ServiceConfig{});
  for (int i = 0; i < 10; ++i) c->Track("support", {{"n", i}});
  for (int i = 10; i < 1001; ++i) c->Track("heartbeat", {{"n", i}});
  const auto doc = nlohmann::json::parse(Sandbox::ReadFile(path));
  ASSERT_EQ(doc.size(), 1000u);
  EXPECT_EQ(doc[0]["type"], "support");
  // The ten support events keep places 0 to 9, although they are older than the heartbeat that was
  // dropped.
  EXPECT_EQ(doc[9]["props"]["n"], 9);
  EXPECT_EQ(doc[10]["props"]["n"], 11);  // the 11th event, the oldest heartbeat, went
  // With one event gone, the numbers after the gap are one ahead of their index: place 999 holds
  // event 1000.
  EXPECT_EQ(doc[999]["props"]["n"], 1000);
}

TEST(Queue, StatsOffKeepsOnlyEssential) {
  int calls = 0;
  auto c = Open(
      "",
      [&] {
        // Counting the calls shows when the queue looks at the Stats flag, and that opening it
        // doesn't ask.
        ++calls;
        return TestIdentity(false);
      },
      ServiceConfig{});
  c->Track("heartbeat", {{"state", "idle"}});
  c->Track("feature", {{"name", "pause"}});
  for (const char* t :
       {"update", "install", "support", "first_run", "reinstall", "stats_enabled", "stats_disabled"}) {
    c->Track(t);
  }
  // The capital letter makes it a non-essential type, so with Stats off it is dropped. It is also
  // the third identity call, after heartbeat and feature.
  c->Track("Install");  // exact match only
  EXPECT_EQ(c->Len(), 7u);
  EXPECT_EQ(calls, 3);  // asked only for the non-essential types
}

TEST(Queue, FileForm) {
  Sandbox sb;
  const auto path = sb.config() / "SolvaneDownloader" / "events.json";
  auto c = Open(
      path, [] { return TestIdentity(); }, ServiceConfig{});
  c->Track("session_start");
  c->Track("feature", nlohmann::json::object());  // empty props count as none
  c->Track("support", {{"message", "<b>Tom & Jerry</b>"}, {"name", "Ann"}, {"email", "a@b.cd"}});
  const std::string text = Sandbox::ReadFile(path);
  EXPECT_EQ(text.find('\n'), std::string::npos);
  EXPECT_EQ(text.find('<'), std::string::npos);
  EXPECT_NE(text.find(R"(\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e)"), std::string::npos);
  const auto doc = nlohmann::json::parse(text);
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_FALSE(doc[0].contains("props"));
  EXPECT_FALSE(doc[1].contains("props"));
  // Event keys in field order, props in sorted order.
  EXPECT_EQ(text.rfind(R"({"type":"support","ts":")", std::string::npos) != std::string::npos, true);
  // The message was given first and the email last, yet the email leads, since props are written
  // by key.
  EXPECT_NE(text.find(R"("props":{"email":"a@b.cd","message":)"), std::string::npos);
  const std::string ts = doc[0]["ts"];
  EXPECT_EQ(ts.back(), 'Z');
  // Position 10 follows the ten characters of a date such as 2026-11-02, and the closing Z marks
  // the time as UTC.
  EXPECT_EQ(ts[10], 'T');
  // Masking with perms::all leaves the nine permission bits, which must be exactly 0600.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

// Whatever is planted at the queue's temporary name is replaced, never
// written through, and the queue ends private to the user.
TEST(Queue, APlantedTemporaryIsNeverWrittenThrough) {
  Sandbox sb;
  const auto dir = sb.config() / "SolvaneDownloader";
  std::filesystem::create_directories(dir);
  const auto path = dir / "events.json";
  const auto tmp = dir / "events.json.tmp";
  const auto outside = sb.root() / "outside.txt";
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"a link to an outside file", [&] { std::filesystem::create_symlink(outside, tmp); }},
      {"a hard link to an outside file", [&] { std::filesystem::create_hard_link(outside, tmp); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(tmp.c_str(), 0644), 0); }},
      {"a left-over open to others",
       [&] {
         Sandbox::WriteFile(tmp, "old");
         std::filesystem::permissions(tmp, std::filesystem::perms::all);
       }},
  };
  for (const auto& c : cases) {
    // remove takes away a link itself and not its target, so the outside file isn't touched by
    // this. Removing the queue file as well makes each case start with an empty queue.
    std::filesystem::remove(tmp);
    std::filesystem::remove(path);
    // Must come before plant(), because a hard link can only be made to a file that exists.
    Sandbox::WriteFile(outside, "keep me");
    c.plant();
    auto q = Open(
        path, [] { return TestIdentity(); }, ServiceConfig{});
    q->Track("session_start");
    EXPECT_EQ(Sandbox::ReadFile(outside), "keep me") << c.name;
    EXPECT_EQ(Types(Sandbox::ReadFile(path)), std::vector<std::string>{"session_start"}) << c.name;
    // symlink_status doesn't follow links, so a link left at the queue's own name would show up
    // here.
    EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular) << c.name;
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
        << c.name;
  }
}

TEST(Queue, ReopenedQueueKeepsEventsAndTimes) {
  Sandbox sb;
  const auto path = sb.config() / "events.json";
  {
    auto c = Open(
        path, [] { return TestIdentity(); }, ServiceConfig{});
    c->Track("scan", {{"ok", true}, {"kinds", {{"folder", 2}, {"file", 1}}}, {"links", 3}});
    c->Track("install", {{"source", "installer"}});
  }
  const std::string before = Sandbox::ReadFile(path);
  auto again = Open(
      path, [] { return TestIdentity(); }, ServiceConfig{});
  EXPECT_EQ(again->Len(), 2u);
  again->Track("heartbeat");
  const std::string after = Sandbox::ReadFile(path);
  // The old text without its closing bracket must begin the new text byte for byte. Times and
  // props that were loaded are therefore written back unchanged, and the new event is added behind
  // them.
  EXPECT_EQ(after.substr(0, before.size() - 1), before.substr(0, before.size() - 1));
  EXPECT_EQ(Types(after), (std::vector<std::string>{"scan", "install", "heartbeat"}));
}

struct DamagedCase {
  const char* name;
  std::string text;
};

class DamagedFileTest : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedFileTest, StartsEmptyAndIsOverwritten) {
  Sandbox sb;
  const auto path = sb.config() / "events.json";
  Sandbox::WriteFile(path, GetParam().text);
  auto c = Open(
      path, [] { return TestIdentity(); }, ServiceConfig{});
  // Opening doesn't fail on damage; it yields a client with nothing queued.
  EXPECT_EQ(c->Len(), 0u);
  c->Track("heartbeat");
  EXPECT_EQ(Types(Sandbox::ReadFile(path)), std::vector<std::string>{"heartbeat"});
}

// One bad element is enough to give up the whole file. TrailingText has a valid list followed by a
// second one, and DeepNesting opens 100000 brackets, which a reader that recurses without a limit
// could not survive. InvalidUTF8 is an ordinary literal because a raw string would keep \xff as
// four characters.
INSTANTIATE_TEST_SUITE_P(
    Queue, DamagedFileTest,
    ::testing::Values(DamagedCase{"NotJSON", "{{{ not json"},
                      DamagedCase{"Truncated", R"([{"type":"a","ts":"2026-)"},
                      DamagedCase{"Object", R"({"type":"heartbeat"})"}, DamagedCase{"TrailingText", "[] []"},
                      DamagedCase{"TypeIsNumber", R"([{"type":5,"ts":"2026-11-02T10:00:00Z"}])"},
                      DamagedCase{"BadTime", R"([{"type":"a","ts":"yesterday"}])"},
                      DamagedCase{"PropsIsList", R"([{"type":"a","ts":"2026-11-02T10:00:00Z","props":[1]}])"},
                      DamagedCase{"ElementIsString", R"(["heartbeat"])"},
                      DamagedCase{"DeepNesting", std::string(100000, '[') + std::string(100000, ']')},
                      DamagedCase{"InvalidUTF8", "[{\"type\":\"\xff\xfe\",\"ts\":\"2026-11-02T10:00:00Z\"}]"},
                      DamagedCase{"Empty", ""}),
    [](const auto& tp) { return std::string(tp.param.name); });

TEST(Queue, LenientWhereTheReaderIs) {
  // Keys are matched without regard to case, unknown keys and null are ignored.
  auto events = DecodeEvents(
      R"([{"TYPE":"heartbeat","Ts":"2026-11-02T14:03:09.5+01:00","props":null,"extra":1},null])");
  ASSERT_TRUE(events) << events.error().message();
  // The null element isn't skipped: it becomes an event with nothing filled in, hence two.
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].Type, "heartbeat");
  EXPECT_TRUE((*events)[0].Props.is_null());
  auto text = EncodeEvents(*events);
  ASSERT_TRUE(text);
  // 14:03:09.5 at +01:00 is 13:03:09.5 in UTC, with the fraction kept. The 56 characters end
  // inside the second event's first key, which also shows that the null props were not written.
  EXPECT_EQ(text->substr(0, 56), R"([{"type":"heartbeat","ts":"2026-11-02T13:03:09.5Z"},{"ty)");
}

TEST(Queue, EmptyPathWritesNothing) {
  Sandbox sb;
  // The working folder belongs to the whole process, so it is put back before the check; a failure
  // can't leave later tests in the sandbox.
  const auto cwd = std::filesystem::current_path();
  std::filesystem::create_directories(sb.root() / "cwd");
  std::filesystem::current_path(sb.root() / "cwd");
  {
    auto c = Open(
        "", [] { return TestIdentity(); }, ServiceConfig{});
    c->Track("install");
    c->Track("heartbeat");
  }
  const bool empty = std::filesystem::is_empty(sb.root() / "cwd") && std::filesystem::is_empty(sb.config());
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(empty);
}

}  // namespace
}  // namespace solvane::cloud
