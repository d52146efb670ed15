// A private set of user folders for one test: a fresh temporary folder with
// home, configuration, cache, data and registry folders, pointed to by the
// environment for the life of the object and removed afterwards.
//
//   TEST_F(SandboxTest, ...) { ... sandbox().config() ... }
// or hold a Sandbox member/local directly. Create it before starting threads
// that read the environment; the old values come back when it is destroyed.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace solvane::testing {

class Sandbox {
 public:
  Sandbox();
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::filesystem::path home() const { return root_ / "home"; }      // HOME
  [[nodiscard]] std::filesystem::path config() const { return root_ / "config"; }  // XDG_CONFIG_HOME
  [[nodiscard]] std::filesystem::path cache() const { return root_ / "cache"; }    // XDG_CACHE_HOME
  [[nodiscard]] std::filesystem::path data() const { return root_ / "data"; }      // XDG_DATA_HOME
  [[nodiscard]] std::filesystem::path userRegistry() const { return root_ / "registry-user"; }
  [[nodiscard]] std::filesystem::path machineRegistry() const { return root_ / "registry-machine"; }

  // Sets or removes an environment variable until the sandbox ends.
  void SetEnv(const std::string& name, const std::string& value);
  void UnsetEnv(const std::string& name);

  // Whole-file helpers for tests.
  static std::string ReadFile(const std::filesystem::path& file);
  static void WriteFile(const std::filesystem::path& file, const std::string& content);

 private:
  void remember(const std::string& name);
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;  // original values
};

// A test fixture with a fresh sandbox per test.
class SandboxTest : public ::testing::Test {
 protected:
  Sandbox& sandbox() { return sandbox_; }

 private:
  Sandbox sandbox_;
};

}  // namespace solvane::testing
