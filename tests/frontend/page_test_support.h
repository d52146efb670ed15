// Shared helpers of the page's real-window tests: script evaluation with the
// failure in the test's output, element state by CSS selector, waiting, and
// a way to make the settings file unwritable.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "base/json.h"
#include "support/sandbox.h"
#include "support/window/window_fixture.h"

namespace solvane::testing {

class PageTest : public WindowTest {
 protected:
  using Millis = std::chrono::milliseconds;

  // A script body that sees the page's names (S, fmtBytes, ...) through the
  // page's one test hook, `solvanePage`.
  static std::string InPage(std::string_view body) {
    return "with (window.solvanePage) {\n" + std::string(body) + "\n}";
  }

  // Runs a script body in the page (see InPage); its return value.
  Result<Json> Exec(std::string_view body, const Json& args = Json::array()) {
    return wd().Execute(InPage(body), args);
  }

  // Polls a script body in the page until its value is truthy.
  Result<Json> WaitPage(std::string_view body, Millis timeout, const Json& args = Json::array()) {
    return wd().WaitFor(InPage(body), timeout, args);
  }

  // The settled value of a page expression that may be a promise.
  Result<Json> AwaitPage(std::string_view expr, const Json& args = Json::array()) {
    return wd().Await("(() => { " + InPage("return (" + std::string(expr) + ");") + " })()", args);
  }

  // The value of a page expression; null (and a test failure) when it throws.
  Json Eval(std::string_view expr, const Json& args = Json::array()) {
    auto v = Exec("return (" + std::string(expr) + ");", args);
    if (!v) {
      ADD_FAILURE() << expr << ": " << v.error().message();
      return nullptr;
    }
    return *v;
  }

  std::string Str(std::string_view expr) {
    Json v = Eval(expr);
    return v.is_string() ? v.get<std::string>() : v.dump();
  }

  // Waits until the page expression is truthy; a failure names it.
  ::testing::AssertionResult Until(std::string_view expr, Millis timeout = Millis(5'000)) {
    auto v = WaitPage("return (" + std::string(expr) + ");", timeout);
    if (v) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << v.error().message();
  }

  // Whether the element is rendered: present, nothing hiding it or an
  // ancestor, and a box of some size. (Opacity doesn't count: overlays fade
  // in from 0.)
  bool Shown(std::string_view css) {
    Json v = Eval(R"((() => {
        const el = document.querySelector(arguments[0]);
        if (!el || el.closest('[hidden]')) return false;
        for (let e = el; e; e = e.parentElement) {
          const st = getComputedStyle(e);
          if (st.display === 'none' || st.visibility === 'hidden') return false;
        }
        const r = el.getBoundingClientRect();
        return r.width > 0 && r.height > 0;
      })())",
                  Json::array({std::string(css)}));
    return v.is_boolean() && v.get<bool>();
  }

  // A real mouse click in the middle of the element, which must be what the
  // user sees there (not covered by an overlay). Overlays and toasts slide
  // in: the point is taken once the element has stopped moving, else the
  // click lands where the target was a moment before.
  ::testing::AssertionResult Click(std::string_view css) {
    Json at = ClickPoint(css);
    for (int tries = 0; tries < 100 && at.is_array(); ++tries) {
      std::this_thread::sleep_for(Millis(30));
      Json again = ClickPoint(css);
      if (again == at) break;
      at = std::move(again);
    }
    if (!at.is_array()) return ::testing::AssertionFailure() << css << ": " << at.dump();
    return PressAt(at[0].get<int>(), at[1].get<int>());
  }

  // The middle of the element in viewport coordinates, or why it can't be clicked.
  Json ClickPoint(std::string_view css) {
    return Eval(R"((() => {
        const el = document.querySelector(arguments[0]);
        if (!el) return 'no element';
        el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        const r = el.getBoundingClientRect();
        const x = Math.round(r.left + r.width / 2), y = Math.round(r.top + r.height / 2);
        const top = document.elementFromPoint(x, y);
        if (!top || !(el === top || el.contains(top))) {
          return 'covered by ' + (top ? top.outerHTML.slice(0, 80) : 'nothing');
        }
        return [x, y];
      })())",
                Json::array({std::string(css)}));
  }

  // Opens the settings drawer from its button and waits until it has slid
  // in, so clicks land where its controls are.
  ::testing::AssertionResult OpenDrawer() {
    // A drawer still sliding out covers the button.
    if (auto r = Until("getComputedStyle($('drawer')).visibility === 'hidden'"); !r) return r;
    if (auto r = Click("#settingsBtn"); !r) return r;
    return Until("drawerOpen() && getComputedStyle($('drawer')).transform === 'none'");
  }

  // A mouse press and release at a point of the window (viewport coordinates).
  ::testing::AssertionResult PressAt(int x, int y) {
    Json move = {{"type", "pointerMove"}, {"duration", 0}, {"x", x}, {"y", y}, {"origin", "viewport"}};
    Json down = {{"type", "pointerDown"}, {"button", 0}};
    Json up = {{"type", "pointerUp"}, {"button", 0}};
    Json body = {{"actions", Json::array({{{"type", "pointer"},
                                           {"id", "mouse"},
                                           {"parameters", {{"pointerType", "mouse"}}},
                                           {"actions", Json::array({move, down, up})}}})}};
    auto r = wd().Command("POST", "/actions", body);
    if (!r)
      return ::testing::AssertionFailure() << "click at " << x << "," << y << ": " << r.error().message();
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult Press(const std::vector<std::string>& chord) {
    if (auto st = wd().PressKeys(chord); !st) return ::testing::AssertionFailure() << st.error().message();
    return ::testing::AssertionSuccess();
  }

  // The settings file as the application last wrote it.
  Json SettingsFile() {
    auto s = window().ReadSettings();
    if (!s) return nullptr;
    return *s;
  }

  // From now on every save of the settings fails: a folder stands where the
  // file goes, and a rename can't replace a folder that holds something.
  void BreakSettingsFile() {
    const auto file = window().SettingsFile();
    std::error_code ec;
    std::filesystem::remove(file, ec);
    std::filesystem::create_directories(file / "blocked", ec);
    ASSERT_FALSE(ec) << ec.message();
  }

  // With SOLVANE_PAGE_SHOTS set to a folder, keeps a capture of the window
  // there to look at; otherwise does nothing.
  void Shot(const std::string& name) {
    const char* dir = std::getenv("SOLVANE_PAGE_SHOTS");
    if (dir == nullptr || *dir == '\0') return;
    std::filesystem::create_directories(dir);
    auto st = window().CaptureWindow(std::filesystem::path(dir) / (name + ".png"));
    EXPECT_TRUE(st) << st.error().message();
  }
};

}  // namespace solvane::testing
