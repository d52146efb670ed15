// The link card: an empty field, a refused link, cancelling a scan, the
// recent links, the clipboard offer, the Paste button and dropping a link.
#include <string>
#include <thread>

#include "frontend/job_flow.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

using ListLinkTest = JobFlowTest;

// Requests the fake Google has seen from the program.
int64_t Listings(WindowSession& w) { return w.google().Requests("all"); }

TEST_F(ListLinkTest, EmptyFieldBadLinkAndCancel) {
  auto slow = DefaultScenario();
  slow.server.latencyMs = 3000;
  ASSERT_TRUE(Open({.terms = Terms::kCurrent, .scenario = slow}));

  // Scan with nothing typed: the message under the field, the focus in it, nothing sent.
  ASSERT_TRUE(Click("#scanBtn"));
  EXPECT_TRUE(Shown("#linkError"));
  EXPECT_EQ(Str("$('linkError').textContent.trim()"), "Paste a Google Drive folder or file link first.");
  EXPECT_TRUE(Eval("document.activeElement === $('linkInput')"));
  EXPECT_EQ(Eval("S.phase"), "empty");
  EXPECT_EQ(Listings(window()), 0);
  // Typing hides the message.
  ASSERT_TRUE(TypeLink("x", false));
  EXPECT_FALSE(Shown("#linkError"));

  // Text that is no link: the application's own sentence, back on the empty screen.
  ASSERT_TRUE(TypeLink("hello there"));
  ASSERT_TRUE(Until("!$('linkError').hidden", 10s));
  EXPECT_EQ(Eval("S.phase"), "empty");
  EXPECT_FALSE(Str("$('linkError').textContent.trim()").empty());
  Shot("link-error");

  // A slow scan is cancelled from its card: back to the empty screen, no error line.
  ASSERT_TRUE(TypeLink(kDefaultFolderLink));
  ASSERT_TRUE(Until("S.phase === 'scanning'"));
  EXPECT_FALSE(Shown("#linkError"));
  EXPECT_EQ(Str("$('scanTitle').textContent"), "Reading from Google Drive…");
  EXPECT_EQ(Str("$('scanLine').textContent"), "Connecting");
  ASSERT_TRUE(Click("#scanCancel"));
  ASSERT_TRUE(Until("S.phase === 'empty'", 10s));
  EXPECT_TRUE(Shown("#emptyState"));
  EXPECT_FALSE(Shown("#linkError"));
}

TEST_F(ListLinkTest, RecentLinksFillTheFieldAndScan) {
  const std::string other = "https://drive.google.com/drive/folders/fldWinSub000000000001";
  ASSERT_TRUE(Open(
      {.terms = Terms::kCurrent, .settings = {{"recentLinks", Json::array({other, kDefaultFolderLink})}}}));
  ASSERT_TRUE(Click("#linkInput"));
  ASSERT_TRUE(Until("!$('recentList').hidden"));
  EXPECT_EQ(Str("$('recentList').querySelector('.recent-head').textContent"), "Recent links");
  EXPECT_EQ(Eval("$('recentList').querySelectorAll('.recent-item').length"), 2);
  Shot("link-recent");
  // Typing hides them; emptying the field brings them back; Escape hides them.
  ASSERT_TRUE(TypeLink("h", false));
  EXPECT_FALSE(Shown("#recentList"));
  ASSERT_TRUE(wd().SendKeys(*wd().Find("#linkInput"), keys::kBackspace));
  EXPECT_TRUE(Shown("#recentList"));
  ASSERT_TRUE(Press({keys::kEscape}));
  EXPECT_FALSE(Shown("#recentList"));
  ASSERT_TRUE(wd().SendKeys(*wd().Find("#linkInput"), std::string("h") + keys::kBackspace));
  ASSERT_TRUE(Until("!$('recentList').hidden"));

  // Pressing the second entry scans it; the field keeps the focus.
  ASSERT_TRUE(Click("#recentList .recent-item[data-recent='1']"));
  ASSERT_TRUE(Until("S.phase === 'job'", 20s));
  EXPECT_EQ(Str("$('linkInput').value"), kDefaultFolderLink);
  EXPECT_EQ(Str("$('jobTitle').textContent"), "Holiday");
}

