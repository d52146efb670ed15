// Page tests that reach the maker's service: the program built for tests
// (solvane-test-program) reads the service, relay and update key of a fake
// service owned by the test from a SOLVANE_TEST_CONFIG file, so the test can
// script the service's answers and read what reached it.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/json.h"
#include "fake-service/fake_service.h"
#include "frontend/page_test_support.h"
#include "install/install.h"

namespace solvane::testing {

class ServicePageTest : public PageTest {
 protected:
  using Route = fakes::Route;
  using FakeService = fakes::FakeService;

  void SetUp() override {
    PageTest::SetUp();
    std::string tmpl = (std::filesystem::temp_directory_path() / "solvane-svc-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }

  void TearDown() override {
    PageTest::TearDown();
    service_.Stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Options that start the test program against this test's fake service.
  // The first update check runs right after start; later ones only on demand.
  WindowOptions WithService(WindowOptions o) {
    const auto svc = service_.Service();
    const auto relay = service_.Relay();
    Json config = {
        {"service",
         {{"baseURL", svc.baseURL}, {"key", svc.key}, {"connectTo", svc.connectTo}, {"caFile", svc.caFile}}},
        {"relay",
         {{"url", relay.url},
          {"token", relay.token},
          {"connectTo", relay.connectTo},
          {"caFile", relay.caFile}}},
        {"updateKey", service_.publicKey()},
        {"firstCheckDelayMs", 100},
        {"checkEveryMs", 3'600'000},
        {"heartbeatEveryMs", 3'600'000},
        {"outboxEveryMs", 3'600'000},
        {"installer", Executable().string()},
    };
    const auto file = dir_ / "test-config.json";
    Sandbox::WriteFile(file, WriteJSON(config, 2));
    o.program = SOLVANE_TEST_PROGRAM;
    o.env.emplace_back("SOLVANE_TEST_CONFIG", file.string());
    return o;
  }

  // Options under which the program's "open in the browser" lands in a file
  // instead: a stand-in xdg-open first on PATH notes each address it gets.
  WindowOptions WithOpener(WindowOptions o) {
    const auto bin = dir_ / "bin";
    std::filesystem::create_directories(bin);
    Sandbox::WriteFile(bin / "xdg-open",
                       "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (dir_ / "opened.txt").string() + "\"\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    const char* path = std::getenv("PATH");
    o.env.emplace_back("PATH", bin.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin"));
    return o;
  }

  // The addresses opened so far, one a line.
  std::string Opened() const {
    std::error_code ec;
    if (!std::filesystem::exists(dir_ / "opened.txt", ec)) return "";
    return Sandbox::ReadFile(dir_ / "opened.txt");
  }

  ::testing::AssertionResult UntilOpened(const std::string& lines,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (Opened() != lines) {
      if (std::chrono::steady_clock::now() >= until) {
        return ::testing::AssertionFailure() << "opened:\n" << Opened() << "\nnot:\n" << lines;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionSuccess();
  }

  // A page expression: the number of lines the text inside `element` (a page
  // expression too) takes on screen.
  static std::string LineCount(const std::string& element) {
    return "((e) => { const r = document.createRange(); r.selectNodeContents(e); "
           "return new Set([...r.getClientRects()].map((x) => Math.round(x.top))).size; })(" +
           element + ")";
  }

  // Clicks an element inside a scrolling panel (the drawer) after bringing it
  // into view: the driver doesn't scroll nested panels by itself.
  ::testing::AssertionResult ClickInView(const std::string& css) {
    auto r = Exec(
        "const e = document.querySelector(arguments[0]); if (!e) return false; "
        "e.scrollIntoView({ block: 'center' }); return true;",
        Json::array({css}));
    if (!r || *r != true) return ::testing::AssertionFailure() << css << ": not on the page";
    return Click(css);
  }

  // Types into a field as the user does, after emptying it unless told not to.
  ::testing::AssertionResult Type(const std::string& css, const std::string& text, bool clear = true) {
    auto e = wd().Find(css);
    if (!e) return ::testing::AssertionFailure() << css << ": " << e.error().message();
    if (clear) {
      if (auto st = wd().Clear(*e); !st)
        return ::testing::AssertionFailure() << css << ": " << st.error().message();
    }
    if (text.empty()) return ::testing::AssertionSuccess();
    if (auto st = wd().SendKeys(*e, text); !st) {
      return ::testing::AssertionFailure() << css << ": " << st.error().message();
    }
    return ::testing::AssertionSuccess();
  }

  // Where the program says it runs from (the installed-copy test looks at it).
  std::filesystem::path Executable() const { return dir_ / "opt" / "solvane" / "solvane"; }

  // Options under which the program is the installed copy from its start:
  // an install record, in a registry of this test's own, naming the folder
  // the program says it runs from.
  WindowOptions WithInstalledCopy(WindowOptions o) {
    const auto registry = dir_ / "registry-user";
    std::filesystem::create_directories(registry);
    // install::Write finds the registry through the environment; this one
    // stands only for the write, the sandbox's comes with Open.
    const char* before = std::getenv("SOLVANE_REGISTRY_USER_ROOT");
    const std::optional<std::string> saved =
        before != nullptr ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("SOLVANE_REGISTRY_USER_ROOT", registry.c_str(), 1);
    const ::testing::AssertionResult written = MakeInstalledCopy();
    if (saved)
      ::setenv("SOLVANE_REGISTRY_USER_ROOT", saved->c_str(), 1);
    else
      ::unsetenv("SOLVANE_REGISTRY_USER_ROOT");
    EXPECT_TRUE(written);
    o.env.emplace_back("SOLVANE_REGISTRY_USER_ROOT", registry.string());
    return o;
  }

  // Makes this run the installed copy: an install record naming the folder
  // the program says it runs from. Call after Open (the sandbox's folders),
  // or use WithInstalledCopy for a copy installed from the start.
  ::testing::AssertionResult MakeInstalledCopy() {
    auto st = install::Write(
        {"cccccccccccccccccccccccccccccccc", "1.3.0", Executable().parent_path().string(), true, false});
    if (!st) return ::testing::AssertionFailure() << st.error().message();
    return ::testing::AssertionSuccess();
  }

  // The user's data folder of the application in the sandbox.
  std::filesystem::path DataDir() { return window().SettingsFile().parent_path(); }

  // Waits until the fake service has seen at least n requests on the route.
  ::testing::AssertionResult UntilRequests(Route route, size_t n,
                                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (service_.Count(route) < n) {
      if (std::chrono::steady_clock::now() >= until) {
        return ::testing::AssertionFailure()
               << "the service saw " << service_.Count(route) << " requests, not " << n;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ::testing::AssertionSuccess();
  }

  FakeService service_;
  std::filesystem::path dir_;
};

}  // namespace solvane::testing
