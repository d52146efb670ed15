// Shared steps of the job flows of the page: typing a link and scanning,
// finding rows, pressing the job's buttons, the download folder and what the
// fake Google served, and the program's window title.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake-google/scenario.h"
#include "frontend/page_test_support.h"

namespace solvane::testing {

class JobFlowTest : public PageTest {
 protected:
  // The download folder of a sandbox whose settings don't name one.
  std::filesystem::path DownloadRoot() { return window().sandbox().home() / "Downloads" / "Solvane"; }

  // Types the link into the field as a person would and presses Enter.
  ::testing::AssertionResult TypeLink(const std::string& link, bool enter = true) {
    auto field = wd().Find("#linkInput");
    if (!field) return ::testing::AssertionFailure() << field.error().message();
    if (auto st = wd().Clear(*field); !st) return ::testing::AssertionFailure() << st.error().message();
    if (auto st = wd().SendKeys(*field, enter ? link + keys::kEnter : link); !st)
      return ::testing::AssertionFailure() << st.error().message();
    return ::testing::AssertionSuccess();
  }

  // Types the link, scans, and waits for the tree.
  ::testing::AssertionResult ScanToJob(const std::string& link, Millis timeout = Millis(20'000)) {
    if (auto r = TypeLink(link); !r) return r;
    return Until("S.phase === 'job' && S.tick !== null", timeout);
  }

  // The node index of the row whose path is `path` ("Holiday/a.bin"); -1 when none.
  int Node(const std::string& path) {
    Json v = Eval("allPaths().indexOf(arguments[0])", Json::array({path}));
    return v.is_number_integer() ? v.get<int>() : -1;
  }

  // A page expression about the shown row element of node i (null when not shown).
  std::string RowExpr(int i) {
    return "([...$('listScroll').querySelectorAll('.row')].find((el) => !el.hidden && el._i === " +
           std::to_string(i) + ") || null)";
  }

  std::string RowText(int i, const std::string& cell) {
    Json v = Eval("(" + RowExpr(i) + " || {querySelector: () => null}).querySelector('" + cell +
                  "')?.textContent.trim() ?? null");
    return v.is_string() ? v.get<std::string>() : "<no row>";
  }

  ::testing::AssertionResult ClickRowPart(int i, const std::string& css) {
    auto rows = wd().FindAll("#listScroll .row:not([hidden])");
    if (!rows) return ::testing::AssertionFailure() << rows.error().message();
    for (const auto& row : *rows) {
      auto prop = wd().Property(row, "_i");
      if (!prop || !prop->is_number_integer() || prop->get<int>() != i) continue;
      auto part = wd().FindIn(row, css);
      if (!part) return ::testing::AssertionFailure() << css << ": " << part.error().message();
      if (auto st = wd().Click(*part); !st) return ::testing::AssertionFailure() << st.error().message();
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "row " << i << " isn't shown";
  }

  // Presses the job button with this data-act ("start", "pause", ...).
  ::testing::AssertionResult Act(const std::string& act) {
    const std::string css = "#jobActions [data-act='" + act + "']";
    if (auto r = Until("document.querySelector(\"" + css + "\") && !document.querySelector(\"" + css +
                       "\").disabled");
        !r)
      return r;
    return Click(css);
  }

  // Waits for a toast with this title; its whole text.
  std::string ToastText(const std::string& title, Millis timeout = Millis(30'000)) {
    auto v = WaitPage(
        "const t = [...document.querySelectorAll('.toast')].find((el) => "
        "el.querySelector('.toast-title').textContent === arguments[0]);"
        "return t ? t.textContent : null;",
        timeout, Json::array({title}));
    return v && v->is_string() ? v->get<std::string>() : std::string();
  }

  // Whether the file on disk holds exactly the fake's content of the item.
  ::testing::AssertionResult SameAsFake(const std::filesystem::path& file, const std::string& itemId) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
      return ::testing::AssertionFailure() << file << " isn't there";
    const auto scenario = window().google().Snapshot();
    const fakegoogle::Item* item = scenario.Find(itemId);
    if (item == nullptr) return ::testing::AssertionFailure() << "no item " << itemId;
    const std::string want = fakegoogle::ContentBytes(*item);
    const std::string got = Sandbox::ReadFile(file);
    if (got != want) {
      return ::testing::AssertionFailure()
             << file << ": " << got.size() << " bytes on disk, " << want.size() << " served, content differs";
    }
    return ::testing::AssertionSuccess();
  }

  // The titles of the program's windows (the top level and GTK's leader).
  std::vector<std::string> WindowTitles() {
    std::vector<std::string> out;
    auto pid = window().ProgramPid();
    if (!pid) return out;
    auto ids = window().RunTool({"xdotool", "search", "--pid", std::to_string(*pid), "--name", "Solvane"});
    if (!ids) return out;
    std::istringstream lines(ids->out);
    std::string id;
    while (std::getline(lines, id)) {
      if (id.empty()) continue;
      auto name = window().RunTool({"xdotool", "getwindowname", id});
      if (name && name->code == 0) {
        std::string t = name->out;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        out.push_back(t);
      }
    }
    return out;
  }

  // Waits until one of the program's windows has a title matching the pattern.
  ::testing::AssertionResult TitleMatches(const std::string& pattern, Millis timeout = Millis(10'000)) {
    const std::regex re(pattern);
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::vector<std::string> last;
    do {
      last = WindowTitles();
      for (const auto& t : last) {
        if (std::regex_match(t, re)) return ::testing::AssertionSuccess();
      }
      std::this_thread::sleep_for(Millis(100));
    } while (std::chrono::steady_clock::now() < until);
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    r << "no window title matches " << pattern << "; titles:";
    for (const auto& t : last) r << " \"" << t << "\"";
    return r;
  }
};

}  // namespace solvane::testing
