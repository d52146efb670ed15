// The usage events client of the maker's service: a queue of small events
// kept in "events.json" and sent in batches to the ingest endpoint. Also the
// request plumbing every call to the service shares (base URL, key header,
// transport, the "not configured" rule), which the update check uses too.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "cloud/check.h"
#include "cloud/events.h"
#include "cloud/queue_file.h"
#include "cloud/transport.h"
#include "net/client.h"

namespace solvane::cloud {

// Flush and Check of a build without a service address or key. Callers
// recognise it with Is() and don't log it.
inline constexpr ErrorTag kNotConfigured{"cloud service not configured"};

// The service answered 429 or 5xx: the batch stays queued.
struct BusyError : ErrorDetail {
  explicit BusyError(int s) : status(s) {}
  int status;
};
// The service refused a batch (any other status but 200): the batch is dropped.
struct rejectedError : ErrorDetail {
  explicit rejectedError(int s) : status(s) {}
  int status;
};

using IdentityFunc = std::function<Identity()>;

class Client;
// A client whose queue is read from `path` (empty: memory only). A missing or
// damaged file gives an empty queue, without error.
std::unique_ptr<Client> Open(const std::filesystem::path& path, IdentityFunc ident,
                             ServiceConfig config = BuiltInService());

class Client {
 public:
  // Limits of the queue and of one request.
  static constexpr size_t kMaxQueued = 1000;
  static constexpr size_t kBatchSize = 200;
  static constexpr size_t kMaxAnswer = size_t{64} * 1024;
  static constexpr size_t kMaxCheckAnswer = size_t{1024} * 1024;

  Client(std::filesystem::path path, IdentityFunc ident, ServiceConfig config);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Queues one event (props: a JSON object; anything else counts as none).
  // Never fails and never touches the network; rewrites the queue file.
  void Track(std::string_view type, nlohmann::json props = nullptr);
  // Number of queued events.
  size_t Len() const;
  // Sends the whole queue in batches of 200, one flush at a time; ctx bounds
  // the whole flush, the wait for a running one included.
  Status Flush(const Context& ctx);
  // Asks the service for an update offer and announcements.
  Result<CheckResult> Check(const Context& ctx) const;
  // True when the service address and key are both set.
  bool Configured() const;

  // One ingest request with a batch: none, a busy error, a rejectedError or
  // the transport's error.
  Status send(const Context& ctx, const std::vector<Event>& batch) const;
  // One request to the service: base URL without trailing "/" + path, the key
  // header, and "Content-Type: application/json" when there is a body.
  Result<net::Response> doRequest(const Context& ctx, std::string_view method, std::string_view path,
                                  std::optional<std::string> body) const;

 private:
  struct Entry {
    uint64_t seq;
    Event event;
    std::optional<std::string> json;  // the event's text in the file; nullopt if it can't be encoded
  };
  friend std::unique_ptr<Client> Open(const std::filesystem::path&, IdentityFunc, ServiceConfig);
  // Stages the queue file's new contents (mu_ held); true when the caller
  // must write it with file_.Drain() after releasing mu_.
  bool saveLocked();

  QueueFile file_;  // empty path: memory only
  const IdentityFunc ident_;
  const ServiceConfig config_;
  const net::Client http_;

  mutable std::mutex mu_;
  std::deque<Entry> queue_;  // guarded by mu_, oldest first
  uint64_t nextSeq_ = 0;     // guarded by mu_

  // One flush sends at a time; waiting for it honours the caller's context.
  std::mutex sendingMu_;
  std::condition_variable_any sendingCv_;
  bool sending_ = false;  // guarded by sendingMu_
};

}  // namespace solvane::cloud
