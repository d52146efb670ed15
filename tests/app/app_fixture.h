// Drives the application object the way the page and the window do: through
// the command table, with a recording shell, against the fake Google and the
// fake maker's service on loopback, in a sandbox of user folders.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/commands.h"
#include "base/json.h"
#include "base/strings.h"
#include "engine/manager.h"
#include "fake-google/fake_google.h"
#include "fake-service/fake_service.h"
#include "gdrive/google_fixture.h"
#include "power/power.h"
#include "support/sandbox.h"

namespace solvane::app::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A loopback port that takes connections and never says a word: a service
// or a relay that never answers.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "no silent port";
      return;
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  // A connect-to entry sending `host` here.
  [[nodiscard]] std::string ConnectTo(const std::string& host) const {
    return host + ":443:127.0.0.1:" + std::to_string(port_);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Everything the application asked of its window, in order.
class RecordingShell : public Shell {
 public:
  struct Emitted {
    std::string name;
    std::string payload;
    [[nodiscard]] Json JSON() const { return ParseJSON(payload).value_or(Json()); }
  };

  void Emit(std::string_view name, std::string payload) override {
    record([&] { events_.push_back({std::string(name), std::move(payload)}); });
  }
  void SetTitle(const std::string& title) override {
    record([&] { titles_.push_back(title); });
  }
  void SetTheme(Theme theme) override {
    record([&] { themes_.push_back(theme); });
  }
  void Show() override {
    record([&] { ++shows_; });
  }
  void Quit() override {
    record([&] { ++quits_; });
  }
  Result<bool> AskYesNo(const std::string& title, const std::string& message) override {
    std::lock_guard lock(mu_);
    questions_.push_back(title + "\n" + message);
    cv_.notify_all();
    if (!answer_) return Fail("the question can't be shown");
    return *answer_;
  }
  Result<std::string> ChooseFolder(const std::string& title, const fs::path& start) override {
    std::lock_guard lock(mu_);
    pickerCalls_.push_back(title + "|" + start.string());
    if (!picked_) return Fail("the picker can't be shown");
    return *picked_;
  }
  Result<std::string> ClipboardText() override {
    std::lock_guard lock(mu_);
    if (!clipboard_) return Fail("no clipboard");
    return *clipboard_;
  }
  Status OpenURL(const std::string& url) override {
    record([&] { urls_.push_back(url); });
    return openResult();
  }
  Status OpenPath(const fs::path& path) override {
    record([&] { opened_.push_back(path.string()); });
    return openResult();
  }
  void RevealPath(const fs::path& path) override {
    record([&] { revealed_.push_back(path.string()); });
  }

  // Whether opening things fails (as without xdg-open); what was asked is
  // recorded either way.
  void SetOpenFails(bool fails) {
    set([&] { openFails_ = fails; });
  }

  // Scripted answers: nullopt makes the operation fail.
  void SetAnswer(std::optional<bool> a) {
    set([&] { answer_ = a; });
  }
  void SetPicked(std::optional<std::string> p) {
    set([&] { picked_ = std::move(p); });
  }
  void SetClipboard(std::optional<std::string> c) {
    set([&] { clipboard_ = std::move(c); });
  }

  std::vector<Emitted> Events(std::string_view name = "") const {
    std::lock_guard lock(mu_);
    std::vector<Emitted> out;
    for (const auto& e : events_) {
      if (name.empty() || e.name == name) out.push_back(e);
    }
    return out;
  }
  std::vector<std::string> Titles() const { return get(titles_); }
  std::vector<Theme> Themes() const { return get(themes_); }
  std::vector<std::string> Questions() const { return get(questions_); }
  std::vector<std::string> PickerCalls() const { return get(pickerCalls_); }
  std::vector<std::string> URLs() const { return get(urls_); }
  std::vector<std::string> Opened() const { return get(opened_); }
  std::vector<std::string> Revealed() const { return get(revealed_); }
  int Shows() const { return get(shows_); }
  int Quits() const { return get(quits_); }

  // Waits until pred() holds over the shell's records (bounded: false when the time is up).
  // The condition may also depend on things outside the shell: it is looked at
  // again at least every 20 ms.
  bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (pred()) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, 20ms);
    }
  }
  // Number of events so far, to wait for newer ones.
  size_t EventCount() const {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // Waits for an event of that name, from the since-th event on, whose payload satisfies pred.
  bool WaitEvent(std::string_view name, const std::function<bool(const Json&)>& pred = nullptr,
                 size_t since = 0, std::chrono::milliseconds limit = 60s) {
    return WaitFor(
        [&] {
          std::vector<Emitted> all;
          {
            std::lock_guard lock(mu_);
            all.assign(events_.begin() + static_cast<std::ptrdiff_t>(std::min(since, events_.size())),
                       events_.end());
          }
          for (const auto& e : all) {
            if (e.name == name && (!pred || pred(e.JSON()))) return true;
          }
          return false;
        },
        limit);
  }

 private:
  template <class F>
  void record(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  template <class F>
  void set(F f) {
    std::lock_guard lock(mu_);
    f();
  }
  template <class T>
  T get(const T& v) const {
    std::lock_guard lock(mu_);
    return v;
  }
  Status openResult() const {
    if (get(openFails_))
      return Fail("xdg-open couldn't open it (exit status 3: no program for it was found)");
    return Ok();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Emitted> events_;
  std::vector<std::string> titles_;
  std::vector<Theme> themes_;
  std::vector<std::string> questions_;
  std::vector<std::string> pickerCalls_;
  std::vector<std::string> urls_;
  std::vector<std::string> opened_;
  std::vector<std::string> revealed_;
  int shows_ = 0;
  int quits_ = 0;
  std::optional<bool> answer_ = false;
  std::optional<std::string> picked_ = std::string();
  std::optional<std::string> clipboard_ = std::string();
  bool openFails_ = false;
};

// Counts holds of keep-awake instead of asking the system.
class CountingInhibitor : public power::Inhibitor {
 public:
  explicit CountingInhibitor(std::shared_ptr<std::atomic<int>> live) : live_(std::move(live)) {}
  void Take() override { ++*live_; }
  void Give() override { --*live_; }

 private:
  std::shared_ptr<std::atomic<int>> live_;
};

class AppTest : public ::testing::Test {
 protected:
  static constexpr const char* kGoodKey = gdrive::testing::kGoodKey;
  static constexpr const char* kBadKey = gdrive::testing::kBadKey;

  void SetUp() override {
    engine::retryPauseUnit = 5ms;
    engine::tickInterval = 50ms;
    liveHolds_ = std::make_shared<std::atomic<int>>(0);
    power::testing::SetInhibitorFactory(
        [live = liveHolds_] { return std::make_unique<CountingInhibitor>(live); });
  }

  void TearDown() override {
    app_.reset();
    power::Release();
    power::testing::SetInhibitorFactory(nullptr);
    if (google_) google_->Stop();
    service_.Stop();
  }

  // The usual world: a folder with a subfolder, files, a document and a form.
  static fakegoogle::Scenario World() {
    fakegoogle::Scenario s;
    s.name = "app";
    s.apiKeys[kGoodKey] = fakegoogle::KeyState::kValid;
    s.apiKeys[kBadKey] = fakegoogle::KeyState::kInvalid;
    s.AddFolder("", "fldAppRoot00000000001", "Holiday");
    s.AddFile("fldAppRoot00000000001", "filAppA000000000000001", "a.bin", 120000);
    s.AddFile("fldAppRoot00000000001", "filAppB000000000000001", "b.txt", 3000);
    s.AddFolder("fldAppRoot00000000001", "fldAppSub000000000001", "Photos");
    s.AddFile("fldAppSub000000000001", "filAppC000000000000001", "c.jpg", 50000);
    s.AddDoc("fldAppRoot00000000001", "docAppForm0000000000001", "Survey", fakegoogle::kFormMime);
    return s;
  }
  static constexpr const char* kRootLink = "https://drive.google.com/drive/folders/fldAppRoot00000000001";

  void ServeGoogle(fakegoogle::Scenario s = World()) {
    google_ = std::make_unique<fakegoogle::FakeGoogle>(std::move(s));
    auto st = google_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }

  Config TestConfig() {
    Config c;
    c.version = "1.3.0";
    c.termsVersion = "2026-10-28";
    c.slogan = "A slogan.";
    c.copyright = "Rights.";
    c.service = service_.Service();
    c.relay = service_.Relay();
    c.updateKey = service_.publicKey();
    if (google_) {
      c.drive.connectTo = Split(google_->ConnectTo(), ",");
      c.drive.caFile = google_->CaFile();
    }
    c.drive.retry.unit = 5ms;
    c.dataDir = sandbox_.config() / "SolvaneDownloader";
    c.executable = [this]() -> Result<fs::path> { return exe_; };
    // The background tasks stay off unless a test turns them on.
    c.startTasks = false;
    c.firstCheckDelay = 1h;
    c.checkEvery = 1h;
    c.heartbeatEvery = 1h;
    c.outboxEvery = 1h;
    return c;
  }

  // A started application (the window's start-up hook run).
  App& Launch(std::optional<Config> c = std::nullopt) {
    app_ = NewApp(c ? *c : TestConfig());
    app_->startup(shell_);
    return *app_;
  }
  // Built but not started: the window isn't there yet.
  App& Build(std::optional<Config> c = std::nullopt) {
    app_ = NewApp(c ? *c : TestConfig());
    return *app_;
  }

  Result<Json> Call(std::string_view method, Json args = Json::array()) {
    return app::Call(*app_, method, args);
  }
  // A call that must succeed.
  Json Must(std::string_view method, Json args = Json::array()) {
    auto r = Call(method, std::move(args));
    EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().message());
    return r ? *r : Json();
  }
  static std::string ErrorOf(const Result<Json>& r) {
    return r ? std::string("(no error)") : r.error().message();
  }

  // Usage events the service has received plus those still queued, by type.
  std::vector<nlohmann::json> UsageEvents(std::string_view type) {
    std::vector<nlohmann::json> out;
    for (const auto& req : service_.Requests(fakes::Route::kIngest)) {
      const nlohmann::json body = req.Json();
      if (!body.is_object() || !body.contains("events")) continue;
      for (const auto& e : body["events"]) {
        if (e.value("type", "") == type) out.push_back(e);
      }
    }
    return out;
  }
  // Sends what is queued and waits for the background senders.
  void FlushUsage() {
    app_->waitIdle();
    auto [ctx, cancel] = WithTimeout(Context::Background(), 30s);
    auto st = app_->usageClient().Flush(ctx);
    EXPECT_TRUE(st) << st.error().message();
  }

  // Waits for a tick of that state among the events from the since-th on.
  void WaitState(const std::string& state, size_t since = 0) {
    ASSERT_TRUE(shell_.WaitEvent(
        "job:tick", [&](const Json& t) { return t["state"] == state; }, since))
        << "no tick with state " << state;
  }
  // Every node's path in a scan result (the page's form, nodes as columns,
  // where a path that is the parent's, "/" and the name isn't sent).
  static std::vector<std::string> Paths(const Json& scan) {
    const Json& c = scan["nodes"];
    std::vector<std::string> out;
    size_t given = 0;
    for (size_t i = 0; i < c["count"].get<size_t>(); ++i) {
      if (given < c["pathAt"].size() && c["pathAt"][given] == i) {
        out.push_back(c["path"][given++].get<std::string>());
        continue;
      }
      const int p = c["parent"][i].get<int>();
      out.push_back((p < 0 ? "" : out[static_cast<size_t>(p)] + "/") + c["name"][i].get<std::string>());
    }
    return out;
  }
  // The index of the node with that path in a scan result.
  static int IndexOf(const Json& scan, const std::string& path) {
    const auto paths = Paths(scan);
    for (size_t i = 0; i < paths.size(); ++i) {
      if (paths[i] == path) return static_cast<int>(i);
    }
    ADD_FAILURE() << "no node " << path;
    return -1;
  }

  solvane::testing::Sandbox sandbox_;
  fakes::FakeService service_;
  std::unique_ptr<fakegoogle::FakeGoogle> google_;
  RecordingShell shell_;
  fs::path exe_ = sandbox_.root() / "opt" / "solvane" / "solvane";
  std::shared_ptr<std::atomic<int>> liveHolds_;
  std::unique_ptr<App> app_;
};

}  // namespace solvane::app::testing
