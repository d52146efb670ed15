// Streams a large body over loopback HTTPS through net::Client's reader and,
// side by side, through the curl command line, and compares throughput and
// client CPU time. The server runs in a child process so neither side pays
// for it. Usage: http_stream_bench [bytes] [rounds]
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "net/client.h"
#include "support/https_server.h"
#include "support/test_ca.h"

extern char** environ;

namespace {

using solvane::Clock;
using namespace std::chrono_literals;

constexpr const char* kHost = "drive.usercontent.google.com";

struct Sample {
  double seconds = 0;
  double cpu = 0;
  bool ok = false;
};

double Cpu(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs the server in a child process; returns its port, or -1.
int StartServerProcess(pid_t& child, int& stopFd) {
  int portPipe[2];
  int stopPipe[2];
  if (pipe(portPipe) != 0 || pipe(stopPipe) != 0) return -1;
  child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    close(portPipe[0]);
    close(stopPipe[1]);
    solvane::testing::HttpsServer server;
    server.http().Get(R"(/file/(\d+))", [&server](const httplib::Request& req, httplib::Response& res) {
      solvane::testing::StreamSpec spec;
      spec.size = std::stoull(req.matches[1]);
      server.Stream(spec)(req, res);
    });
    server.Start();
    int port = server.port();
    if (write(portPipe[1], &port, sizeof port) != sizeof port) _exit(1);
    char c;
    while (read(stopPipe[0], &c, 1) > 0) {
    }
    server.Stop();
    _exit(0);
  }
  close(portPipe[1]);
  close(stopPipe[0]);
  stopFd = stopPipe[1];
  int port = -1;
  if (read(portPipe[0], &port, sizeof port) != sizeof port) port = -1;
  close(portPipe[0]);
  return port;
}

Sample RunOurs(const solvane::net::Client& client, const std::string& url, uint64_t size) {
  Sample s;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  auto start = Clock::now();
  auto r = client.Get(solvane::Context::Background(), url);
  if (!r) {
    std::fprintf(stderr, "ours: %s\n", r.error().message().c_str());
    return s;
  }
  std::vector<char> buf(256 * 1024);
  uint64_t total = 0;
  while (true) {
    auto n = r->body.Read(buf);
    if (!n) {
      std::fprintf(stderr, "ours: %s\n", n.error().message().c_str());
      return s;
    }
    if (*n == 0) break;
    total += *n;
  }
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_SELF, &after);
  s.cpu = Cpu(after) - Cpu(before);
  s.ok = total == size;
  if (!s.ok) std::fprintf(stderr, "ours: got %llu bytes\n", static_cast<unsigned long long>(total));
  return s;
}

Sample RunCurl(const std::string& url, const std::string& connectTo, const std::string& caFile) {
  Sample s;
  std::vector<std::string> args = {"curl",     "-sS",  "--http1.1",    "-o",      "/dev/null",
                                   "--cacert", caFile, "--connect-to", connectTo, url};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  rusage before{}, after{};
  getrusage(RUSAGE_CHILDREN, &before);
  auto start = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) {
    std::fprintf(stderr, "curl: cannot start\n");
    return s;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  s.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  getrusage(RUSAGE_CHILDREN, &after);
  s.cpu = Cpu(after) - Cpu(before);
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t size = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : (1ull << 30);
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto& ca = solvane::testing::GetTestCa();  // made before the fork, shared by both processes

  pid_t server = 0;
  int stopFd = -1;
  const int port = StartServerProcess(server, stopFd);
  if (port <= 0) {
    std::printf("FAIL could not start the server\n");
    return 0;
  }
  const std::string connectTo = std::string(kHost) + ":443:127.0.0.1:" + std::to_string(port);
  const std::string url = "https://" + std::string(kHost) + "/file/" + std::to_string(size);

  solvane::net::Options o = solvane::net::DriveOptions();
  o.connectTo = {connectTo};
  o.caFile = ca.caFile;
  solvane::net::Client client(o);

  // Best of each side over the rounds, alternating so both see the same load.
  Sample ours{1e300, 1e300, true}, theirs{1e300, 1e300, true};
  for (int i = 0; i < rounds; ++i) {
    Sample a = RunOurs(client, url, size);
    Sample b = RunCurl(url, connectTo, ca.caFile);
    std::printf("round %d: ours %.2f s (%.2f s CPU), curl %.2f s (%.2f s CPU)\n", i + 1, a.seconds, a.cpu,
                b.seconds, b.cpu);
    ours.ok = ours.ok && a.ok;
    theirs.ok = theirs.ok && b.ok;
    ours.seconds = std::min(ours.seconds, a.seconds);
    ours.cpu = std::min(ours.cpu, a.cpu);
    theirs.seconds = std::min(theirs.seconds, b.seconds);
    theirs.cpu = std::min(theirs.cpu, b.cpu);
  }
  close(stopFd);
  waitpid(server, nullptr, 0);

  if (!ours.ok || !theirs.ok) {
    std::printf("FAIL a transfer failed (ours %s, curl %s)\n", ours.ok ? "ok" : "failed",
                theirs.ok ? "ok" : "failed");
    return 0;
  }
  const double mib = static_cast<double>(size) / (1 << 20);
  const double throughput = theirs.seconds / ours.seconds;  // ours/curl in bytes per second
  const double cpu = ours.cpu / theirs.cpu;
  std::printf("ours %.0f MiB/s, curl %.0f MiB/s\n", mib / ours.seconds, mib / theirs.seconds);
  std::printf("%s throughput ratio ours/curl %.3f (target >= 0.9)\n", throughput >= 0.9 ? "PASS" : "FAIL",
              throughput);
  std::printf("%s CPU ratio ours/curl %.3f (target <= 1.1)\n", cpu <= 1.1 ? "PASS" : "FAIL", cpu);
  return 0;
}
