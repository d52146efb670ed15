// The WebDriver client the window tests stand on, against the real driver and
// window: elements, typing and key chords, element state, scripts, promises
// and their rejections, waiting, pictures of the page.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/window/window_fixture.h"

namespace solvane::testing {
namespace {

using namespace std::chrono_literals;

// Both tests open the real window with the fixture and then talk to its page only through the
// client that wd() returns. The first adds a small form whose listeners write to globals on the
// page, then uses the client on that form and reads the globals back to see what the page really
// received. The second runs scripts and promises with known results. Globals set on window by one
// script are still there for the next, so the steps within a test build on each other and their
// order matters.
class WindowWebDriverTest : public WindowTest {};

TEST_F(WindowWebDriverTest, DrivesThePage) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));
  // A small form of the test's own on top of the page, and a record of the keys it gets.
  ASSERT_TRUE(wd().Execute(R"js(
    const box = document.createElement('div');
    box.id = 'wdt';
    box.innerHTML = '<input id="wdt-in" data-x="1"><button id="wdt-btn">Go</button>' +
                    '<p class="wdt-p">one</p><p class="wdt-p">two</p><p id="wdt-hidden" hidden>no</p>';
    box.style.position = 'fixed';
    box.style.top = '0';
    box.style.left = '0';
    box.style.zIndex = '100000';
    document.body.appendChild(box);
    window.wdtKeys = [];
    window.wdtClicks = 0;
    document.getElementById('wdt-in').addEventListener('keydown', e => {
      if (!['Control', 'Shift', 'Alt'].includes(e.key)) wdtKeys.push((e.ctrlKey ? 'Ctrl+' : '') + e.key);
    });
    document.getElementById('wdt-btn').addEventListener('click', () => wdtClicks++);
    return true;)js"));

  auto input = wd().Find("#wdt-in");
  ASSERT_TRUE(input) << input.error().message();
  // Typing "héllo", deleting the last letter and typing "o" again ends at "héllo", so the value is
  // right only if Backspace acts as a key and the two-byte é survives.
  ASSERT_TRUE(wd().SendKeys(*input, std::string("héllo") + keys::kBackspace + "o"));
  auto value = wd().Property(*input, "value");
  ASSERT_TRUE(value) << value.error().message();
  EXPECT_EQ(*value, "héllo");
  ASSERT_TRUE(wd().PressKeys({keys::kEscape}));
  ASSERT_TRUE(wd().PressKeys({keys::kControl, "v"}));
  // The form's listener skips bare modifiers, so the chord adds the single entry "Ctrl+v"; the
  // last two entries leave out the keys typed earlier. The chords name no element and are recorded
  // only while the input keeps the focus.
  auto pressed = wd().Execute("return wdtKeys.slice(-2);");
  ASSERT_TRUE(pressed) << pressed.error().message();
  EXPECT_EQ(*pressed, Json::array({"Escape", "Ctrl+v"}));
  ASSERT_TRUE(wd().Clear(*input));
  EXPECT_EQ(*wd().Property(*input, "value"), "");

  auto attr = wd().Attribute(*input, "data-x");
  ASSERT_TRUE(attr) << attr.error().message();
  EXPECT_EQ(*attr, std::optional<std::string>("1"));
  // An attribute that isn't there is a successful call with an empty optional, not an error.
  auto none = wd().Attribute(*input, "data-missing");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());

  auto button = wd().Find("#wdt-btn");
  ASSERT_TRUE(button);
  ASSERT_TRUE(wd().Click(*button));
  EXPECT_EQ(*wd().Execute("return wdtClicks;"), 1);
  EXPECT_EQ(*wd().Text(*button), "Go");

  auto box = wd().Find("#wdt");
  ASSERT_TRUE(box);
  // The hidden paragraph lacks the wdt-p class, so two match, in document order: index 1 is "two".
  auto paras = wd().FindAllIn(*box, ".wdt-p");
  ASSERT_TRUE(paras) << paras.error().message();
  ASSERT_EQ(paras->size(), 2U);
  EXPECT_EQ(*wd().Text((*paras)[1]), "two");
  EXPECT_TRUE(*wd().Displayed((*paras)[0]));
  EXPECT_FALSE(*wd().Displayed(*wd().Find("#wdt-hidden")));
  // Finding one element fails when nothing matches, while finding all succeeds with an empty list.
  auto missing = wd().Find("#no-such-element");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("no such element"), std::string::npos)
      << missing.error().message();
  auto nothing = wd().FindAll("#no-such-element");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  auto title = wd().Title();
  ASSERT_TRUE(title) << title.error().message();
  EXPECT_EQ(*title, wd().Execute("return document.title;")->get<std::string>());
  // A picture of an idle page too, and twice in a row.
  for (int i = 0; i < 2; ++i) {
    auto png = wd().Screenshot();
    ASSERT_TRUE(png) << png.error().message();
    // These are the eight bytes that open every PNG, so the picture must come back as raw bytes,
    // not as base64 text.
    EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
  // The loose comparison accepts both undefined and null.
  EXPECT_TRUE(wd().Execute("return window.__wdNudge == null;")->get<bool>())
      << "the repaint nudge kept running";
}

