/*
 * Runs an HTTPS server on loopback that answers as several Google hosts, with faults set by a
 * scenario. The server's worker threads bring GET requests to Impl::Handle, which classifies them
 * by host, records and counts them, applies latency and failures, then passes the rest to the API
 * or web handler. Handlers share one Impl: mu guards the scenario pointer, counts, log and
 * per-item state, while stallMu guards the flag that wakes sleeping requests. A scenario is
 * replaced whole, so a request keeps the one it started with. Start must succeed before the port
 * and CA file mean anything, and Stop wakes sleepers before it joins threads.
 */
#include "fake-google/fake_google.h"

#include <algorithm>

#include "fake-google/internal.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace solvane::fakegoogle {

namespace {

constexpr std::array<std::string_view, 5> kHosts{kDriveHost, kDocsHost, kUserContentHost, kApiHost,
                                                 kSignInHost};

// httplib runs one task per accepted connection, so counting tasks counts
// connections. A roomy pool keeps idle keep-alive connections from starving
// new ones (clients pool up to 16 per host).
class CountingQueue : public httplib::TaskQueue {
 public:
  // The counter is only referenced, so its owner has to outlive the queue.
  CountingQueue(std::atomic<int64_t>& counter, size_t threads) : counter_(counter), pool_(threads) {}
  void enqueue(std::function<void()> fn) override {
    counter_.fetch_add(1);
    pool_.enqueue(std::move(fn));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  std::atomic<int64_t>& counter_;
  httplib::ThreadPool pool_;
};

// A worker is held as long as its connection lasts, stalled bodies included, so this also bounds
// the connections served at once; further ones wait in the pool.
constexpr size_t kServerThreads = 64;

const std::vector<std::string>& HostList() {
  static const std::vector<std::string> hosts(kHosts.begin(), kHosts.end());
  return hosts;
}

// Drops the port and lowercases, so "Example.COM:443" becomes "example.com" and compares equal to
// the host constants. A bracketed IPv6 address keeps its brackets, since its own colons would
// otherwise be taken for the port separator.
std::string HostOf(const httplib::Request& req) {
  std::string h = req.get_header_value("Host");
  if (!h.empty() && h.front() == '[') {
    auto close = h.find(']');
    return close == std::string::npos ? h : h.substr(0, close + 1);
  }
  auto colon = h.find(':');
  if (colon != std::string::npos) h.resize(colon);
  std::transform(h.begin(), h.end(), h.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return h;
}

bool IsListing(std::string_view kind) {
  return kind == "api.list" || kind == "web.embedded" || kind == "web.folder";
}

// Keeps a gauge of requests in progress.
class GaugeGuard {
 public:
  // The mutex is held only while the numbers change, not for the guard's lifetime, because the
  // code run under the guard locks the same non-recursive mutex. A null gauge makes the guard do
  // nothing.
  GaugeGuard(std::mutex& mu, Gauge* g) : mu_(mu), g_(g) {
    if (g_ == nullptr) return;
    std::lock_guard lock(mu_);
    g_->current++;
    g_->max = std::max(g_->max, g_->current);
  }
  ~GaugeGuard() {
    if (g_ == nullptr) return;
    std::lock_guard lock(mu_);
    g_->current--;
  }
  GaugeGuard(const GaugeGuard&) = delete;
  GaugeGuard& operator=(const GaugeGuard&) = delete;

 private:
  std::mutex& mu_;
  Gauge* g_;
};

// An empty failOn falls back to the caller's group: Handle passes "all" for the server's faults
// and "download" for an item's.
bool FaultApplies(const Faults& f, std::string_view kind, std::string_view defaultGroup) {
  if (f.failCount <= 0) return false;
  if (f.failOn.empty()) return KindInGroup(kind, defaultGroup);
  return std::any_of(f.failOn.begin(), f.failOn.end(),
                     [&](const std::string& g) { return KindInGroup(kind, g); });
}

}  // namespace

// The item's own setting wins and the server's fills the gaps. Positions use a negative value for
// unset, as 0 is a valid offset, and their limits are copied along so that they never pair with
// the other level's position. Latency and failCount aren't merged, because Handle applies both
// levels itself.
Faults EffectiveFaults(const Scenario& sc, const Item& item) {
  Faults f = item.faults;
  const Faults& s = sc.server;
  if (f.stallAt < 0 && s.stallAt >= 0) {
    f.stallAt = s.stallAt;
    f.stallTimes = s.stallTimes;
    f.stallMs = s.stallMs;
  }
  if (f.dropAt < 0 && s.dropAt >= 0) {
    f.dropAt = s.dropAt;
    f.dropTimes = s.dropTimes;
  }
  if (f.dropRangedAfter < 0 && s.dropRangedAfter >= 0) {
    f.dropRangedAfter = s.dropRangedAfter;
    f.dropRangedTimes = s.dropRangedTimes;
  }
  if (!f.ignoreRange && s.ignoreRange) {
    f.ignoreRange = true;
    f.ignoreRangeTimes = s.ignoreRangeTimes;
  }
  if (f.rateLimit <= 0) f.rateLimit = s.rateLimit;
  if (f.maxConnections <= 0) {
    f.maxConnections = s.maxConnections;
    f.maxConnectionsStatus = s.maxConnectionsStatus;
  }
  // Flags are combined with OR, so an item can't switch off a fault that the server has on.
  f.wrongContentRange |= s.wrongContentRange;
  f.gzip |= s.gzip;
  f.quota |= s.quota;
  f.quotaOnRange |= s.quotaOnRange;
  f.signIn |= s.signIn;
  f.abusive |= s.abusive;
  f.notDownloadable |= s.notDownloadable;
  f.exportTooLarge |= s.exportTooLarge;
  f.cookie |= s.cookie;
  f.embeddedNoTitle |= s.embeddedNoTitle;
  f.embeddedSplit |= s.embeddedSplit;
  f.embeddedInterstitial |= s.embeddedInterstitial;
  f.repeatPageToken |= s.repeatPageToken;
  f.viewNoTitle |= s.viewNoTitle;
  f.noValidators |= s.noValidators;
  return f;
}

// Serves both fault matching and the request counters. A group may also be one exact kind, "web"
// takes in "docs." kinds too, and an unknown group matches nothing.
bool KindInGroup(std::string_view kind, std::string_view group) {
  if (group == "all" || group == kind) return true;
  auto starts = [&](std::string_view p) { return kind.substr(0, p.size()) == p; };
  if (group == "api") return starts("api.");
  if (group == "web") return starts("web.") || starts("docs.");
  if (group == "usercontent") return starts("uc.");
  if (group == "docs") return starts("docs.");
  if (group == "download") {
    return kind == "api.media" || kind == "api.export" || kind == "uc.download" || kind == "uc.uc" ||
           kind == "web.uc" || kind == "docs.export";
  }
  if (group == "listing") return IsListing(kind);
  if (group == "page") return kind == "web.view" || kind == "web.open" || kind == "docs.edit";
  return false;
}

struct FakeGoogle::Impl::Running {
  // Start fills just one of the two servers; the thread runs only for the second, hence the
  // joinable check in Stop.
  std::unique_ptr<testing::HttpsServer> shared;  // the test support server (any port)
  std::unique_ptr<httplib::SSLServer> own;       // a server on a chosen port
  std::thread thread;
  int port = 0;
  std::string caFile;
};

// Returns true only when the full time has passed. A negative time waits for the release and so
// ends in false; once releasing is set, either form returns false at once.
bool FakeGoogle::Impl::Pause(int ms) {
  std::unique_lock lock(stallMu);
  if (ms < 0) {
    stallCv.wait(lock, [&] { return releasing; });
    return false;
  }
  return !stallCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return releasing; });
}

