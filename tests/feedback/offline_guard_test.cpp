// Tests talk to fakes only, each with a configuration of its own. As a net
// under that rule: should a test of this binary ever use the relay or the
// service built into the program (a build configured with the real
// addresses), its connections go to a closed port on this machine instead of
// reaching the real service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "base/url.h"
#include "cloud/build_config.h"

namespace solvane::feedback {
namespace {

class StayOnThisMachine : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string list;
    for (std::string_view url : {cloud::build::kRelayURL, cloud::build::kServiceURL}) {
      auto u = ParseURL(url);
      if (!u || u->host.empty()) continue;
      const std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
      // Port 1 on loopback: nobody listens there.
      list += (list.empty() ? "" : ",") + host + ":" + (u->port.empty() ? "443" : u->port) + ":127.0.0.1:1";
    }
    // Read once, when the first client is made: before any test runs.
    if (!list.empty()) ::setenv("SOLVANE_CONNECT_TO", list.c_str(), 1);
  }
};

[[maybe_unused]] ::testing::Environment* const kStayOnThisMachine =
    ::testing::AddGlobalTestEnvironment(new StayOnThisMachine);

}  // namespace
}  // namespace solvane::feedback
