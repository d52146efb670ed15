// An HTTPS server on loopback for tests: cpp-httplib's SSLServer with the test
// CA's certificate, on a free port and its own thread. Callers register their
// handlers on http() before Start(). It counts accepted TLS connections and
// offers building blocks for faults (stalls, streamed bodies, dropped
// connections).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace solvane::testing {

// The deterministic content of streamed bodies: byte i is PatternByte(i).
char PatternByte(uint64_t offset);
void FillPattern(uint64_t offset, std::span<char> out);

// A body produced on the fly, never held in memory.
struct StreamSpec {
  uint64_t size = 0;                // announced in Content-Length
  std::optional<uint64_t> stallAt;  // stop sending after this many bytes until the server stops
  std::optional<uint64_t> dropAt;   // close the connection after this many bytes
  std::string contentType = "application/octet-stream";
};

class HttpsServer {
 public:
  // Binds 127.0.0.1 on a free port; Start() begins serving.
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Register handlers here before Start().
  httplib::Server& http() { return server_; }

  // Serves on a thread of its own; returns once connections are accepted.
  void Start();
  // Wakes stalled handlers, stops serving and joins the thread. Idempotent.
  void Stop();

  [[nodiscard]] int port() const { return port_; }
  // TLS connections accepted so far.
  [[nodiscard]] int Connections() const { return connections_.load(); }

  // "HOST:443:127.0.0.1:PORT" for each host (curl's connect-to form), and
  // the same joined with commas (SOLVANE_CONNECT_TO's form).
  [[nodiscard]] std::vector<std::string> ConnectTo(const std::vector<std::string>& hosts) const;
  [[nodiscard]] std::string ConnectToList(const std::vector<std::string>& hosts) const;

  // For handlers: waits up to d; false when the server began stopping first.
  bool SleepUnlessStopping(std::chrono::milliseconds d);
  [[nodiscard]] bool Stopping() const { return stopping_.load(); }

  // A handler that reads the request and never answers (until Stop).
  httplib::Server::Handler Stall();
  // A handler that streams spec.size pattern bytes through a content provider.
  httplib::Server::Handler Stream(StreamSpec spec);

  // Counts a TLS handshake start (called from OpenSSL's info callback).
  void CountConnection() { connections_.fetch_add(1); }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::atomic<int> connections_{0};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::thread thread_;
};

}  // namespace solvane::testing
