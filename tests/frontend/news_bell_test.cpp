// News from the service as the user meets it: the banner, the bell and its
// panel, marking seen, dismissing and opening, and service texts that carry
// markup.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "frontend/service_page_support.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

cloud::Announcement Notice(int64_t id, std::string title, std::string level, bool dismissible,
                           std::string body = "", std::string ctaLabel = "", std::string ctaUrl = "",
                           std::string startsAt = "") {
  cloud::Announcement a;
  a.ID = id;
  a.Title = std::move(title);
  a.Body = std::move(body);
  a.Level = std::move(level);
  a.CTALabel = std::move(ctaLabel);
  a.CTAURL = std::move(ctaUrl);
  a.Dismissible = dismissible;
  a.StartsAt = std::move(startsAt);
  return a;
}

class NewsTest : public ServicePageTest {
 protected:
  void Announce(std::vector<cloud::Announcement> list) {
    cloud::CheckResult r;
    r.Announcements = std::move(list);
    service_.SetDefault(Route::kCheck, FakeService::CheckAnswer(r));
  }

  Json FileList(const std::string& key) {
    Json s = SettingsFile();
    return s.is_object() && s.contains(key) ? s[key] : Json::array();
  }

  ::testing::AssertionResult UntilFileList(const std::string& key, const Json& want) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (FileList(key) != want) {
      if (std::chrono::steady_clock::now() >= until) {
        return ::testing::AssertionFailure()
               << key << " is " << FileList(key).dump() << ", not " << want.dump();
      }
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionSuccess();
  }

  // Titles of the notices the panel lists, in order.
  Json PanelTitles() {
    return Eval("[...$('newsList').querySelectorAll('.news-title')].map((t) => t.textContent)");
  }
};