bool FakeGoogle::Impl::Stopping() {
  std::lock_guard lock(stallMu);
  return releasing;
}

// Checks and counts under one lock, so parallel requests can't exceed the limit. With limit 2 the
// first two calls get true and the third false; a negative limit never runs out, and 0 never
// grants a use.
bool FakeGoogle::Impl::TakeUse(const std::string& id, int FaultState::*field, int limit) {
  std::lock_guard lock(mu);
  FaultState& st = StateLocked(id);
  if (limit >= 0 && st.*field >= limit) return false;
  ++(st.*field);
  return true;
}

std::string FakeGoogle::Impl::IssueToken(const std::string& id, bool shortCode) {
  uint64_t n = tokenCounter.fetch_add(1) + 1;
  // Multiplying by an odd constant and XORing are both reversible in 64 bits, so different counter
  // values give different x. The sequence is repeatable, not random.
  uint64_t x = n * 0x9E3779B97F4A7C15ULL ^ 0xC2B2AE3D27D4EB4FULL;
  std::string token;
  if (shortCode) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-";
    // Takes the low 24 bits of x, six per character, lowest first; a group of 27 gives "b". Short
    // codes can therefore repeat, unlike x itself.
    for (int i = 0; i < 4; ++i) token += kAlphabet[(x >> (6 * i)) & 63];
  } else {
    char buf[40];
    uint64_t y = x * 0xBF58476D1CE4E5B9ULL;
    // Shaped like a version 4 UUID: 36 characters and the terminator, which fits the buffer.
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-a%03x-%012llx", static_cast<unsigned>(x >> 32),
                  static_cast<unsigned>(x >> 16) & 0xFFFFu, static_cast<unsigned>(x) & 0xFFFu,
                  static_cast<unsigned>(y >> 52) & 0xFFFu,
                  static_cast<unsigned long long>(y & 0xFFFFFFFFFFFFULL));
    token = buf;
  }
  std::lock_guard lock(mu);
  auto& tokens = StateLocked(id).tokens;
  tokens.push_back(token);
  // Only the latest 1000 tokens of an ID stay valid; older ones are then refused by TokenValid.
  if (tokens.size() > 1000) tokens.pop_front();
  return token;
}

