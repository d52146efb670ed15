// The program turns WebKit's DMA-BUF renderer, GTK's GL and WebKit's render
// node off for itself and the processes WebKit starts, unless the user chose
// otherwise; no GL driver is loaded into the program, and the page still
// comes up.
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
constexpr const char* kGtkGL = "GDK_GL";
constexpr const char* kRenderDevice = "WEBKIT_WEB_RENDER_DEVICE_FILE";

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

// Whether the process has a GL driver loaded (Mesa's are dri/*_dri.so, with
// LLVM for the software ones).
bool MapsGLDriver(pid_t pid) {
  const std::string maps = ReadAll(fs::path("/proc") / std::to_string(pid) / "maps");
  return maps.find("_dri.so") != std::string::npos || maps.find("libLLVM") != std::string::npos;
}

TEST_F(WindowGraphicsTest, GraphicsSwitchesAreSetUnlessTheUserSetThem) {
  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;
  struct Case {
    const char* name;
    Env given;
    Env seen;  // in the web process; nullopt: not there
    bool programWithoutDriver;
  };
  const Case cases[] = {
      {"unset",
       {{kRendererSwitch, std::nullopt}, {kGtkGL, std::nullopt}, {kRenderDevice, std::nullopt}},
       {{kRendererSwitch, "1"}, {kGtkGL, "disable"}, {kRenderDevice, "/dev/dri/none"}},
       true},
      // The renderer asked for keeps GL for its probe.
      {"the renderer asked for",
       {{kRendererSwitch, "0"}, {kGtkGL, std::nullopt}, {kRenderDevice, std::nullopt}},
       {{kRendererSwitch, "0"}, {kGtkGL, std::nullopt}, {kRenderDevice, std::nullopt}},
       false},
      {"the user's device",
       {{kRendererSwitch, std::nullopt}, {kGtkGL, std::nullopt}, {kRenderDevice, "/dev/dri/renderD129"}},
       {{kRendererSwitch, "1"}, {kGtkGL, "disable"}, {kRenderDevice, "/dev/dri/renderD129"}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Open({.terms = Terms::kCurrent, .env = c.given}));
    auto program = window().ProgramPid();
    ASSERT_TRUE(program) << program.error().message();
    const auto env = WebProcessEnvironment(*program);
    ASSERT_FALSE(env.empty()) << "no web process under the program";
    for (const auto& [name, value] : c.seen) {
      std::vector<std::string> found;
      for (const auto& e : env) {
        if (e.rfind(name + "=", 0) == 0) found.push_back(e.substr(name.size() + 1));
      }
      if (value) {
        EXPECT_EQ(found, std::vector<std::string>{*value}) << name;
      } else {
        EXPECT_TRUE(found.empty()) << name;
      }
    }
    if (c.programWithoutDriver) {
      EXPECT_FALSE(MapsGLDriver(*program));
    }
    window().Close();
  }
}

}  // namespace
}  // namespace solvane::testing
