// A fake Google on loopback HTTPS and Drive clients that reach it through the
// connect-to seam, for the networked gdrive tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "fake-google/fake_google.h"
#include "gdrive/client.h"

namespace solvane::gdrive::testing {

inline constexpr const char* kGoodKey = "AIzaGoodKeyForTheFakeDrive000000000000";
inline constexpr const char* kBadKey = "AIzaBadKeyTheFakeRejects00000000000000";

class GoogleTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (fake_) fake_->Stop();
  }

  // A scenario knowing the good key (valid) and the bad key (invalid).
  static fakegoogle::Scenario NewScenario() {
    fakegoogle::Scenario s;
    s.name = "test";
    s.apiKeys[kGoodKey] = fakegoogle::KeyState::kValid;
    s.apiKeys[kBadKey] = fakegoogle::KeyState::kInvalid;
    return s;
  }

  void Serve(fakegoogle::Scenario s) {
    fake_ = std::make_unique<fakegoogle::FakeGoogle>(std::move(s));
    auto st = fake_->Start();
    ASSERT_TRUE(st) << st.error().message();
  }

  [[nodiscard]] ClientOptions Options() const {
    ClientOptions o;
    o.connectTo = Split(fake_->ConnectTo(), ",");
    o.caFile = fake_->CaFile();
    o.retry.unit = std::chrono::milliseconds(5);
    return o;
  }

  [[nodiscard]] std::shared_ptr<const Client> NewTestClient(const std::string& key = "") const {
    return NewClient(key, Options());
  }

  // Requests the fake saw, filtered by kind prefix ("" for all).
  [[nodiscard]] std::vector<fakegoogle::RequestRecord> Requests(std::string_view kindPrefix = "") const {
    std::vector<fakegoogle::RequestRecord> out;
    for (auto& r : fake_->Log()) {
      if (r.kind.starts_with(kindPrefix)) out.push_back(r);
    }
    return out;
  }

  std::unique_ptr<fakegoogle::FakeGoogle> fake_;
};

}  // namespace solvane::gdrive::testing