bool FakeGoogle::Impl::TokenValid(const std::string& id, const std::string& token) {
  if (token.empty()) return false;
  std::lock_guard lock(mu);
  auto it = itemState.find(id);
  if (it == itemState.end()) return false;
  return std::find(it->second.tokens.begin(), it->second.tokens.end(), token) != it->second.tokens.end();
}

std::string FakeGoogle::Impl::Md5Of(const Item& item) {
  // By version: a changed file has other bytes under the same ID.
  const std::string key =
      item.id + "#" + std::to_string(item.EffectiveSeed()) + "#" + std::to_string(ContentSize(item));
  {
    // The lock is dropped between lookup and store, so two threads may compute the same digest;
    // both store the same value under that key.
    std::lock_guard lock(mu);
    auto it = md5Cache.find(key);
    if (it != md5Cache.end()) return it->second;
  }
  std::string md5 = ContentMd5(item);  // outside the lock: may read a large file's worth
  std::lock_guard lock(mu);
  md5Cache[key] = md5;
  return md5;
}

// Gives the changed version a request should see, or nullopt for the item as it stands. Only
// downloads advance the counter; other requests just read it.
std::optional<Item> FakeGoogle::Impl::Changed(const Item& item, bool download) {
  const int after = item.faults.changeAfter;
  if (after < 0) return std::nullopt;
  int seen = 0;
  {
    std::lock_guard lock(mu);
    int& n = StateLocked(item.id).downloads;
    seen = n;
    if (download) ++n;
  }
  // Uses the count before this request: with after = 2, downloads one and two get version 0, three
  // and four version 1. Zero means changed from the start.
  int version = after > 0 ? seen / after : 1;
  // Caps the number of changes; a changeTimes of 1 stays at version 1 for good, and 0 means no
  // change at all.
  if (item.faults.changeTimes >= 0) version = std::min(version, item.faults.changeTimes);
  if (version == 0) return std::nullopt;
  return VersionOf(item, version);
}

