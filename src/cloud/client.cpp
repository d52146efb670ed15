/*
 * Queues events in memory, mirrors the queue to a file and sends it in batches over HTTP. Open
 * loads the file, Track appends and trims, and Flush sends from the front and drops what was
 * accepted or refused. Two locks split the work: mu_ guards the queue and is released before
 * network and file writes, while sendingMu_ guards the flag that lets one Flush run at a time.
 * Each change to the queue is staged under mu_ and written by Drain after the unlock. send and
 * Check both go through doRequest.
 */
#include "cloud/client.h"

#include <chrono>

#include <fmt/format.h>

#include "base/files.h"

#include "cloud/build_config.h"

namespace solvane::cloud {
namespace {

// A queue file this large is not ours: it is treated as damaged.
constexpr int64_t kMaxQueueFile = int64_t{64} * 1024 * 1024;

// The cast is explicit because the tick length of system_clock is up to the standard library.
codec::SysTime Now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// Gives a quoted and escaped JSON string, which send can paste into its body as it is.
Result<std::string> JSONText(const std::string& s) { return codec::WriteJSON(codec::Json(s)); }

}  // namespace

ServiceConfig BuiltInService() {
  return ServiceConfig{std::string(build::kServiceURL), std::string(build::kServiceKey), {}, {}};
}

net::Client newHTTPClient(const ServiceConfig& config, std::optional<std::chrono::milliseconds> timeout) {
  net::Options o = net::ServiceOptions(timeout);
  o.connectTo = config.connectTo;
  o.caFile = config.caFile;
  return net::Client(std::move(o));
}

// Members are initialised in the order of their declaration, so config_ must stay declared before
// http_: the parameter has been moved from by then.
Client::Client(std::filesystem::path path, IdentityFunc ident, ServiceConfig config)
    : file_(std::move(path)),
      ident_(std::move(ident)),
      config_(std::move(config)),
      http_(newHTTPClient(config_, std::chrono::seconds(30))) {}

std::unique_ptr<Client> Open(const std::filesystem::path& path, IdentityFunc ident, ServiceConfig config) {
  auto c = std::make_unique<Client>(path, std::move(ident), std::move(config));
  if (!path.empty()) {
    if (auto text = ReadFile(path, kMaxQueueFile)) {
      // If decoding fails the queue stays empty and the file is left as it is until the next save.
      if (auto events = DecodeEvents(*text)) {
        std::lock_guard lock(c->mu_);
        for (auto& e : *events) {
          // Encoded before the event is moved into the entry. Sequence numbers aren't taken from
          // the file; they start at 0 in each client.
          auto json = EncodeEvent(e);
          c->queue_.push_back(
              Client::Entry{c->nextSeq_++, std::move(e), json ? std::optional(*json) : std::nullopt});
        }
      }
    }
  }
  return c;
}

bool Client::Configured() const { return !config_.baseURL.empty() && !config_.key.empty(); }

size_t Client::Len() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Client::Track(std::string_view type, nlohmann::json props) {
  // Essential events are queued even when the user's Stats setting is off; others are dropped
  // here.
  if (!Essential(type) && !ident_().Stats) return;
  if (!props.is_object() || props.empty()) props = nullptr;
  Event event{std::string(type), Now(), std::move(props)};
  // Encoded once here, so rewriting the file joins texts instead of encoding the whole queue again.
  auto json = EncodeEvent(event);
  bool write = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(
        Entry{nextSeq_++, std::move(event), json ? std::optional(std::move(*json)) : std::nullopt});
    // Drops the oldest events that aren't essential: with 1001 queued, n is 1 and the first such
    // event goes. Essential ones are passed over, so a queue full of them may stay above
    // kMaxQueued.
    if (queue_.size() > kMaxQueued) {
      size_t n = queue_.size() - kMaxQueued;
      for (auto it = queue_.begin(); it != queue_.end() && n > 0;) {
        if (Essential(it->event.Type)) {
          ++it;
        } else {
          it = queue_.erase(it);
          --n;
        }
      }
    }
    // Staged while mu_ is held, so the staged text matches the queue as this call left it.
    write = saveLocked();
  }
  if (write) file_.Drain();
}

