// Runs whole download jobs against the fake Google over loopback HTTPS and
// checks what lands on disk.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/manager.h"
#include "gdrive/google_fixture.h"
#include "gdrive/links.h"
#include "support/file_sha256.h"

namespace solvane::engine::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using solvane::testing::FileSha256;

// Polls until pred holds; false once the limit has passed, so that a wait
// for something that never comes fails instead of hanging.
template <class Pred>
bool WaitFor(Pred pred, std::chrono::milliseconds limit = 60s) {
  const auto until = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A one-way gate: threads wait at it until the test opens it (or a minute
// has passed, so that a test that never opens it fails rather than hangs).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Collects engine events and lets a test wait for them.
class Events {
 public:
  EmitFunc Fn() {
    return [this](const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      for (const auto& u :
           e.Name == kEventTick ? std::get<Tick>(e.Payload).Updates : std::vector<FileUpdate>{}) {
        if (!u.Err.empty()) errs_[u.I].push_back(u.Err);
      }
      cv_.notify_all();
    };
  }
  // Waits until a "job:finished" event arrives (or the time is up).
  bool WaitFinished(std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [this] {
      for (const auto& e : events_) {
        if (e.Name == kEventFinished) return true;
      }
      return false;
    });
  }
  // Every event so far, in order.
  std::vector<Event> All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  int Count(std::string_view name) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& e : events_) n += e.Name == name ? 1 : 0;
    return n;
  }
  // Every error text a file's rows carried, in order, without repeats.
  std::vector<std::string> ErrorsOf(int idx) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : errs_[idx]) {
      if (out.empty() || out.back() != e) out.push_back(e);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
    errs_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::map<int, std::vector<std::string>> errs_;
};

class EngineTest : public gdrive::testing::GoogleTest {
 public:
  using gdrive::testing::GoogleTest::NewScenario;

 protected:
  void SetUp() override {
    static int counter = 0;
    dir_ = fs::temp_directory_path() /
           ("engine-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(dir_);
    savedStall_ = stallTimeout.load();
    savedPause_ = retryPauseUnit.load();
    retryPauseUnit = 10ms;
  }
  void TearDown() override {
    manager_.reset();
    seams = {};
    tickInterval = 500ms;
    client_.reset();  // closes pooled connections, so the server stops at once
    stallTimeout = savedStall_;
    retryPauseUnit = savedPause_;
    gdrive::testing::GoogleTest::TearDown();
    fs::remove_all(dir_);
  }

  // Scans the links through a fresh client and loads the result.
  std::shared_ptr<gdrive::ScanOutput> ScanAndLoad(const std::string& links, const std::string& key = "",
                                                  const std::string& docs = "office") {
    client_ = NewTestClient(key);
    auto parsed = gdrive::ParseLinks(links);
    auto res = client_->Scan(Context::Background(), parsed.Links, docs, nullptr);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    if (!res) return nullptr;
    auto out = std::make_shared<gdrive::ScanOutput>(std::move(*res));
    if (!manager_) {
      manager_ = std::make_unique<Manager>(events_.Fn());
      manager_->OnFileError = [this](const std::string& path, const Error& err) {
        std::lock_guard lock(failMu_);
        failures_[path] = err.message();
      };
    }
    manager_->SetClient(client_);
    EXPECT_TRUE(manager_->Load(out));
    return out;
  }

  engine::Options Opts(int parallel = 3, int retries = 3) {
    engine::Options o;
    o.Dir = dir_.string();
    o.Parallel = parallel;
    o.Retries = retries;
    return o;
  }

  // Starts and waits for the job to end by itself.
  void RunToEnd(engine::Options o, std::optional<std::vector<int>> selection = std::nullopt) {
    events_.Clear();
    auto st = manager_->Start(o, std::move(selection));
    ASSERT_TRUE(st) << st.error().message();
    ASSERT_TRUE(events_.WaitFinished()) << "job did not finish: " << Describe();
    ASSERT_EQ(manager_->state(), State::Done);
  }

  // Every file row, for failure messages.
  std::string Describe() {
    std::string out = std::string(String(manager_->state()));
    for (auto& u : manager_->Snapshot().Updates) {
      out += fmt::format("\n  {} {} {}/{} {}", u.I, String(u.St), u.Done, u.Size, u.Err);
    }
    return out;
  }

  // Requests of the file download path that named this Drive ID.
  int MediaRequests(const std::string& id) {
    int n = 0;
    for (const auto& r : Requests("api.media")) n += r.target.find(id) != std::string::npos ? 1 : 0;
    return n;
  }

  // Index of the node with this Drive ID.
  static int IndexOf(const gdrive::ScanOutput& r, const std::string& id) {
    for (size_t i = 0; i < r.Nodes.size(); ++i) {
      if (r.Nodes[i]->ID == id) return static_cast<int>(i);
    }
    return -1;
  }

  // The row of one file in a fresh snapshot.
  FileUpdate Row(int idx) {
    for (auto& u : manager_->Snapshot().Updates) {
      if (u.I == idx) return u;
    }
    return {};
  }

  // Every file that ended "done" is byte-identical to the fake's content.
  void ExpectDoneFilesIntact(const gdrive::ScanOutput& r) {
    const auto scenario = fake_->Snapshot();
    for (auto& u : manager_->Snapshot().Updates) {
      if (u.St != Status::Done) continue;
      const auto& node = *r.Nodes[static_cast<size_t>(u.I)];
      const auto* item = scenario.Find(node.ID);
      ASSERT_NE(item, nullptr);
      if (!item->IsStoredFile()) continue;
      const fs::path p = dir_ / node.RelPath;
      EXPECT_EQ(FileSha256(p), fakegoogle::ContentSha256(*item)) << node.RelPath;
      EXPECT_FALSE(fs::exists(p.string() + ".part")) << node.RelPath;
    }
  }

  std::string LinkTo(const std::string& id) { return "https://drive.google.com/drive/folders/" + id; }

  fs::path dir_;
  std::shared_ptr<const gdrive::Client> client_;
  std::unique_ptr<Manager> manager_;
  Events events_;
  std::mutex failMu_;
  std::map<std::string, std::string> failures_;
  std::chrono::milliseconds savedStall_{};
  std::chrono::milliseconds savedPause_{};
};

}  // namespace solvane::engine::testing