void FakeGoogle::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  std::shared_ptr<const Scenario> sc;
  {
    std::lock_guard lock(mu);
    // Holding the pointer keeps this scenario, and the item found in it below, alive even if
    // Update swaps in another meanwhile.
    sc = scenario;
  }
  // Ranges are the fake's business (see ServeBody): httplib would otherwise
  // cut error pages to the asked range too, or answer them with 416.
  const_cast<httplib::Request&>(req).ranges.clear();
  Call c{req, res, sc, HostOf(req), "", ""};
  if (c.host == kApiHost) {
    ClassifyApi(c);
  } else {
    ClassifyWeb(c);
  }

  // The headers are copied now because Accept-Encoding is erased from the request below and the
  // log should still show it.
  RequestRecord rec;
  rec.method = req.method;
  rec.host = c.host;
  rec.target = req.target;
  rec.kind = c.kind;
  for (const char* h : {"Range", "If-Range", "Cookie", "X-Goog-Drive-Resource-Keys", "Accept-Encoding",
                        "User-Agent", "Accept-Language"}) {
    if (req.has_header(h)) {
      std::string name(h);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      rec.headers[name] = req.get_header_value(h);
    }
  }
  // The fake compresses only when a fault asks; httplib must not do it on its own.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");

  Gauge* gauge = nullptr;
  if (c.kind == "api.list") gauge = &api;
  if (c.kind == "web.embedded" || c.kind == "web.folder") gauge = &web;
  {
    // The scope must close before mu is locked for the log, since the guard's destructor takes mu
    // as well.
    GaugeGuard guard(mu, gauge);
    {
      std::lock_guard lock(mu);
      // Counted before any delay, so Requests already includes a request that is still waiting,
      // while Log gets it only after handling.
      counts[c.kind]++;
    }

    const Item* item = c.itemId.empty() ? nullptr : sc->Find(c.itemId);
    // Both delays add up: 100 ms for the server and 50 ms for the item give 150 ms. A release cuts
    // the wait short and the request carries on.
    int latency = sc->server.latencyMs + (item != nullptr ? item->faults.latencyMs : 0);
    if (latency > 0) Pause(latency);

    bool isApi = c.host == kApiHost;
    int failStatus = 0;
    // TakeUse comes last in each condition, so only matching requests use up a failure. The
    // server's failures go first and leave the item's count untouched.
    if (FaultApplies(sc->server, c.kind, "all") && TakeUse("", &FaultState::failUsed, sc->server.failCount)) {
      failStatus = sc->server.failStatus;
    } else if (item != nullptr && FaultApplies(item->faults, c.kind, "download") &&
               TakeUse(item->id, &FaultState::failUsed, item->faults.failCount)) {
      failStatus = item->faults.failStatus;
    }
    if (failStatus != 0) {
      if (isApi) {
        ApiFailure(c, failStatus);
      } else {
        WebFailure(c, failStatus);
      }
    } else if (isApi) {
      HandleApi(*this, c);
    } else {
      HandleWeb(*this, c);
    }
  }
  rec.status = res.status;
  // Covers bodies held in memory. Streamed ones are still empty here and add their bytes in
  // ServeBody's providers as they are sent.
  if (!res.body.empty()) bytes += static_cast<int64_t>(res.body.size());
  std::lock_guard lock(mu);
  log.push_back(std::move(rec));
  if (log.size() > logLimit) log.pop_front();
}

FakeGoogle::FakeGoogle(Scenario scenario) : impl_(std::make_shared<Impl>()) {
  impl_->scenario = std::make_shared<const Scenario>(std::move(scenario));
}

FakeGoogle::~FakeGoogle() { Stop(); }

void FakeGoogle::Register(httplib::Server& server) {
  // The handler holds no ownership, so requests arriving after Impl is gone do nothing. The
  // queue's counter is a plain pointer, though, and needs Impl alive while connections come in.
  std::weak_ptr<Impl> weak = impl_;
  auto* counter = &impl_->connections;
  server.new_task_queue = [counter] { return new CountingQueue(*counter, kServerThreads); };
  server.set_tcp_nodelay(true);  // counts only for a server not yet bound
  auto handler = [weak](const httplib::Request& req, httplib::Response& res) {
    if (auto impl = weak.lock()) impl->Handle(req, res);
  };
  // httplib sends HEAD requests to Get handlers too, so they are counted and logged alike.
  server.Get(R"(.*)", handler);
  // These methods never reach Handle, so they appear in neither the counts nor the log.
  auto refuse = [](const httplib::Request&, httplib::Response& res) {
    res.status = 405;
    res.set_content("", "text/plain");
  };
  server.Post(R"(.*)", refuse);
  server.Put(R"(.*)", refuse);
  server.Delete(R"(.*)", refuse);
  server.Patch(R"(.*)", refuse);
}