bool Client::saveLocked() {
  if (file_.path().empty()) return false;
  if (queue_.empty()) return file_.Stage(std::nullopt);
  // Two bytes for the brackets, then one per event for a comma: events of 10 and 20 bytes reserve
  // 34, and the text takes 33.
  size_t bytes = 2;
  for (const auto& entry : queue_) {
    // A single event without text stops saving until it has left the queue.
    if (!entry.json) return false;  // keep the old file
    bytes += entry.json->size() + 1;
  }
  std::string text;
  text.reserve(bytes);
  text += '[';
  for (const auto& entry : queue_) {
    if (text.size() > 1) text += ',';
    text += *entry.json;
  }
  text += ']';
  return file_.Stage(std::move(text));
}

// On a transport or busy error the batch stays queued for a later Flush. After a refusal the batch
// is dropped and the flush ends with that error, leaving later batches queued.
Status Client::Flush(const Context& ctx) {
  if (!Configured()) return Fail(kNotConfigured);
  {
    std::unique_lock lock(sendingMu_);
    SOLVANE_TRY(ctx.Wait(lock, sendingCv_, [&] { return !sending_; }));
    sending_ = true;
  }
  // Clears sending_ on each way out of the loop below; without it a failed flush would block the
  // following ones.
  struct Release {
    Client* c;
    ~Release() {
      {
        std::lock_guard lock(c->sendingMu_);
        c->sending_ = false;
      }
      c->sendingCv_.notify_one();
    }
  } release{this};

  // Runs until the queue is empty, so events tracked meanwhile go out too: 450 events take batches
  // of 200, 200 and 50.
  for (;;) {
    std::vector<Event> batch;
    uint64_t lastSeq = 0;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return Ok();
      const size_t n = std::min(queue_.size(), kBatchSize);
      batch.reserve(n);
      for (size_t i = 0; i < n; ++i) batch.push_back(queue_[i].event);
      lastSeq = queue_[n - 1].seq;
    }
    // Sent from copies without mu_, so Track and Len don't wait for the network.
    Status sent = send(ctx, batch);
    const bool rejected = !sent && sent.error().As<rejectedError>() != nullptr;
    if (!sent && !rejected) return sent;
    bool write = false;
    {
      // Events trimmed while the batch was out are already gone: drop by
      // sequence number, never by count, so no unsent event is lost.
      std::lock_guard lock(mu_);
      while (!queue_.empty() && queue_.front().seq <= lastSeq) queue_.pop_front();
      write = saveLocked();
    }
    if (write) file_.Drain();
    if (rejected) return sent;
  }
}

Status Client::send(const Context& ctx, const std::vector<Event>& batch) const {
  const Identity id = ident_();
  auto events = EncodeEvents(batch);
  if (!events) return Fail(events.error());
  auto appVersion = JSONText(id.Version);
  auto installId = JSONText(id.InstallID);
  auto os = JSONText(id.OS);
  auto source = JSONText(id.Source);
  for (const auto* part : {&appVersion, &installId, &os, &source}) {
    if (!*part) return Fail(part->error());
  }
  // The parts are already JSON, so they go in unquoted; doubled braces are fmt's way to write a
  // single one.
  std::string body =
      fmt::format(R"({{"appVersion":{},"events":{},"installId":{},"os":{},"source":{},"stats":{}}})",
                  *appVersion, *events, *installId, *os, *source, id.Stats ? "true" : "false");

  auto resp = doRequest(ctx, "POST", "/api/v1/ingest", std::move(body));
  if (!resp) return Fail(resp.error());
  (void)resp->body.ReadAll(kMaxAnswer);  // the answer isn't interpreted
  resp->body.Close();
  const int status = resp->status;
  if (status == 200) return Ok();
  // Decides whether Flush keeps the batch: 429 and 503 keep it, while 400 and even 204 count as
  // refused.
  if (status == 429 || status >= 500) {
    return Fail(Error::WithDetail(std::make_shared<BusyError>(status),
                                  fmt::format("service busy (HTTP {})", status)));
  }
  return Fail(Error::WithDetail(std::make_shared<rejectedError>(status),
                                fmt::format("service refused the events (HTTP {})", status)));
}

Result<net::Response> Client::doRequest(const Context& ctx, std::string_view method, std::string_view path,
                                        std::optional<std::string> body) const {
  // Only the view is shortened, so config_ stays unchanged; the paths passed in bring their own
  // leading "/".
  std::string_view base = config_.baseURL;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  net::Request req;
  req.method = std::string(method);
  req.url = std::string(base) + std::string(path);
  req.headers.Set("X-App-Key", config_.key);
  if (body) {
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
  }
  // The HTTP status isn't judged here; Check and send each do that.
  return http_.Do(ctx, req);
}

}  // namespace solvane::cloud
