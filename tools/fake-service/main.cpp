// Runs the fake service until interrupted, printing how to reach it.
//   fake-service [--ingest STATUS] [--relay STATUS] [--check FILE] [--delay MS]
// STATUS sets the route's default answer (relay: a status other than 200
// answers {"ok":false}); FILE holds the check endpoint's JSON answer.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "fake-service/fake_service.h"

namespace {

volatile std::sig_atomic_t gStop = 0;
void OnSignal(int) { gStop = 1; }

int Usage() {
  std::fprintf(stderr,
               "usage: fake-service [--ingest STATUS] [--relay STATUS] [--check FILE] [--delay MS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using solvane::fakes::FakeService;
  using solvane::fakes::Reply;
  using solvane::fakes::Route;
  std::optional<int> ingest, relay;
  std::string checkFile;
  int delayMs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return Usage();
    const char* value = argv[++i];
    if (arg == "--ingest") {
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

  FakeService fake;
  const std::chrono::milliseconds delay(delayMs);
  if (ingest) fake.SetDefault(Route::kIngest, Reply{*ingest, "{}", "application/json", delay, {}});
  if (relay) {
    Reply r = *relay == 200 ? FakeService::Json(200, {{"ok", true}})
                            : FakeService::Json(*relay, {{"ok", false}, {"error", "relay unavailable"}});
    r.delay = delay;
    fake.SetDefault(Route::kRelay, r);
  }
  if (!checkFile.empty()) {
    std::ifstream in(checkFile);
    if (!in) {
      std::fprintf(stderr, "fake-service: cannot read %s\n", checkFile.c_str());
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    fake.SetDefault(Route::kCheck, Reply{200, text.str(), "application/json", delay, {}});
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
  return 0;
}
