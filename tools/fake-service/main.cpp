// Runs the fake service until interrupted, printing how to reach it.
//   fake-service [--ingest STATUS] [--relay STATUS] [--check FILE] [--delay MS]
//                [--service-key HEX] [--relay-token HEX] [--file NAME PATH]...
//                [--requests FILE]
// STATUS sets the route's default answer (relay: a status other than 200
// answers {"ok":false}); FILE holds the check endpoint's JSON answer.
// --service-key and --relay-token fix those values (for a program built with
// them), --file serves PATH's content at /files/NAME, and --requests writes
// what the service and the relay received, one JSON object a line, when the
// fake is stopped.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "fake-service/fake_service.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: fake-service [--ingest STATUS] [--relay STATUS] [--check FILE] [--delay MS]\n"
               "                    [--service-key HEX] [--relay-token HEX] [--file NAME PATH]...\n"
               "                    [--requests FILE]\n");
  return 2;
}

bool ReadAll(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fake-service: cannot read %s\n", path.c_str());
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  *out = text.str();
  return true;
}

// What the service and the relay received, one JSON object a line.
bool WriteRequests(const solvane::fakes::FakeService& fake, const std::string& path) {
  using solvane::fakes::Route;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::pair<Route, const char*> routes[] = {
      {Route::kIngest, "ingest"}, {Route::kCheck, "check"}, {Route::kRelay, "relay"}, {Route::kFile, "file"}};
  for (const auto& [route, name] : routes) {
    for (const auto& r : fake.Requests(route)) {
      const nlohmann::json body = r.Json();
      out << nlohmann::json{{"route", name}, {"path", r.path}, {"body", body.is_discarded() ? nullptr : body}}
                 .dump()
          << "\n";
    }
  }
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  using solvane::fakes::FakeService;
  using solvane::fakes::Reply;
  using solvane::fakes::Route;
  std::optional<int> ingest, relay;
  std::string checkFile, requestsFile;
  FakeService::Keys keys;
  std::vector<std::pair<std::string, std::string>> files;  // name, path
  int delayMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (arg == "--file") {
      if (i + 1 >= argc) return Usage();
      files.emplace_back(value, argv[++i]);
    } else if (arg == "--service-key") {
      keys.serviceKey = value;
    } else if (arg == "--relay-token") {
      keys.relayToken = value;
    } else if (arg == "--requests") {
      requestsFile = value;
    } else if (arg == "--ingest") {
      ingest = std::atoi(value);
    } else if (arg == "--relay") {
      relay = std::atoi(value);
    } else if (arg == "--check") {
      checkFile = value;
    } else if (arg == "--delay") {
      delayMs = std::atoi(value);
    } else {
      return Usage();
    }
  }

  FakeService fake(keys);
  for (const auto& [name, path] : files) {
    std::string content;
    if (!ReadAll(path, &content)) return 1;
    fake.ServeFile(name, std::move(content));
  }
  const std::chrono::milliseconds delay(delayMs);
  if (ingest) fake.SetDefault(Route::kIngest, Reply{*ingest, "{}", "application/json", delay, {}});
  if (relay) {
    Reply r = *relay == 200 ? FakeService::Json(200, {{"ok", true}})
                            : FakeService::Json(*relay, {{"ok", false}, {"error", "relay unavailable"}});
    r.delay = delay;
    fake.SetDefault(Route::kRelay, r);
  }
  if (!checkFile.empty()) {
    std::string text;
    if (!ReadAll(checkFile, &text)) return 1;
    fake.SetDefault(Route::kCheck, Reply{200, text, "application/json", delay, {}});
  }

  std::printf("port %d\n", fake.port());
  std::printf("ca %s\n", fake.caFile().c_str());
  std::printf("SOLVANE_CONNECT_TO=%s\n", fake.ConnectToList().c_str());
  std::printf("SOLVANE_CA_FILE=%s\n", fake.caFile().c_str());
  std::printf("service https://%s (test key %s)\n", FakeService::kServiceHost, fake.key().c_str());
  std::printf("relay https://%s/relay (test token %s)\n", FakeService::kRelayHost, fake.relayToken().c_str());
  std::printf("update key %s\n", fake.publicKey().c_str());
  std::fflush(stdout);

  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (gStop == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  fake.Stop();
  if (!requestsFile.empty() && !WriteRequests(fake, requestsFile)) {
    std::fprintf(stderr, "fake-service: cannot write %s\n", requestsFile.c_str());
    return 1;
  }
  return 0;
}