TEST_F(NewsTest, BannerAndBellShowTheNewsMarkItSeenDismissAndOpenIt) {
  Announce({
      Notice(11, "New in 1.3", "success", false, "Faster scans.\nSmaller downloads."),
      Notice(12, "Maintenance tonight", "warning", true, "", "Details", "https://solvane.example/maintenance",
             "2026-11-02T10:00:00Z"),
      Notice(13, "Tip of the week", "info", true, "Right-click a file to reveal it.", "",
             "http://plain.example/"),
  });
  ASSERT_TRUE(Open(WithOpener(WithService({.terms = Terms::kCurrent}))));

  // The banner goes through the unseen notices, marking each seen once it
  // was on screen for a few seconds, and then keeps the warning.
  ASSERT_TRUE(Until("!$('banner').hidden && $('banner').dataset.notice === '11'", Millis(10'000)));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(FileList("seenNotices"), Json::array()) << "seen before it could be read";
  EXPECT_TRUE(Until("!$('bellDot').hidden && $('bellDot').textContent === '3'"));
  EXPECT_TRUE(UntilFileList("seenNotices", Json::array({11, 12, 13})));
  ASSERT_TRUE(Until("!$('banner').hidden && $('banner').dataset.notice === '12'", Millis(10'000)));
  EXPECT_TRUE(Eval("$('banner').classList.contains('lvl-warning')"));
  EXPECT_EQ(Str("$('banner').querySelector('.banner-title').textContent"), "Maintenance tonight");
  EXPECT_EQ(Str("$('banner').querySelector('[data-cta]').textContent"), "Details");
  EXPECT_EQ(Str("$('banner').querySelector('[data-dismiss]').title"), "Dismiss");
  // Its edge and icon take the warning colour of the theme.
  EXPECT_EQ(
      Eval("getComputedStyle($('banner').querySelector('.banner-icon')).color"),
      Eval("(() => { const p = document.createElement('span'); p.style.color = 'var(--warn)'; "
           "document.body.appendChild(p); const c = getComputedStyle(p).color; p.remove(); return c; })()"));
  // Everything is seen: no badge, the plain tooltip.
  EXPECT_TRUE(Until("$('bellDot').hidden"));
  EXPECT_EQ(Str("$('bellBtn').title"), "News from Solvane");
  Shot("news-banner");

  // The panel lists all three in the service's order.
  ASSERT_TRUE(Click("#bellBtn"));
  ASSERT_TRUE(Until("!$('newsPanel').hidden"));
  EXPECT_EQ(Str("$('newsPanel').querySelector('h3').textContent"), "News");
  EXPECT_EQ(PanelTitles(), Json::array({"New in 1.3", "Maintenance tonight", "Tip of the week"}));
  EXPECT_EQ(Eval("[...$('newsList').querySelectorAll('.news-item')].map((n) => n.className)"),
            Json::array({"news-item lvl-success", "news-item lvl-warning", "news-item lvl-info"}));
  // The body keeps its line break.
  EXPECT_EQ(Str("$('newsList').querySelector('.news-body').textContent"),
            "Faster scans.\nSmaller downloads.");
  EXPECT_EQ(Eval(LineCount("$('newsList').querySelector('.news-body')")), 2);
  // Day and month of the start, where there is one (the footers of the second and third).
  EXPECT_EQ(Eval("[...$('newsList').querySelectorAll('.news-date')].map((d) => d.textContent)"),
            Json::array({Str("new Date('2026-11-02T10:00:00Z').toLocaleDateString(undefined, "
                             "{ day: 'numeric', month: 'short' })"),
                         ""}));
  // A button where there is an address (an unsafe one included: the
  // application refuses to open it), a × where the notice may go.
  EXPECT_EQ(Eval("[...$('newsList').querySelectorAll('[data-cta]')].map((b) => b.textContent)"),
            Json::array({"Details", "Open"}));
  EXPECT_EQ(Eval("[...$('newsList').querySelectorAll('[data-dismiss]')].map((b) => b.title)"),
            Json::array({"Remove", "Remove"}));
  Shot("news-panel");

  // Opening: only the https address reaches the browser; the panel stays.
  ASSERT_TRUE(Click("#newsList .lvl-info [data-cta]"));
  ASSERT_TRUE(Click("#newsList .lvl-warning [data-cta]"));
  EXPECT_TRUE(UntilOpened("https://solvane.example/maintenance\n"));
  EXPECT_TRUE(Shown("#newsPanel"));

  // Dismissing the warning takes it out of the panel and the banner.
  ASSERT_TRUE(Click("#newsList .lvl-warning [data-dismiss]"));
  EXPECT_TRUE(UntilFileList("dismissedNotices", Json::array({12})));
  ASSERT_TRUE(Until("$('newsList').querySelectorAll('.news-item').length === 2"));
  EXPECT_EQ(PanelTitles(), Json::array({"New in 1.3", "Tip of the week"}));
  EXPECT_TRUE(Until("$('banner').hidden"));

  // A click elsewhere closes the panel; the close button too.
  ASSERT_TRUE(Click("#emptyState h1"));
  EXPECT_TRUE(Until("$('newsPanel').hidden"));
  ASSERT_TRUE(Click("#bellBtn"));
  ASSERT_TRUE(Click("#newsClose"));
  EXPECT_TRUE(Until("$('newsPanel').hidden"));
}

TEST_F(NewsTest, CriticalNewsStaysInTheBannerUntilDismissedAndOddLevelsAreInfo) {
  Announce({
      Notice(21, "Service notice", "critical", true, "Downloads from one region are slow."),
      Notice(22, "Something else", "urgent", false),
  });
  ASSERT_TRUE(Open(WithService({.terms = Terms::kCurrent})));
  EXPECT_TRUE(UntilFileList("seenNotices", Json::array({21, 22})));
  ASSERT_TRUE(Until("!$('banner').hidden && $('banner').dataset.notice === '21'", Millis(10'000)));
  EXPECT_TRUE(Eval("$('banner').classList.contains('lvl-critical')"));
  Shot("news-critical");

  ASSERT_TRUE(Click("#bellBtn"));
  ASSERT_TRUE(Until("!$('newsPanel').hidden"));
  EXPECT_EQ(Eval("$('newsList').querySelectorAll('.news-item')[1].className"), "news-item lvl-info");
  ASSERT_TRUE(Click("#newsClose"));

  ASSERT_TRUE(Click("#banner [data-dismiss]"));
  EXPECT_TRUE(UntilFileList("dismissedNotices", Json::array({21})));
  EXPECT_TRUE(Until("$('banner').hidden"));
  ASSERT_TRUE(Click("#bellBtn"));
  EXPECT_EQ(PanelTitles(), Json::array({"Something else"}));
}

TEST_F(NewsTest, NewsWithMarkupIsShownAsTextAndRunsNothing) {
  const std::string title = "<img src=x onerror=\"window.__ran=1\">Hello";
  const std::string body = "<script>window.__ran=2</script>\n<a href=\"https://x.example\">link</a>";
  const std::string label = "<b onmouseover=\"window.__ran=3\">Go</b>";
  Announce({Notice(31, title, "warning", true, body, label, "https://solvane.example/x")});
  ASSERT_TRUE(Open(WithService({.terms = Terms::kCurrent})));
  ASSERT_TRUE(Until("!$('banner').hidden", Millis(20'000)));
  ASSERT_TRUE(Click("#bellBtn"));
  ASSERT_TRUE(Until("!$('newsPanel').hidden"));
  Shot("news-markup");

  for (const char* where : {"#banner", "#newsList"}) {
    SCOPED_TRACE(where);
    const std::string root = std::string("document.querySelector('") + where + "')";
    EXPECT_EQ(Str(root + ".querySelector('.banner-title, .news-title').textContent"), title);
    EXPECT_EQ(Str(root + ".querySelector('.banner-body, .news-body').textContent"), body);
    EXPECT_EQ(Str(root + ".querySelector('[data-cta]').textContent"), label);
    EXPECT_EQ(Eval(root + ".querySelectorAll('img, script, a, b').length"), 0);
  }
  EXPECT_EQ(Eval("typeof window.__ran"), "undefined");
}

TEST_F(NewsTest, BadgeCountsUnseenNewsAndOpeningThePanelMarksThemAllAtOnce) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  // The start-up's own (empty) news must not land over what is drawn below.
  ASSERT_TRUE(Until("S.started"));
  // Twelve unseen notices drawn straight into the page (through the service
  // the banner would mark them seen one by one as they are read); the
  // MarkNoticesSeen calls the page sends are noted on their way out.
  Eval(
      "(window.__calls = [], ((h) => { const post = h.postMessage.bind(h); h.postMessage = (m) => { "
      "const o = JSON.parse(m); if (o.method === 'MarkNoticesSeen') window.__calls.push(o.args[0]); "
      "return post(m); }; })(window.webkit.messageHandlers.solvane), "
      "renderNotices(Array.from({ length: 12 }, (_, i) => ({ id: 100 + i, title: 'N' + i, level: 'info', "
      "seen: false, dismissed: i === 0 }))), 0)");
  EXPECT_EQ(Str("$('bellDot').textContent"), "9+");
  EXPECT_EQ(Str("$('bellBtn').title"), "11 new from Solvane");
  // The banner shows the first open one (the dismissed one isn't shown) and
  // asks nothing yet: it hasn't been on screen long enough to be read.
  EXPECT_EQ(Str("$('banner').dataset.notice"), "101");
  EXPECT_EQ(Eval("window.__calls"), Json::array());

  // Opening the panel marks all eleven at once.
  ASSERT_TRUE(Click("#bellBtn"));
  ASSERT_TRUE(Until("!$('newsPanel').hidden"));
  EXPECT_EQ(Eval("window.__calls.length"), 1);
  EXPECT_EQ(Eval("window.__calls[0].length"), 11);
  EXPECT_EQ(Eval("$('newsList').querySelectorAll('.news-item').length"), 11);

  Eval("(renderNotices([{ id: 5, title: 'Gone', level: 'info', dismissed: true }]), 0)");
  EXPECT_TRUE(Eval("$('bellDot').hidden"));
  EXPECT_EQ(Str("$('bellBtn').title"), "News from Solvane");
  EXPECT_EQ(Str("$('newsList').textContent"), "No news right now.");
  EXPECT_TRUE(Eval("$('banner').hidden"));
}

}  // namespace
}  // namespace solvane::testing