TEST_F(WindowWebDriverTest, ScriptsPromisesAndWaiting) {
  ASSERT_TRUE(Open({.terms = Terms::kCurrent}));

  EXPECT_EQ(*wd().Execute("return arguments[0] + arguments[1];", Json::array({40, 2})), 42);
  auto thrown = wd().Execute("throw new Error('boom');");
  ASSERT_FALSE(thrown);
  EXPECT_NE(thrown.error().message().find("boom"), std::string::npos) << thrown.error().message();
  // WebDriver appends its callback after the script's own arguments: with one argument, 21, the
  // callback is arguments[1].
  EXPECT_EQ(*wd().ExecuteAsync("const done = arguments[1]; setTimeout(() => done(arguments[0] * 2), 10);",
                               Json::array({21})),
            42);

  // Await: values, undefined as null, and every kind of rejection as its text.
  struct Case {
    const char* expression;
    bool ok;
    // The resolved value when ok is true, otherwise the exact rejection text.
    Json value;
  };
  // The plain 7 and the immediate throw show that an expression need not give a promise. The Error
  // cases expect the bare message, without an "Error: " prefix.
  const Case cases[] = {
      {"Promise.resolve({a: [1, 'x']})", true, Json{{"a", Json::array({1, "x"})}}},
      {"7", true, 7},
      {"undefined", true, nullptr},
      {"Promise.reject('Plain sentence.')", false, "Plain sentence."},
      {"Promise.reject(new Error('From an Error.'))", false, "From an Error."},
      {"(() => { throw new Error('Thrown at once.'); })()", false, "Thrown at once."},
      {"new Promise(r => setTimeout(() => r(arguments[0]), 50))", true, "late"},
  };
  for (const auto& c : cases) {
    auto r = wd().Await(c.expression, Json::array({"late"}));
    if (c.ok) {
      ASSERT_TRUE(r) << c.expression << ": " << r.error().message();
      EXPECT_EQ(*r, c.value) << c.expression;
    } else {
      // The streamed text is evaluated only when the assertion fails, which is when r holds a
      // value to print.
      ASSERT_FALSE(r) << c.expression << " resolved with " << WriteJSON(*r);
      EXPECT_EQ(r.error().message(), c.value.get<std::string>()) << c.expression;
    }
  }

  // WaitFor returns the truthy value; on time-out it names the script and its last value.
  ASSERT_TRUE(wd().Execute("window.later = 0; setTimeout(() => later = 'there', 200); return 1;"));
  // The variable starts at 0, which is falsy, so the wait must go on until the timer sets the
  // string after 200 ms.
  auto there = wd().WaitFor("return later;", 5s);
  ASSERT_TRUE(there) << there.error().message();
  EXPECT_EQ(*there, "there");
  // The missing property is undefined, so the script gives 0 each time and the wait can only time
  // out.
  auto never = wd().WaitFor("return {}.nothing || 0;", 300ms);
  ASSERT_FALSE(never);
  EXPECT_NE(never.error().message().find("return {}.nothing || 0;"), std::string::npos);
  EXPECT_NE(never.error().message().find("last value: 0"), std::string::npos) << never.error().message();
}

}  // namespace
}  // namespace solvane::testing
