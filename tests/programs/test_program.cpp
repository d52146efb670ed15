// The desktop program as the window tests run it: the same window and App,
// with the service, relay, update key and background-task timing taken from
// a JSON file named by SOLVANE_TEST_CONFIG instead of the build's values, so
// tests reach the fake service. Built for tests only, never installed.
//
//   {"service": {"baseURL": "...", "key": "...", "connectTo": ["h:443:127.0.0.1:p"], "caFile": "..."},
//    "relay": {"url": "...", "token": "...", "connectTo": [...], "caFile": "..."},
//    "updateKey": "...", "firstCheckDelayMs": 100, "checkEveryMs": 3600000,
//    "heartbeatEveryMs": 3600000, "outboxEveryMs": 3600000, "installer": "/path/to/program"}
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "app/app.h"
#include "base/json.h"
#include "shell/window.h"

namespace {

using solvane::Json;

std::vector<std::string> strings(const Json& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& s : v) {
      if (s.is_string()) out.push_back(s.get<std::string>());
    }
  }
  return out;
}

std::string text(const Json& o, const char* key) {
  auto i = o.find(key);
  return i != o.end() && i->is_string() ? i->get<std::string>() : std::string();
}

void millis(const Json& o, const char* key, std::chrono::milliseconds* out) {
  if (auto i = o.find(key); i != o.end() && i->is_number_integer())
    *out = std::chrono::milliseconds(i->get<int64_t>());
}

bool apply(const std::string& path, solvane::app::Config* c) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = solvane::ParseJSON(ss.str());
  if (!parsed || !parsed->is_object()) return false;
  const Json& j = *parsed;
  if (auto s = j.find("service"); s != j.end() && s->is_object()) {
    c->service.baseURL = text(*s, "baseURL");
    c->service.key = text(*s, "key");
    c->service.connectTo = strings(s->value("connectTo", Json::array()));
    c->service.caFile = text(*s, "caFile");
  }
  if (auto r = j.find("relay"); r != j.end() && r->is_object()) {
    c->relay.url = text(*r, "url");
    c->relay.token = text(*r, "token");
    c->relay.connectTo = strings(r->value("connectTo", Json::array()));
    c->relay.caFile = text(*r, "caFile");
  }
  if (j.contains("updateKey")) c->updateKey = text(j, "updateKey");
  millis(j, "firstCheckDelayMs", &c->firstCheckDelay);
  millis(j, "checkEveryMs", &c->checkEvery);
  millis(j, "heartbeatEveryMs", &c->heartbeatEvery);
  millis(j, "outboxEveryMs", &c->outboxEvery);
  if (const std::string exe = text(j, "installer"); !exe.empty()) {
    c->executable = [exe]() -> solvane::Result<std::filesystem::path> { return std::filesystem::path(exe); };
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  auto config = solvane::app::BuiltInConfig();
  if (const char* path = std::getenv("SOLVANE_TEST_CONFIG"); path != nullptr && *path != '\0') {
    if (!apply(path, &config)) {
      std::fprintf(stderr, "test program: can't read %s\n", path);
      return 2;
    }
  }
  if (auto st = solvane::shell::Run(config, argc, argv); !st) {
    std::fprintf(stderr, "test program: %s\n", st.error().message().c_str());
    return 1;
  }
  return 0;
}
