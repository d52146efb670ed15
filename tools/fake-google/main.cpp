// fake-google [--scenario FILE|NAME] [--port N]
// Serves a scenario over loopback HTTPS until SIGINT or SIGTERM and prints
// what a client needs to reach it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pthread.h>

#include "fake-google/fake_google.h"

namespace {

// Gives back 2 so that argument errors can be reported and returned in one statement. With a null
// reason only the help text is printed, and the --help branch then drops the 2 and exits with 0.
int Usage(const char* why) {
  if (why != nullptr) std::fprintf(stderr, "fake-google: %s\n", why);
  std::fprintf(stderr,
               "usage: fake-google [--scenario FILE|NAME] [--port N]\n"
               "  --scenario  a scenario file, or the name of a shipped one (default: basic)\n"
               "  --port      loopback port to listen on (default: any free port)\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using solvane::fakegoogle::FakeGoogle;
  using solvane::fakegoogle::KeyState;
  using solvane::fakegoogle::Scenario;

  std::string scenarioArg = "basic";
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Tested before either option reads argv[++i], so that read stays below argc when the option
    // comes last.
    if ((a == "--scenario" || a == "--port") && i + 1 >= argc) return Usage("missing value");
    if (a == "--scenario") {
      scenarioArg = argv[++i];
    } else if (a == "--port") {
      char* end = nullptr;
      long v = std::strtol(argv[++i], &end, 10);
      // Trailing text such as "80x" leaves end short of the terminator. An empty value parses as 0
      // and fails the range test, so "any free port" is chosen by leaving --port out.
      if (end == nullptr || *end != '\0' || v < 1 || v > 65535) return Usage("bad port");
      port = static_cast<int>(v);
    } else if (a == "-h" || a == "--help") {
      Usage(nullptr);
      return 0;
    } else {
      return Usage(("unknown argument " + a).c_str());
    }
  }

  // "basic" is looked up as a shipped scenario, while "./basic" and "basic.json" are loaded as
  // files.
  bool isPath = scenarioArg.find('/') != std::string::npos || scenarioArg.find(".json") != std::string::npos;
  auto scenario = isPath ? Scenario::Load(scenarioArg) : Scenario::Builtin(scenarioArg);
  if (!scenario) {
    std::fprintf(stderr, "fake-google: %s\n", scenario.error().message().c_str());
    return 1;
  }
  // The name, item count and keys are copied now because the scenario is moved into the fake
  // below.
  std::string name = scenario->name.empty() ? scenarioArg : scenario->name;
  size_t items = scenario->items.size();
  std::string keys;
  for (const auto& [key, state] : scenario->apiKeys) {
    if (state == KeyState::kValid) keys += (keys.empty() ? "" : " ") + key;
  }

  // Signals are taken by sigwait below; block them before any thread starts.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // New threads inherit this mask. Without it a signal could end the process by its default
  // action, before Stop() runs.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  FakeGoogle fake(std::move(*scenario));
  if (auto st = fake.Start(port); !st) {
    std::fprintf(stderr, "fake-google: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("scenario: %s (%zu items)\n", name.c_str(), items);
  // Asked of the fake, since port is still 0 when none was given.
  std::printf("port: %d\n", fake.Port());
  std::printf("ca file: %s\n", fake.CaFile().c_str());
  std::printf("api keys: %s\n", keys.c_str());
  std::printf("SOLVANE_CONNECT_TO=%s\n", fake.ConnectTo().c_str());
  std::printf("SOLVANE_CA_FILE=%s\n", fake.CaFile().c_str());
  // Stdout to a pipe is fully buffered, so a script waiting for these lines would see nothing
  // while main sits in sigwait.
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  std::fprintf(stderr, "fake-google: stopping\n");
  fake.Stop();
  return 0;
}
