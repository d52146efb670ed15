// The live display as a terminal sees it (a pseudo-terminal), and the
// pieces it is made of: fitting text into columns and drawing frames.
#include <cctype>
#include <condition_variable>
#include <regex>

#include <fmt/format.h>

#include "cli/console.h"
#include "cli/options.h"
#include "cli/text.h"
#include "cli/view.h"
#include "cli_fixture.h"

namespace solvane::cli::testing {
namespace {

constexpr const char* kRoot = "fldTtyRoot00000001";

// broken: with a file that fails, so the run ends with exit code 1.
fakegoogle::Scenario ttyScenario(bool broken = true) {
  fakegoogle::Scenario s;
  s.apiKeys[kKey] = fakegoogle::KeyState::kValid;
  s.AddFolder("", kRoot, "Terminal share");
  for (int i = 0; i < 4; ++i)
    s.AddFile(kRoot, fmt::format("filTtyFile0000{:03}", i),
              fmt::format("a rather long file name that needs cutting {}.bin", i), 600000);
  s.AddDoc(kRoot, "frmTtySurvey00001", "Survey", fakegoogle::kFormMime);
  if (!broken) return s;
  auto& bad = s.AddFile(kRoot, "filTtyBroken00001", "broken.bin", 1000);
  bad.faults.notDownloadable = true;
  bad.faults.failOn = {"all"};
  return s;
}

// The screen's lines as drawn: escape sequences removed, and for each line
// only what was written after its last carriage return.
std::vector<std::string> drawnLines(const std::string& out) {
  static const std::regex kEscape("\x1b\\[[0-9;?]*[A-Za-z]");
  const std::string plain = std::regex_replace(out, kEscape, "");
  std::vector<std::string> lines;
  for (auto& line : Split(plain, "\n")) {
    const size_t cr = line.rfind('\r', line.size() > 0 && line.back() == '\r' ? line.size() - 2 : line.npos);
    std::string l = cr == std::string::npos ? line : line.substr(cr + 1);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

class TerminalTest : public CliTest {
 protected:
  Child::Spec TtySpec(unsigned short columns, std::vector<std::string> args) {
    Child::Spec spec = Spec(std::move(args));
    spec.terminal = true;
    spec.columns = columns;
    spec.rows = 20;
    return spec;
  }
};

TEST_F(TerminalTest, LiveDisplayDrawsBarsAndFilesWithinTheWidth) {
  Serve(ttyScenario());
  // Slow enough for several frames; narrow enough that names must be cut.
  Child child(
      TtySpec(50, {"-o", Out().string(), "-k", kKey, "-j", "2", "--retries", "0", "-l", "1M", kRoot}));
  const int code = child.Wait();
  const std::string out = child.Out();
  EXPECT_EQ(code, 1) << out;  // broken.bin failed

  // Cursor hidden while live and shown again at the end.
  const size_t hide = out.find("\x1b[?25l");
  const size_t show = out.rfind("\x1b[?25h");
  ASSERT_NE(hide, std::string::npos) << out;
  ASSERT_NE(show, std::string::npos) << out;
  EXPECT_LT(hide, show);
  EXPECT_EQ(out.find("\x1b[?25l", hide + 1), std::string::npos);
  // Frames are redrawn in place: the cursor moves up over the last block.
  EXPECT_NE(out.find("\r\x1b[4A"), std::string::npos) << out;

  bool bar = false, counts = false, fileLine = false;
  for (const auto& line : drawnLines(out)) {
    const bool block = line.find("█") != std::string::npos || line.find("░") != std::string::npos ||
                       line.find(" files") != std::string::npos || line.find("…") != std::string::npos;
    if (!block || line.starts_with("Downloading")) continue;  // messages may wrap
    // Block lines never reach the last column, so they never wrap.
    EXPECT_LE(Columns(line), 49) << line;
    if (line.find('%') != std::string::npos && line.find("MiB") != std::string::npos) bar = true;
    if (line.find("of 5 files") != std::string::npos) counts = true;
    if (line.starts_with("  ") && line.find("….bin") == std::string::npos &&
        line.find(".bin") != std::string::npos && line.find("…") != std::string::npos &&
        line.find('%') != std::string::npos)
      fileLine = true;
  }
  EXPECT_TRUE(bar) << out;
  EXPECT_TRUE(counts) << out;
  EXPECT_TRUE(fileLine) << out;
  // A failure scrolls up as it happens, and the summary ends the run.
  EXPECT_NE(out.find("failed"), std::string::npos);
  const size_t summary = out.find("Finished: 4 downloaded, 1 failed");
  ASSERT_NE(summary, std::string::npos) << out;
  EXPECT_NE(out.find("Failed (1):", summary), std::string::npos);
  EXPECT_NE(out.find("broken.bin: ", summary), std::string::npos);
  EXPECT_NE(out.find("Survey: ", summary), std::string::npos);
  EXPECT_LT(show, summary);
}

TEST_F(TerminalTest, InterruptsRestoreTheCursor) {
  auto s = ttyScenario();
  s.Find("filTtyFile0000000")->faults.stallAt = 1000;  // keeps the job going until stopped
  s.Find("filTtyFile0000000")->faults.stallTimes = -1;
  Serve(std::move(s));
  for (int presses : {1, 2}) {
    SCOPED_TRACE(presses);
    Child child(TtySpec(80, {"-o", Out().string(), "-k", kKey, kRoot}));
    ASSERT_TRUE(Child::WaitUntil([&] { return child.Out().find("of 5 files") != std::string::npos; }))
        << child.Out();
    for (int i = 0; i < presses; ++i) child.Signal(SIGINT);
    EXPECT_EQ(child.Wait(20s), 130);
    const std::string out = child.Out();
    EXPECT_GT(out.rfind("\x1b[?25h"), out.rfind("\x1b[?25l")) << out;
  }
}

// Where a redraw would take the cursor, counted in rows from the start of
// `out`: the lowest it gets (negative when it reaches above the start).
int highestRow(const std::string& out) {
  int row = 0;
  int highest = 0;
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] == '\n') ++row;
    if (out.compare(i, 2, "\x1b[") != 0) continue;
    size_t end = i + 2;
    while (end < out.size() && std::isdigit(static_cast<unsigned char>(out[end])) != 0) ++end;
    if (end == i + 2 || end == out.size() || out[end] != 'A') continue;
    row -= std::stoi(out.substr(i + 2, end - i - 2));
    highest = std::min(highest, row);
  }
  return highest;
}

TEST_F(TerminalTest, SuspendLeavesTheBlockAndResumeDrawsAFreshOne) {
  Serve(ttyScenario(false));
  Child child(TtySpec(80, {"-o", Out().string(), "-k", kKey, "-j", "2", "-l", "1M", kRoot}));
  ASSERT_TRUE(Child::WaitUntil([&] { return child.Out().find("of 4 files") != std::string::npos; }))
      << child.Out();
  child.Signal(SIGTSTP);
  ASSERT_TRUE(child.WaitStopped()) << child.Out();
  // Stopped: the block stays as drawn, the cursor below it and shown again.
  ASSERT_TRUE(Child::WaitUntil([&] { return child.Out().ends_with("\x1b[?25h"); }, 5s)) << child.Out();
  const std::string before = child.Out();
  EXPECT_GT(before.rfind("\x1b[?25h"), before.rfind("\x1b[?25l"));
  EXPECT_TRUE(before.ends_with("\x1b[J\x1b[?25h")) << before;
  // Meanwhile the shell writes below it; then fg.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(child.Out(), before);  // nothing written while stopped
  child.Signal(SIGCONT);
  EXPECT_EQ(child.Wait(), 0) << child.Out();

  const std::string out = child.Out();
  ASSERT_GT(out.size(), before.size());
  const std::string after = out.substr(before.size());
  // Hidden again, a fresh block drawn at once, and no redraw ever moves up
  // past where the program went on.
  EXPECT_TRUE(after.starts_with("\x1b[?25l\r")) << after;
  EXPECT_EQ(highestRow(after), 0) << after;
  EXPECT_NE(after.find("of 4 files"), std::string::npos) << after;
  EXPECT_GT(out.rfind("\x1b[?25h"), out.rfind("\x1b[?25l")) << out;
  EXPECT_NE(after.find("Finished: 4 downloaded"), std::string::npos) << after;
}

// ---- the pieces ----

TEST(TextTest, FitsNamesIntoColumns) {
  struct Case {
    std::string text;
    int width;
    std::string want;
  } cases[] = {
      {"short.txt", 20, "short.txt"},
      {"Albums/Album 1/IMG_0001.jpg", 15, "Albums/…001.jpg"},  // 7 + 1 + 7 columns
      {"abcdef", 1, "a"},
      {"abcdef", 0, ""},
      {"写真フォルダ/写真.jpg", 9, "写真….jpg"},  // wide characters count twice and are never split
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = FitMiddle(c.text, c.width);
    EXPECT_LE(Columns(got), c.width);
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(FitMiddle("0123456789", 5, false), "0...9");
  EXPECT_EQ(Columns("e\xcc\x81t\xc3\xa9"), 3);  // combining accent takes no column
  EXPECT_EQ(PadMiddle("ab", 4), "ab  ");
}

TEST(TextTest, PrintableDisarmsControlSequences) {
  EXPECT_EQ(Printable("a\x1b[2Jb"), "a\xEF\xBF\xBD[2Jb");
  EXPECT_EQ(Printable("bell\x07 del\x7f c1\xc2\x9b"), "bell\xEF\xBF\xBD del\xEF\xBF\xBD c1\xEF\xBF\xBD");
  EXPECT_EQ(Printable("bidi\xe2\x80\xae"
                      "evil"),
            "bidi\xEF\xBF\xBD"
            "evil");
  EXPECT_EQ(Printable("caf\xc3\xa9 \xff"), "caf\xc3\xa9 \xEF\xBF\xBD");
  EXPECT_EQ(Sentence("not a Google Drive link: x"), "Not a Google Drive link: x.");
  EXPECT_EQ(Sentence("Done."), "Done.");
  // 1024-based figures carry the binary prefixes, as the window's do.
  EXPECT_EQ(HumanBytes(1023), "1023 B");
  EXPECT_EQ(HumanBytes(1536), "1.5 KiB");
  EXPECT_EQ(HumanBytes(1023.99 * 1024), "1.0 MiB");
  EXPECT_EQ(HumanBytes(5.0 * 1024 * 1024 * 1024), "5.0 GiB");
  EXPECT_EQ(HumanDuration(0.2), "1s");
  EXPECT_EQ(HumanDuration(3725), "1h02m");
}

TEST(OptionsTest, RatesAndPatterns) {
  EXPECT_EQ(ParseRate("0"), 0);
  EXPECT_EQ(ParseRate("512K"), 512 * 1024);
  EXPECT_EQ(ParseRate("2m"), 2 << 20);
  EXPECT_EQ(ParseRate("1G"), int64_t{1} << 30);
  for (const char* bad : {"", "K", "-1", "+5", "1.5M", "9223372036854775807G", "3T"}) {
    EXPECT_FALSE(ParseRate(bad)) << bad;
  }
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  } cases[] = {
      {"*.pdf", "Share/Reports/Report 1.pdf", true},    // by name at any depth
      {"Reports", "Share/Reports/Report 1.pdf", true},  // a folder along the path
      {"Share/Reports", "Share/Reports/Report 1.pdf", true},
      {"Share/Rep*", "Share/Reports/x.pdf", true},
      {"Reports", "Share/Reportsx/a.pdf", false},
      {"Share/*.pdf", "Share/a.pdf", true},
      {"Other/*", "Share/Other/a.pdf", false},  // with "/" the pattern starts at the top
      {"a.pdf", "Share/b.pdf", false},
      // As in the shell: "*" and "?" stay within one name...
      {"Share/*.pdf", "Share/Sub/a.pdf", false},
      {"Share*a.pdf", "Share/a.pdf", false},  // without "/": name by name, never across
      {"Share?Sub/a.pdf", "Share/Sub/a.pdf", false},
      {"Share/[ab].pdf", "Share/b.pdf", true},
      // ... and "**" as a whole part goes down any number of folders, none included.
      {"Share/**/*.pdf", "Share/Sub/Deep/a.pdf", true},
      {"Share/**/*.pdf", "Share/a.pdf", true},
      {"**/Deep", "Share/Sub/Deep/a.pdf", true},
      {"Share/**", "Share/Sub/a.pdf", true},
      {"Other/**", "Share/Other/a.pdf", false},
      {"Share/x**.pdf", "Share/Sub/x.pdf", false},  // within a name it is just "*"
      {"**", "Share/a.pdf", true},
      {"/Share/Sub/", "Share/Sub/a.pdf", true},  // slashes at the ends change nothing
  };
  for (const auto& c : cases)
    EXPECT_EQ(PathMatches(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

// Halfway through the one file of {"Share", "Share/one.bin"}: a block of three lines.
engine::Tick halfwayTick() {
  engine::Tick t;
  t.St = engine::State::Running;
  t.TotalBytes = 1000;
  t.DoneBytes = 500;
  t.Percent = 50;
  t.Speed = 100;
  t.ETA = 5;
  t.Files.Total = 1;
  t.Files.Active = 1;
  t.Updates.push_back(engine::FileUpdate{1, engine::Status::Active, 500, 1000, 100, "", {}, {}});
  return t;
}

TEST(LiveViewTest, MovesUpOverWrappedLinesAfterANarrowing) {
  auto view = NewLiveView({60, 20}, LiveStyle{true, false});
  view->Loaded({"Share", "Share/one.bin"});
  const engine::Tick t = halfwayTick();
  const std::string first = view->Progress(t, Clock::now());
  EXPECT_EQ(first.find("\x1b[3A"), std::string::npos);  // nothing to move over yet
  const std::string second = view->Progress(t, Clock::now());
  EXPECT_NE(second.find("\r\x1b[3A"), std::string::npos) << second;
  // The bar and file lines were 59 columns; at 30 a reflowing terminal
  // shows each on two rows, so the redraw goes up two more.
  const std::string resized = view->Resize({30, 20});
  EXPECT_NE(resized.find("\r\x1b[5A"), std::string::npos) << resized;
  for (const auto& line : drawnLines(resized)) EXPECT_LE(Columns(line), 29) << line;
  const std::string end = view->End();
  EXPECT_NE(end.find("\x1b[J"), std::string::npos);
}

TEST(LiveViewTest, ResumeDrawsAfreshBelowWhateverCameMeanwhile) {
  auto view = NewLiveView({60, 20}, LiveStyle{true, false});
  // While scanning, the scan line comes back; later, the job's block.
  gdrive::ScanProgress p;
  p.Folders = 2;
  p.Files = 7;
  (void)view->Scanning(p, Clock::now());
  EXPECT_EQ(view->Suspend(), "\x1b[?25h");
  std::string resumed = view->Resume();
  EXPECT_TRUE(resumed.starts_with("\x1b[?25l\r")) << resumed;
  EXPECT_EQ(highestRow(resumed), 0) << resumed;
  EXPECT_NE(resumed.find("2 folders, 7 files"), std::string::npos) << resumed;

  view->Loaded({"Share", "Share/one.bin"});
  const engine::Tick t = halfwayTick();
  (void)view->Progress(t, Clock::now());
  EXPECT_EQ(view->Suspend(), "\x1b[?25h");
  resumed = view->Resume();
  EXPECT_EQ(highestRow(resumed), 0) << resumed;
  EXPECT_NE(resumed.find("0 of 1 files"), std::string::npos) << resumed;
  // From then on it moves up over the fresh block alone.
  const std::string next = resumed + view->Progress(t, Clock::now());
  EXPECT_NE(next.find("\r\x1b[3A"), std::string::npos) << next;
  EXPECT_EQ(highestRow(next), 0) << next;
}

// The console's output as written, for reading on another thread.
struct Written {
  std::mutex mu;
  std::string text;
  std::string Get() {
    std::lock_guard lock(mu);
    return text;
  }
};

TEST(ConsoleTest, SuspendWritesAtOnceAndHoldsTheRestUntilResume) {
  Written w;
  Console console(NewLiveView({60, 20}, LiveStyle{true, false}), [&w](std::string_view s) {
    std::lock_guard lock(w.mu);
    w.text += s;
  });
  console.Loaded({"Share", "Share/one.bin"});
  console.Tick(halfwayTick());
  ASSERT_TRUE(console.Suspend(10s));
  const std::string before = w.Get();
  EXPECT_TRUE(before.ends_with("\x1b[J\x1b[?25h")) << before;
  console.Tick(halfwayTick());
  console.Message("warning: meanwhile");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(w.Get(), before);  // held while stopped

  console.Resume();
  ASSERT_TRUE(Child::WaitUntil([&] { return w.Get().find("meanwhile") != std::string::npos; }, 10s));
  console.Close();
  const std::string after = w.Get().substr(before.size());
  // The fresh block comes first; what was held draws on it.
  EXPECT_TRUE(after.starts_with("\x1b[?25l\r")) << after;
  EXPECT_EQ(highestRow(after), 0) << after;
}

TEST(ConsoleTest, SuspendGivesUpOnStuckOutputAndResumeStillRedraws) {
  Written w;
  std::condition_variable cv;
  bool stuck = true;
  Console console(NewLiveView({60, 20}, LiveStyle{true, false}), [&](std::string_view s) {
    std::unique_lock lock(w.mu);
    cv.wait(lock, [&] { return !stuck; });
    w.text += s;
  });
  console.Message("first");
  std::this_thread::sleep_for(50ms);  // its write is under way, and stuck
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(console.Suspend(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Continued before the suspend got out: it goes out late and is undone
  // in turn, not left holding the output.
  console.Resume();
  {
    std::lock_guard lock(w.mu);
    stuck = false;
  }
  cv.notify_all();
  console.Message("second");
  ASSERT_TRUE(Child::WaitUntil([&] { return w.Get().find("second") != std::string::npos; }, 10s)) << w.Get();
  const std::string out = w.Get();
  const size_t show = out.find("\x1b[?25h");
  ASSERT_NE(show, std::string::npos) << out;
  EXPECT_GT(out.find("\x1b[?25l", show), show) << out;
  EXPECT_GT(out.rfind("second"), out.rfind("\x1b[?25l"));
}

}  // namespace
}  // namespace solvane::cli::testing
