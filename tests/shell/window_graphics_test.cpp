// The program turns WebKit's DMA-BUF renderer off for itself and the
// processes WebKit starts, unless the user chose otherwise, and the page
// still comes up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/window/window_fixture.h"

namespace solvane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRendererSwitch = "WEBKIT_DISABLE_DMABUF_RENDERER";

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The environment of the web process the program started, as NAME=VALUE
// entries; empty when there is none.
std::vector<std::string> WebProcessEnvironment(pid_t program) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadAll(e.path() / "stat");
    // "pid (comm) state ppid ...": the parent follows the last ") ".
    const auto close = stat.rfind(") ");
    if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
    if (std::strtol(stat.c_str() + close + 4, nullptr, 10) != program) continue;
    std::vector<std::string> out;
    const std::string raw = ReadAll(e.path() / "environ");
    for (size_t at = 0; at < raw.size();) {
      const size_t end = raw.find('\0', at);
      out.push_back(raw.substr(at, end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    return out;
  }
  return {};
}

class WindowGraphicsTest : public WindowTest {};

TEST_F(WindowGraphicsTest, TheRendererSwitchIsSetUnlessTheUserSetIt) {
  struct Case {
    const char* name;
    std::optional<std::string> given;
    std::string seen;
  };
  const Case cases[] = {
      {"unset", std::nullopt, "1"},
      {"the user's choice", "0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Open({.terms = Terms::kCurrent, .env = {{kRendererSwitch, c.given}}}));
    auto program = window().ProgramPid();
    ASSERT_TRUE(program) << program.error().message();
    const auto env = WebProcessEnvironment(*program);
    ASSERT_FALSE(env.empty()) << "no web process under the program";
    int found = 0;
    for (const auto& e : env) {
      if (e.rfind(std::string(kRendererSwitch) + "=", 0) != 0) continue;
      ++found;
      EXPECT_EQ(e, std::string(kRendererSwitch) + "=" + c.seen);
    }
    EXPECT_EQ(found, 1);
    window().Close();
  }
}

}  // namespace
}  // namespace solvane::testing