// Scan with an empty field and recent links saved: the error under the field
// stays readable (the recent links don't drop over it); the arrow keys still
// open them, and typing clears the error.
TEST_F(ListLinkTest, EmptyFieldErrorIsNotCoveredByRecentLinks) {
  ASSERT_TRUE(
      Open({.terms = Terms::kCurrent, .settings = {{"recentLinks", Json::array({kDefaultFolderLink})}}}));
  ASSERT_TRUE(Click("#scanBtn"));
  ASSERT_TRUE(Until("!$('linkError').hidden"));
  EXPECT_TRUE(Eval("document.activeElement === $('linkInput')"));
  std::this_thread::sleep_for(200ms);  // past the recent list's own timers
  EXPECT_FALSE(Shown("#recentList"));
  EXPECT_TRUE(ClickPoint("#linkError").is_array()) << ClickPoint("#linkError").dump();
  ASSERT_TRUE(Press({keys::kDown}));
  EXPECT_TRUE(Shown("#recentList"));
  ASSERT_TRUE(Press({keys::kEscape}));
  ASSERT_TRUE(TypeLink("h", false));
  EXPECT_FALSE(Shown("#linkError"));
}

TEST_F(ListLinkTest, ClipboardOfferPasteAndDrop) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  // Copy a link as a person would: type it, select it, Ctrl+C; then empty the field.
  ASSERT_TRUE(TypeLink(kDefaultFolderLink, false));
  ASSERT_TRUE(Press({keys::kControl, "a"}));
  ASSERT_TRUE(Press({keys::kControl, "c"}));
  ASSERT_TRUE(wd().Clear(*wd().Find("#linkInput")));

  // The Paste button puts it into the field.
  ASSERT_TRUE(Click("#pasteBtn"));
  ASSERT_TRUE(Until("$('linkInput').value === '" + std::string(kDefaultFolderLink) + "'"));
  EXPECT_TRUE(Eval("document.activeElement === $('linkInput')"));
  ASSERT_TRUE(wd().Clear(*wd().Find("#linkInput")));

  // The offer shows when the window gets the focus with an empty field.
  ASSERT_TRUE(Exec("window.dispatchEvent(new Event('focus')); return 1;"));
  ASSERT_TRUE(Until("!$('clipHint').hidden"));
  EXPECT_EQ(Str("$('clipLink').textContent"), kDefaultFolderLink);
  Shot("link-clipboard");
  // Not while the field has text.
  ASSERT_TRUE(TypeLink("x", false));
  ASSERT_TRUE(Exec("offerClipboard(); return 1;"));
  EXPECT_TRUE(Until("$('clipHint').hidden"));
  ASSERT_TRUE(wd().Clear(*wd().Find("#linkInput")));
  ASSERT_TRUE(Exec("offerClipboard(); return 1;"));
  ASSERT_TRUE(Until("!$('clipHint').hidden"));

  // Taking it scans; the same link isn't offered again.
  ASSERT_TRUE(Click("#clipHint"));
  ASSERT_TRUE(Until("S.phase === 'job'", 20s));
  EXPECT_EQ(Str("S.clipOffered"), kDefaultFolderLink);
  ASSERT_TRUE(wd().Clear(*wd().Find("#linkInput")));
  ASSERT_TRUE(AwaitPage("offerClipboard()"));
  EXPECT_TRUE(Eval("$('clipHint').hidden"));

  // A dropped URI list: comment lines are left out, the links scanned.
  ASSERT_TRUE(
      Exec("const dt = new DataTransfer();"
           "dt.setData('text/uri-list', '# from the browser\\r\\n' + arguments[0] + '\\r\\n');"
           "window.dispatchEvent(new DragEvent('dragenter', {dataTransfer: dt}));"
           "window.__lit = $('linkField').classList.contains('drop');"
           "window.dispatchEvent(new DragEvent('drop', {dataTransfer: dt, cancelable: true}));"
           "return 1;",
           Json::array({"https://drive.google.com/drive/folders/fldWinSub000000000001"})));
  EXPECT_TRUE(Eval("window.__lit"));
  EXPECT_FALSE(Eval("$('linkField').classList.contains('drop')"));
  EXPECT_EQ(Str("$('linkInput').value"), "https://drive.google.com/drive/folders/fldWinSub000000000001");
  ASSERT_TRUE(Until("S.phase === 'job' && S.job.title === 'Photos'", 20s));
}

}  // namespace
}  // namespace solvane::testing