Status FakeGoogle::Start(int port) {
  if (impl_->running) return Fail("the fake Google server is running already");
  {
    std::lock_guard lock(impl_->stallMu);
    // An earlier Stop leaves the flag set, which would make each Pause return at once and turn
    // stalls into drops.
    impl_->releasing = false;
  }
  auto run = std::make_unique<Impl::Running>();
  const testing::TestCa& ca = testing::GetTestCa();
  run->caFile = ca.caFile;
  if (port == 0) {
    run->shared = std::make_unique<testing::HttpsServer>();
    Register(run->shared->http());
    run->shared->Start();
    run->port = run->shared->port();
    if (run->port <= 0) return Fail("can't bind a loopback port");
  } else {
    run->own = std::make_unique<httplib::SSLServer>(ca.certFile.c_str(), ca.keyFile.c_str());
    if (!run->own->is_valid()) return Fail("can't load the test certificate");
    Register(*run->own);
    run->own->set_keep_alive_max_count(1000);
    // Before binding: accepted sockets inherit it from the listening one
    // (without it each answer on a reused connection waits ~40 ms).
    run->own->set_tcp_nodelay(true);
    // Binding on the calling thread lets a port in use be reported as a failure before the accept
    // thread exists.
    if (!run->own->bind_to_port("127.0.0.1", port)) {
      return Fail("can't listen on 127.0.0.1:" + std::to_string(port));
    }
    run->port = port;
    httplib::SSLServer* srv = run->own.get();
    // The thread borrows the server from run, so Stop has to join it before run is destroyed. The
    // wait below makes Start return only once the server is running.
    run->thread = std::thread([srv] { srv->listen_after_bind(); });
    while (!srv->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->running = std::move(run);
  return Ok();
}

void FakeGoogle::Stop() {
  // Comes first because workers asleep in Pause would otherwise keep the server from finishing its
  // shutdown.
  ReleaseStalls();
  // Moving the pointer out leaves running empty, so a second Stop, such as the destructor's,
  // returns early.
  auto run = std::move(impl_->running);
  if (!run) return;
  if (run->shared) run->shared->Stop();
  if (run->own) {
    run->own->stop();
    if (run->thread.joinable()) run->thread.join();
  }
}

int FakeGoogle::Port() const { return impl_->running ? impl_->running->port : 0; }

std::string FakeGoogle::CaFile() const { return impl_->running ? impl_->running->caFile : ""; }

// Builds comma-separated entries in curl's connect-to form, sending port 443 of each host to the
// local port. Call it after Start, as Port() is 0 until then.
std::string FakeGoogle::ConnectTo() const {
  std::string out;
  for (const auto& h : HostList()) {
    if (!out.empty()) out += ",";
    out += h + ":443:127.0.0.1:" + std::to_string(Port());
  }
  return out;
}

void FakeGoogle::ReleaseStalls() {
  {
    // Setting the flag under the lock keeps a sleeper from missing the wakeup between its check
    // and its wait. It stays set until the next Start.
    std::lock_guard lock(impl_->stallMu);
    impl_->releasing = true;
  }
  impl_->stallCv.notify_all();
}

// Edits a copy and swaps it in, so running requests keep their old scenario. The callback runs
// with mu held and must not call methods that lock it, such as Snapshot or Requests. Fault use
// counts carry over.
void FakeGoogle::Update(const std::function<void(Scenario&)>& change) {
  std::lock_guard lock(impl_->mu);
  auto copy = std::make_shared<Scenario>(*impl_->scenario);
  change(*copy);
  impl_->scenario = std::move(copy);
  impl_->md5Cache.clear();
}

Scenario FakeGoogle::Snapshot() const {
  std::lock_guard lock(impl_->mu);
  return *impl_->scenario;
}

int64_t FakeGoogle::Requests(std::string_view kind) const {
  std::lock_guard lock(impl_->mu);
  int64_t n = 0;
  for (const auto& [k, v] : impl_->counts) {
    if (KindInGroup(k, kind)) n += v;
  }
  return n;
}

std::map<std::string, int64_t> FakeGoogle::RequestCounts() const {
  std::lock_guard lock(impl_->mu);
  return impl_->counts;
}

Gauge FakeGoogle::ApiListings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->api;
}

// Counts bodies from StartServing until httplib releases the response, so it outlasts the handler
// call, unlike the listing gauges.
Gauge FakeGoogle::Downloads() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bodies;
}

Gauge FakeGoogle::WebListings() const {
  std::lock_guard lock(impl_->mu);
  return impl_->web;
}

int64_t FakeGoogle::Connections() const { return impl_->connections.load(); }

int64_t FakeGoogle::BytesServed() const { return impl_->bytes.load(); }

std::vector<RequestRecord> FakeGoogle::Log() const {
  std::lock_guard lock(impl_->mu);
  return {impl_->log.begin(), impl_->log.end()};
}

void FakeGoogle::Reset() {
  std::lock_guard lock(impl_->mu);
  impl_->counts.clear();
  impl_->log.clear();
  // Also forgets issued tokens, used-up faults and download counts, so old tokens stop working and
  // changed files start again from their first version.
  impl_->itemState.clear();
  impl_->serverState = FaultState{};
  // Current values stay, because requests in progress will still decrement them. With 3 running
  // and a peak of 7, the peak restarts at 3.
  impl_->api.max = impl_->api.current;
  impl_->web.max = impl_->web.current;
  impl_->bodies.max = impl_->bodies.current;
  impl_->connections = 0;
  impl_->bytes = 0;
}

}  // namespace solvane::fakegoogle
