/*
 * Tests a registry-like store of typed values kept in files under the user's folders. A key is
 * created or opened by a backslash path below a root, and its values live together in one
 * values.json in the key's folder. The tests reach the same key through several handles, so what
 * one writes another must read. Errors tell a missing entry from one of the wrong type or a
 * damaged one.
 */
#include "platform/registry.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace solvane::platform {
namespace {

using solvane::testing::Sandbox;
using solvane::testing::SandboxTest;

class RegistryStore : public SandboxTest {};

constexpr const char* kPath = "Software\\Solvane Tech\\Solvane Downloader";

TEST_F(RegistryStore, MissingKeysAndValuesAreNotFound) {
  auto missing = RegistryKey::Open(RegistryRoot::CurrentUser, kPath);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kRegistryNotFound));
  EXPECT_FALSE(std::filesystem::exists(sandbox().userRegistry()));  // opening creates nothing

  ASSERT_TRUE(RegistryKey::Create(RegistryRoot::CurrentUser, kPath));
  auto key = RegistryKey::Open(RegistryRoot::CurrentUser, kPath);
  ASSERT_TRUE(key);
  auto value = key->Get("InstallId");
  ASSERT_FALSE(value);
  EXPECT_TRUE(value.error().Is(kRegistryNotFound));
  // The other root is a separate store.
  EXPECT_TRUE(RegistryKey::Open(RegistryRoot::LocalMachine, kPath).error().Is(kRegistryNotFound));
}

TEST_F(RegistryStore, ValuesKeepTheirTypesAcrossOpens) {
  {
    // The block drops this handle, so the values below are read through a newly opened one.
    auto key = RegistryKey::Create(RegistryRoot::CurrentUser, kPath).value();
    ASSERT_TRUE(key.SetString("Text", "C:\\Program Files\\<x>&"));
    ASSERT_TRUE(key.SetString("Empty", ""));
    // The largest values of both widths would come back changed if they passed through a signed or
    // narrower type.
    ASSERT_TRUE(key.SetDWord("D", 0xFFFFFFFFu));
    ASSERT_TRUE(key.SetQWord("Q", UINT64_MAX));
  }
  auto key = RegistryKey::Open(RegistryRoot::CurrentUser, kPath).value();
  EXPECT_EQ(key.GetString("Text").value(), "C:\\Program Files\\<x>&");
  EXPECT_EQ(key.GetString("Empty").value(), "");
  EXPECT_EQ(key.Get("D").value().type, RegistryType::DWord);
  EXPECT_EQ(key.GetInteger("D").value(), 0xFFFFFFFFu);
  EXPECT_EQ(key.Get("Q").value().type, RegistryType::QWord);
  EXPECT_EQ(key.GetInteger("Q").value(), UINT64_MAX);
  EXPECT_TRUE(key.GetString("D").error().Is(kRegistryWrongType));
  EXPECT_TRUE(key.GetInteger("Text").error().Is(kRegistryWrongType));
  // Setting again replaces the value, type included.
  ASSERT_TRUE(key.SetString("D", "now text"));
  EXPECT_EQ(key.GetString("D").value(), "now text");
}

TEST_F(RegistryStore, NamesMatchWithoutRegardToCase) {
  auto key = RegistryKey::Create(RegistryRoot::CurrentUser, kPath).value();
  ASSERT_TRUE(key.SetString("InstallId", "a"));
  auto other = RegistryKey::Open(RegistryRoot::CurrentUser, "SOFTWARE\\solvane tech\\SOLVANE DOWNLOADER");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->GetString("installid").value(), "a");
  // A different spelling must replace the value, not add a second one. The handle made earlier
  // then reads the new text too.
  ASSERT_TRUE(other->SetString("INSTALLID", "b"));
  EXPECT_EQ(key.GetString("InstallId").value(), "b");
}

TEST_F(RegistryStore, StringsWithNulAndBadPathsAreRefused) {
  auto key = RegistryKey::Create(RegistryRoot::CurrentUser, kPath).value();
  ASSERT_TRUE(key.SetString("V", "old"));
  // The length 3 lets the NUL reach SetString as part of the text; the refused call must leave the
  // old value in place.
  EXPECT_FALSE(key.SetString("V", std::string("a\0b", 3)));
  EXPECT_EQ(key.GetString("V").value(), "old");
  // An empty path, then an empty part in the middle, at the front and at the end.
  for (const char* bad : {"", "Software\\\\X", "\\Software", "Software\\"}) {
    EXPECT_FALSE(RegistryKey::Create(RegistryRoot::CurrentUser, bad)) << bad;
  }
}

TEST_F(RegistryStore, KeyNamesStayInsideTheirRoot) {
  // These names are accepted, not refused; what matters is the folder they lead to.
  for (const char* path : {"..\\..\\escape", "a/../../escape", ".\\x", "x\\..", "/etc"}) {
    auto key = RegistryKey::Create(RegistryRoot::CurrentUser, path);
    ASSERT_TRUE(key) << path;
    // A relative path that begins with ".." would lie outside the root: from /r/reg, the folder
    // /r/escape is "../escape".
    const auto rel = std::filesystem::relative(key->folder(), sandbox().userRegistry());
    EXPECT_FALSE(rel.empty() || *rel.begin() == "..") << path << " -> " << key->folder();
  }
  EXPECT_FALSE(std::filesystem::exists(sandbox().root() / "escape"));
}

TEST_F(RegistryStore, DamagedValuesReadAsErrors) {
  auto key = RegistryKey::Create(RegistryRoot::CurrentUser, kPath).value();
  Sandbox::WriteFile(key.folder() / "values.json",
                     "{\"A\": {\"type\": \"dword\", \"data\": 99999999999}, \"B\": 1");
  EXPECT_FALSE(key.Get("A"));
  // This text is well-formed, but 4294967296 is one more than the largest dword.
  Sandbox::WriteFile(key.folder() / "values.json", R"({"A": {"type": "dword", "data": 4294967296}})");
  EXPECT_FALSE(key.Get("A"));
  // Damage must not look like a missing value, or a caller could take it for a first run.
  EXPECT_FALSE(key.Get("A").error().Is(kRegistryNotFound));
}

TEST_F(RegistryStore, ConcurrentWritersDoNotLoseValues) {
  constexpr int kThreads = 4;
  constexpr int kEach = 25;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        auto key = RegistryKey::Create(RegistryRoot::CurrentUser, kPath).value();
        for (int i = 0; i < kEach; ++i) {
          // All threads change the same values.json, so a write based on an outdated read would
          // drop another thread's value.
          EXPECT_TRUE(
              key.SetDWord("v" + std::to_string(t) + "_" + std::to_string(i), static_cast<uint32_t>(i)));
        }
      });
    }
  }
  auto key = RegistryKey::Open(RegistryRoot::CurrentUser, kPath).value();
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      // The numbers written run from 0 to 24, so 999 makes a missing value fail the comparison.
      EXPECT_EQ(key.GetInteger("v" + std::to_string(t) + "_" + std::to_string(i)).value_or(999), uint64_t(i));
    }
  }
}

}  // namespace
}  // namespace solvane::platform
