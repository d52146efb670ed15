// The page's formatters, file kinds, icons and Markdown, run in the real page.
#include <string>
#include <vector>

#include "frontend/page_test_support.h"

namespace solvane::testing {
namespace {

struct Case {
  const char* expr;  // a page expression
  const char* want;  // its value as text
};

class FormatTest : public PageTest {
 protected:
  // Evaluates every expression in the page at once and compares each with
  // its expected text.
  void Check(const std::vector<Case>& cases) {
    // One script with every case (the page's policy allows no eval).
    std::string list = "[";
    for (const auto& c : cases) {
      list += "(() => { try { return String(" + std::string(c.expr) +
              "); } catch (x) { return 'threw: ' + x; } })(),\n";
    }
    list += "]";
    Json got = Eval(list);
    ASSERT_TRUE(got.is_array());
    ASSERT_EQ(got.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(got[i].get<std::string>(), cases[i].want) << cases[i].expr;
    }
  }

  void SetUp() override {
    PageTest::SetUp();
    ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  }
};

TEST_F(FormatTest, Sizes) {
  Check({
      {"fmtBytes(0)", "0 B"},
      {"fmtBytes(1023)", "1023 B"},
      {"fmtBytes(1024)", "1.00 KiB"},
      {"fmtBytes(1536)", "1.50 KiB"},
      {"fmtBytes(10 * 1024)", "10.0 KiB"},
      {"fmtBytes(102400)", "100 KiB"},
      {"fmtBytes(123456789)", "118 MiB"},
      {"fmtBytes(5 * 1024 ** 3)", "5.00 GiB"},
      // Rounding carries over into the next band or unit.
      {"fmtBytes(102399)", "100 KiB"},
      {"fmtBytes(1048575)", "1.00 MiB"},
      // TB is the last unit.
      {"fmtBytes(3 * 1024 ** 5)", "3072 TiB"},
      {"fmtBytes(-1)", "—"},
      {"fmtBytes(undefined)", "—"},
      {"fmtBytes(null)", "—"},
      {"fmtBytes(NaN)", "—"},
  });
}

TEST_F(FormatTest, SpeedsAndDurations) {
  Check({
      {"fmtSpeed(0)", "0 B/s"},
      {"fmtSpeed(0.4)", "0 B/s"},
      {"fmtSpeed(undefined)", "0 B/s"},
      {"fmtSpeed(1)", "1 B/s"},
      {"fmtSpeed(2048)", "2.00 KiB/s"},
      {"fmtSpeed(1023.6)", "1.00 KiB/s"},
      {"fmtSpeed(3.5 * 1024 * 1024)", "3.50 MiB/s"},

      {"fmtDur(0)", "0s"},
      {"fmtDur(59.4)", "59s"},
      {"fmtDur(59.6)", "1m 00s"},
      {"fmtDur(60)", "1m 00s"},
      {"fmtDur(247)", "4m 07s"},
      {"fmtDur(3600)", "1h 00m"},
      {"fmtDur(3900)", "1h 05m"},
      {"fmtDur(99 * 3600 + 59 * 60 + 59)", "99h 59m"},
      {"fmtDur(100 * 3600)", "> 99h"},
      {"fmtDur(-1)", "—"},
      {"fmtDur(Infinity)", "—"},
      {"fmtDur(undefined)", "—"},
      {"fmtDur(NaN)", "—"},

      {"fmtNum(undefined)", "0"},
      {"fmtNum(1234567) === (1234567).toLocaleString()", "true"},
  });
}

TEST_F(FormatTest, ErrorTextAndEscaping) {
  Check({
      {"errText('  disk is full  ')", "Disk is full"},
      {"errText(new Error('no network'))", "No network"},
      {"errText({ toString: () => 'odd value' })", "Odd value"},
      {"errText('')", ""},
      {"esc(`<a href=\"x\">Tom & Jerry's</a>`)",
       "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;"},
      {"esc(undefined)", ""},
  });
}

TEST_F(FormatTest, FileKinds) {
  Check({
      {"kindOf({ n: 'Photos', f: true })", "folder"},
      {"kindOf({ n: 'trip.mp4', f: true })", "folder"},
      {"kindOf({ n: 'Budget', m: 'application/vnd.google-apps.spreadsheet' })", "sheet"},
      {"kindOf({ n: 'Notes', m: 'application/vnd.google-apps.document' })", "doc"},
      {"kindOf({ n: 'Deck', m: 'application/vnd.google-apps.presentation' })", "slides"},
      // The MIME type of a native file wins over its name.
      {"kindOf({ n: 'scan.pdf', m: 'application/vnd.google-apps.document' })", "doc"},
      {"kindOf({ n: 'player.TS' })", "code"},
      {"kindOf({ n: 'final.cut.MKV' })", "video"},
      {"kindOf({ n: 'backup.tar.gz' })", "archive"},
      {"kindOf({ n: 'setup.exe' })", "app"},
      {"kindOf({ n: 'IMG_0001.HEIC' })", "image"},
      {"kindOf({ n: 'song.opus' })", "audio"},
      {"kindOf({ n: 'report.pdf' })", "pdf"},
      {"kindOf({ n: 'data.csv' })", "sheet"},
      {"kindOf({ n: 'talk.key' })", "slides"},
      {"kindOf({ n: 'readme.md' })", "doc"},
      // Only dot at the start, no dot, a trailing dot, unknown extensions.
      {"kindOf({ n: '.bashrc' })", "file"},
      {"kindOf({ n: 'Makefile' })", "file"},
      {"kindOf({ n: 'draft.' })", "file"},
      {"kindOf({ n: 'x.qqq' })", "file"},
      // Names of object members are not extensions.
      {"kindOf({ n: 'a.constructor' })", "file"},
      {"kindOf({ n: 'a.__proto__' })", "file"},
      {"kindOf({})", "file"},
  });
}

TEST_F(FormatTest, EveryIconDrawsAndUnknownNamesDrawNothing) {
  const char* names[] = {
      "link",    "clipboard", "search",      "folder", "folderOpen", "file",      "doc",   "pdf",
      "sheet",   "slides",    "video",       "image",  "audio",      "archive",   "code",  "app",
      "play",    "pause",     "stop",        "retry",  "settings",   "sun",       "moon",  "monitor",
      "chevron", "check",     "checkCircle", "x",      "xCircle",    "alert",     "info",  "eye",
      "eyeOff",  "key",       "zap",         "layers", "download",   "hardDrive", "minus", "plus",
      "clock",   "expand",    "collapse",    "reveal", "history",    "skip",      "ban",   "help",
      "mail",    "send",      "shield",      "bell",   "megaphone",
  };
  Json list = Json::array();
  for (const char* n : names) list.push_back(n);
  // Each icon as the page draws it: its shapes, its paint and its grid.
  Json got = Eval(R"((arguments[0].map((name) => {
      const box = document.createElement('div');
      box.innerHTML = icon(name);
      const svg = box.firstElementChild;
      return { name, shapes: svg.querySelectorAll('path,rect,circle').length,
               fill: svg.getAttribute('fill'), stroke: svg.getAttribute('stroke'),
               width: svg.getAttribute('stroke-width'), box: svg.getAttribute('viewBox') };
    })))",
                  Json::array({list}));
  ASSERT_TRUE(got.is_array());
  for (const auto& i : got) {
    const std::string name = i["name"].get<std::string>();
    EXPECT_GT(i["shapes"].get<int>(), 0) << name;
    EXPECT_EQ(i["box"], "0 0 24 24") << name;
    if (name == "play" || name == "pause" || name == "stop") {
      EXPECT_EQ(i["fill"], "currentColor") << name;
      EXPECT_EQ(i["stroke"], "none") << name;
    } else {
      EXPECT_EQ(i["fill"], "none") << name;
      EXPECT_EQ(i["stroke"], "currentColor") << name;
      EXPECT_EQ(i["width"], "2") << name;
    }
  }
  EXPECT_EQ(Eval("icon('nope').includes('<path') || icon('nope').includes('<rect')"), false);
  EXPECT_EQ(Eval("icon('toString').includes('function')"), false);

  // hydrateIcons adds the icon once, however often it runs.
  EXPECT_EQ(Eval(R"((() => {
      const el = document.createElement('span');
      el.dataset.icon = 'bell';
      el.textContent = 'News';
      document.body.appendChild(el);
      hydrateIcons(document);
      hydrateIcons(document);
      const out = el.querySelectorAll('svg').length + ':' + el.firstChild.nodeName + ':' + el.textContent;
      el.remove();
      return out;
    })())"),
            "1:svg:News");
}

