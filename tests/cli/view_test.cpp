// The JSON lines of a download: scripts read them, so the text written
// without a tree must stay the tree's text.
#include <gtest/gtest.h>

#include <limits>

#include "base/json.h"
#include "cli/view.h"

namespace solvane::cli {
namespace {

std::string treeLine(const engine::Tick& t) {
  Json j = Json::object();
  j["event"] = "tick";
  const Json tick = t;
  for (const auto& [k, v] : tick.items()) j[k] = v;
  return WriteJSON(j) + "\n";
}

TEST(JsonViewTest, TickLinesAreTheTreesText) {
  engine::Tick empty;
  engine::Tick busy;
  busy.St = engine::State::Running;
  busy.Speed = 1.0 / 3;
  busy.ETA = std::numeric_limits<double>::quiet_NaN();
  busy.Percent = 12.5;
  busy.Dir = "/tmp/d\xFF<l> & \xE2\x80\xA8";
  busy.Files.Total = 3;
  for (int i = 0; i < 3; ++i) {
    engine::FileUpdate u;
    u.I = i;
    u.St = i == 0 ? engine::Status::Failed : engine::Status::Active;
    u.Done = int64_t{1} << (40 + i);
    u.Size = -1;
    u.Speed = 1e-7 * i;
    if (i == 0) u.Err = "The \"server\" said <no> \x01 & \xC3\x28";
    if (i == 2) {
      u.Name = "n\xE2\x80\xA9.bin";
      u.Path = "a/n\xE2\x80\xA9.bin";
    }
    busy.Updates.push_back(u);
  }
  auto view = NewJsonView();
  for (const auto* t : {&empty, &busy}) {
    EXPECT_EQ(view->Progress(*t, Clock::now()), treeLine(*t));
  }
}

}  // namespace
}  // namespace solvane::cli
