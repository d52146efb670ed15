/*
 * Exercises sealing and opening data with a key kept in a file under the user's data folder.
 * Protect makes that key on first use, while Unprotect only reads it, so several tests seal
 * something first to bring the file into being and then inspect or disturb it.
 */
#include "platform/protect.h"

#include <sys/stat.h>

#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace solvane::platform {
namespace {

using solvane::testing::Sandbox;
using solvane::testing::SandboxTest;

class DataProtection : public SandboxTest {};

std::filesystem::path keyFile(const Sandbox& sb) { return sb.data() / "SolvaneDownloader" / "protect.key"; }

TEST_F(DataProtection, ProtectRoundTripsAndHidesTheData) {
  // The explicit length 8 keeps the third input from ending at its NUL; its last byte, 0xFF, is
  // not valid UTF-8 either.
  const std::string inputs[] = {"AIzaSyExampleKey-123", "", std::string("bin\0ary\xFF", 8),
                                std::string(100000, 'x')};
  for (const auto& in : inputs) {
    auto sealed = Protect(in);
    ASSERT_TRUE(sealed) << sealed.error().message();
    // An empty string is found at position 0 of any string, so this check can't be made for the
    // empty input.
    if (!in.empty()) {
      EXPECT_EQ(sealed->find(in), std::string::npos);
    }
    auto again = Protect(in);
    ASSERT_TRUE(again);
    EXPECT_NE(*sealed, *again);  // fresh nonce each time
    auto plain = Unprotect(*sealed);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_EQ(*plain, in);
  }
}

TEST_F(DataProtection, KeyFileIsPrivate) {
  ASSERT_TRUE(Protect("x"));
  struct stat st {};
  ASSERT_EQ(::stat(keyFile(sandbox()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(keyFile(sandbox()).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Nothing else is left in the folder (no temporary files).
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(keyFile(sandbox()).parent_path()))
    ++entries;
  EXPECT_EQ(entries, 1);
}

// A key file others could read is made private again on reading, and still
// opens what it sealed.
TEST_F(DataProtection, AKeyFileOpenToOthersIsMadePrivateOnReading) {
  auto sealed = Protect("secret");
  ASSERT_TRUE(sealed);
  for (const mode_t mode : {0644u, 0640u, 0604u, 0660u, 0666u}) {
    ASSERT_EQ(::chmod(keyFile(sandbox()).c_str(), mode), 0);
    auto plain = Unprotect(*sealed);
    ASSERT_TRUE(plain) << std::oct << mode << ": " << plain.error().message();
    EXPECT_EQ(*plain, "secret");
    struct stat st {};
    ASSERT_EQ(::stat(keyFile(sandbox()).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << std::oct << mode;
  }
}

TEST_F(DataProtection, UnprotectRejectsDamagedOrForeignInput) {
  const std::string sealed = Protect("secret").value();
  std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"short", sealed.substr(0, 20)},
      {"cut", sealed.substr(0, sealed.size() - 1)},
      {"plain text", "AIzaSyExampleKey-123-AIzaSyExampleKey-123-AIzaSy"},
      {"extra byte", sealed + "x"},
  };
  // Spread from the first byte to the last, so damage at either end or in between must be noticed.
  for (size_t pos : {size_t{0}, size_t{5}, size_t{30}, sealed.size() - 1}) {
    std::string flipped = sealed;
    flipped[pos] = static_cast<char>(flipped[pos] ^ 1);
    cases.emplace_back("flipped byte " + std::to_string(pos), flipped);
  }
  for (const auto& [name, input] : cases) {
    EXPECT_FALSE(Unprotect(input)) << name;
  }
}

TEST_F(DataProtection, AnotherUsersKeyCannotOpenIt) {
  const std::string sealed = Protect("secret").value();
  Sandbox other;  // a different data folder, so a different key
  EXPECT_FALSE(Unprotect(sealed));
  EXPECT_FALSE(std::filesystem::exists(keyFile(other)));  // reading never makes a key
  // This gives the second folder a key of its own, so the refusal below comes from a wrong key and
  // not, as above, from a missing one.
  ASSERT_TRUE(Protect("mine"));
  EXPECT_FALSE(Unprotect(sealed));
}

TEST_F(DataProtection, DamagedKeyFileIsAnError) {
  std::filesystem::create_directories(keyFile(sandbox()).parent_path());
  Sandbox::WriteFile(keyFile(sandbox()), "too short");
  EXPECT_FALSE(Protect("x"));
  std::filesystem::remove(keyFile(sandbox()));
  // Reading /dev/zero never reaches an end, so a reader without a size limit would hang here.
  std::filesystem::create_symlink("/dev/zero", keyFile(sandbox()));
  EXPECT_FALSE(Protect("x"));
}

TEST_F(DataProtection, ConcurrentFirstUseAgreesOnOneKey) {
  constexpr int kThreads = 8;
  std::vector<std::string> sealed(kThreads);
  {
    // A jthread joins when destroyed, so the end of this block guarantees that all results are
    // written before they are read below.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // Each thread writes its own element, so no lock is needed. A failed Protect leaves an empty
      // string, which Unprotect refuses below.
      threads.emplace_back([&sealed, i] { sealed[i] = Protect("k" + std::to_string(i)).value_or(""); });
    }
  }
  for (int i = 0; i < kThreads; ++i) {
    auto plain = Unprotect(sealed[i]);
    ASSERT_TRUE(plain) << i;
    EXPECT_EQ(*plain, "k" + std::to_string(i));
  }
}

}  // namespace
}  // namespace solvane::platform
