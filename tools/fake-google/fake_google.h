// A fake of Google's Drive API, public Drive and Docs pages, the user-content
// download host and the sign-in host, answering from a Scenario. One server
// answers for every host; requests are told apart by their Host header, so
// clients reach it through the loopback connect-to seam with real host names.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "fake-google/scenario.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace solvane::fakegoogle {

inline constexpr std::string_view kDriveHost = "drive.google.com";
inline constexpr std::string_view kDocsHost = "docs.google.com";
inline constexpr std::string_view kUserContentHost = "drive.usercontent.google.com";
inline constexpr std::string_view kApiHost = "www.googleapis.com";
inline constexpr std::string_view kSignInHost = "accounts.google.com";

// One request as the fake saw it.
struct RequestRecord {
  std::string method;
  std::string host;    // Host header without port
  std::string target;  // path and query as sent
  std::string kind;    // request kind, e.g. "api.list" (see docs/fake-google.md)
  int status = 0;
  // Selected request headers, by lower-case name, when present: range, if-range, cookie,
  // x-goog-drive-resource-keys, accept-encoding, user-agent, accept-language.
  std::map<std::string, std::string> headers;
};

struct Gauge {
  int64_t current = 0;
  int64_t max = 0;
};

class FakeGoogle {
 public:
  explicit FakeGoogle(Scenario scenario);
  ~FakeGoogle();
  FakeGoogle(const FakeGoogle&) = delete;
  FakeGoogle& operator=(const FakeGoogle&) = delete;

  // Registers the handlers on a server owned by the caller (plain or TLS).
  // Call ReleaseStalls() before stopping that server.
  void Register(httplib::Server& server);

  // Starts an HTTPS server on loopback (test CA, certificate for Google's
  // hosts) with these handlers, on `port` (0: any free port).
  Status Start(int port = 0);
  void Stop();
  [[nodiscard]] int Port() const;
  // PEM file of the test CA that signed the server's certificate.
  [[nodiscard]] std::string CaFile() const;
  // "HOST:443:127.0.0.1:PORT" for each Google host, comma-separated: the value
  // of SOLVANE_CONNECT_TO.
  [[nodiscard]] std::string ConnectTo() const;

  // Wakes every stalled body so a server can stop promptly.
  void ReleaseStalls();

  // Changes the scenario while serving (fault counters are kept).
  void Update(const std::function<void(Scenario&)>& change);
  [[nodiscard]] Scenario Snapshot() const;

  // Counters.
  [[nodiscard]] int64_t Requests(std::string_view kind) const;  // a kind or a group
  [[nodiscard]] std::map<std::string, int64_t> RequestCounts() const;
  [[nodiscard]] Gauge ApiListings() const;  // concurrent files.list calls
  [[nodiscard]] Gauge WebListings() const;  // concurrent embedded-view and folder-page fetches
  [[nodiscard]] Gauge Downloads() const;    // concurrent download bodies, all files together
  [[nodiscard]] int64_t Connections() const;
  [[nodiscard]] int64_t BytesServed() const;
  [[nodiscard]] std::vector<RequestRecord> Log() const;
  // Clears counters, the log and the fault counters (first-K and drop/stall counts).
  void Reset();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace solvane::fakegoogle