TEST_F(FormatTest, MarkdownOfTheLegalDocuments) {
  Check({
      {"renderMd('# Title\\r\\n\\nSolvane Downloader · Version 1.3.0\\n\\nFirst line\\n  second line  ')",
       "<h1>Title</h1><p class=\"doc-meta\">Solvane Downloader · Version 1.3.0</p><p>First line second "
       "line</p>"},
      {"renderMd('## Two\\n### Three\\n#### Four is text')",
       "<h2>Two</h2><h3>Three</h3><p>#### Four is text</p>"},
      {"renderMd('#No space')", "<p>#No space</p>"},
      // Lists: consecutive items; a blank line or a heading ends them.
      {"renderMd('- a\\n- b\\n\\n- c')", "<ul><li>a</li><li>b</li></ul><ul><li>c</li></ul>"},
      {"renderMd('Intro\\n- a\\n## H\\n- b')",
       "<p>Intro</p><ul><li>a</li></ul><h2>H</h2><ul><li>b</li></ul>"},
      // Text between items ends the list where it stands.
      {"renderMd('- a\\ntext\\n- b')", "<ul><li>a</li></ul><p>text</p><ul><li>b</li></ul>"},
      // Inline: escaped first, shortest bold, italic, code kept literal, links as their text.
      {"renderMd('**a** and **b** <i>x</i>')",
       "<p><strong>a</strong> and <strong>b</strong> &lt;i&gt;x&lt;/i&gt;</p>"},
      {"renderMd('an *aside* and `a*b*c` and [the site](https://example.com/x)')",
       "<p>an <em>aside</em> and <code>a*b*c</code> and the site</p>"},
      // Code blocks: escaped, lines kept; one still open at the end is dropped.
      {"renderMd('Text\\n```\\n<tag> & x\\n  indented\\n```\\nafter')",
       "<p>Text</p><pre><code>&lt;tag&gt; &amp; x\n  indented</code></pre><p>after</p>"},
      {"renderMd('Kept\\n```\\nnever closed')", "<p>Kept</p>"},
      {"renderMd('')", ""},
  });
}

}  // namespace
}  // namespace solvane::testing
