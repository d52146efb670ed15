// Keep-awake's task rules, with an inhibitor that counts instead of asking
// the system, and the system's one where there is no system bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "power/power.h"

namespace solvane::power {
namespace {

using namespace std::chrono_literals;

struct Counts {
  std::atomic<int> takes{0};
  std::atomic<int> gives{0};
  std::atomic<int> live{0};
};

class Counting : public Inhibitor {
 public:
  explicit Counting(std::shared_ptr<Counts> c) : c_(std::move(c)) {}
  void Take() override {
    ++c_->takes;
    ++c_->live;
  }
  void Give() override {
    ++c_->gives;
    --c_->live;
  }

 private:
  std::shared_ptr<Counts> c_;
};

class PowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Release();
    counts_ = std::make_shared<Counts>();
    testing::SetInhibitorFactory([c = counts_] { return std::make_unique<Counting>(c); });
    tasks0_ = testing::TasksStarted();
  }
  void TearDown() override {
    Release();
    testing::SetInhibitorFactory(nullptr);
  }
  // Holds are taken and given on their own threads: wait (bounded) for them to settle.
  bool Settles(int takes, int gives) {
    for (int i = 0; i < 1000; ++i) {
      if (counts_->takes == takes && counts_->gives == gives) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  uint64_t Tasks() const { return testing::TasksStarted() - tasks0_; }

  std::shared_ptr<Counts> counts_;
  uint64_t tasks0_ = 0;
};

TEST_F(PowerTest, ReleaseWithoutKeepDoesNothing) {
  Release();
  EXPECT_FALSE(Held());
  EXPECT_EQ(Tasks(), 0U);
}

TEST_F(PowerTest, KeepKeepReleaseLeavesItReleasedWithOneTask) {
  Keep();
  Keep();
  EXPECT_TRUE(Held());
  Release();
  EXPECT_FALSE(Held());
  EXPECT_EQ(Tasks(), 1U);
  EXPECT_TRUE(Settles(1, 1));
  EXPECT_EQ(counts_->live, 0);
}

TEST_F(PowerTest, KeepReleaseKeepEndsHeldWithOneLiveTask) {
  Keep();
  Release();
  Keep();
  EXPECT_TRUE(Held());
  EXPECT_EQ(Tasks(), 2U);
  EXPECT_TRUE(Settles(2, 1));
  EXPECT_EQ(counts_->live, 1);
  Release();
  EXPECT_TRUE(Settles(2, 2));
}

TEST_F(PowerTest, ManyThreadsAtOnce) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        Keep();
        Release();
      }
    });
  }
  threads.clear();
  Release();
  EXPECT_FALSE(Held());
  const int n = static_cast<int>(Tasks());
  EXPECT_TRUE(Settles(n, n));
  EXPECT_EQ(counts_->live, 0);
}

TEST(SystemInhibitor, WithoutASystemBusItDoesNothing) {
  // Containers and CI have no system bus: taking and giving back must just return.
  auto inhibitor = SystemInhibitor();
  inhibitor->Take();
  inhibitor->Give();
  inhibitor->Give();
}

// The desktop is asked first, then the session manager, then logind; the
// hold given back is the one taken, and a way that refuses is passed over.
TEST(FirstOf, TakesTheFirstWayThatHoldsAndGivesThatOneBack) {
  struct Case {
    const char* name;
    bool portal, sessionManager, logind;
    const char* chosen;
  };
  const Case cases[] = {
      {"a desktop portal", true, true, true, "portal"},
      {"a session manager without a portal", false, true, true, "session-manager"},
      {"only logind", false, false, true, "logind"},
      {"no bus at all", false, false, false, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> taken;
    std::vector<std::string> given;
    auto way = [&](const char* name, bool answers) -> Way {
      return [&taken, &given, name, answers]() -> std::function<void()> {
        taken.emplace_back(name);
        if (!answers) return {};
        return [&given, name] { given.emplace_back(name); };
      };
    };
    auto chosen = std::make_shared<std::string>("?");
    auto inhibitor = FirstOf(
        Ways{way("portal", c.portal), way("session-manager", c.sessionManager), way("logind", c.logind)},
        chosen);
    inhibitor->Take();
    const size_t tries = taken.size();
    inhibitor->Take();  // held already: nothing more
    if (*c.chosen != '\0') {
      EXPECT_EQ(taken.size(), tries) << c.name;
    }
    EXPECT_EQ(*chosen, c.chosen) << c.name;
    inhibitor->Give();
    inhibitor->Give();
    if (*c.chosen != '\0') {
      EXPECT_EQ(taken.back(), c.chosen) << c.name;
      EXPECT_EQ(given, std::vector<std::string>{c.chosen}) << c.name;
    } else {
      EXPECT_EQ(tries, 3U) << c.name;
      EXPECT_TRUE(given.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace solvane::power
