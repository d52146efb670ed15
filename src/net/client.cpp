#include "net/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>

namespace solvane::net {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

long Seconds(Millis d) { return std::max<long>(1, static_cast<long>((d.count() + 999) / 1000)); }

constexpr int kRedirectStatuses[] = {301, 302, 303, 307, 308};
// A redirect's own body is read and dropped so that its connection serves the
// next hop; beyond this much the connection is closed instead.
constexpr size_t kMaxRedirectBody = size_t{64} * 1024;

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string GetPart(CURLU* h, CURLUPart p, unsigned flags) {
  char* v = nullptr;
  if (curl_url_get(h, p, &v, flags) != CURLUE_OK || v == nullptr) return {};
  std::string s(v);
  curl_free(v);
  return s;
}

// A URL split into what the pool, the seam and error messages need. The
// redacted form drops the query, fragment and user info: queries may carry
// API keys.
struct UrlParts {
  std::string url;       // as curl writes it
  std::string host;      // IPv6 in brackets
  std::string port;      // the scheme's default when the URL names none
  std::string origin;    // scheme://host:port
  std::string redacted;  // scheme://host[:port]/path
};

Result<UrlParts> PartsOf(CURLU* h) {
  std::string scheme = GetPart(h, CURLUPART_SCHEME, 0);
  if (scheme != "http" && scheme != "https") return Fail("invalid URL: scheme must be http or https");
  UrlParts out;
  out.url = GetPart(h, CURLUPART_URL, 0);
  out.host = GetPart(h, CURLUPART_HOST, 0);
  out.port = GetPart(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  out.origin = scheme + "://" + out.host + ":" + out.port;
  for (CURLUPart p :
       {CURLUPART_QUERY, CURLUPART_FRAGMENT, CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS}) {
    curl_url_set(h, p, nullptr, 0);
  }
  out.redacted = GetPart(h, CURLUPART_URL, 0);
  return out;
}

Result<UrlParts> ParseUrl(const std::string& url) {
  UrlHandle h(curl_url(), curl_url_cleanup);
  if (!h) return Fail("out of memory");
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return Fail(std::string("invalid URL: ") + curl_url_strerror(rc));
  }
  return PartsOf(h.get());
}

// Where a redirect answer sends the request: its Location resolved against
// the URL that was asked for, as curl itself resolves it.
Result<UrlParts> ResolveLocation(const std::string& base, const std::string& location) {
  UrlHandle h(curl_url(), curl_url_cleanup);
  if (!h) return Fail("out of memory");
  if (curl_url_set(h.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return Fail("invalid URL");
  if (CURLUcode rc =
          curl_url_set(h.get(), CURLUPART_URL, location.c_str(), CURLU_URLENCODE | CURLU_ALLOW_SPACE);
      rc != CURLUE_OK) {
    return Fail(std::string("invalid redirect: ") + curl_url_strerror(rc));
  }
  return PartsOf(h.get());
}

bool IsRedirect(int status) {
  return std::find(std::begin(kRedirectStatuses), std::end(kRedirectStatuses), status) !=
         std::end(kRedirectStatuses);
}

// Headers that carry credentials: never sent to a host other than the one
// the caller addressed.
bool IsCredential(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization") ||
         EqualFold(name, "Cookie");
}

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

bool IsFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool Append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// One mutex per kind of shared data, as curl's share interface asks.
struct ShareLocks {
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mu;
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* p) {
  static_cast<ShareLocks*>(p)->mu[static_cast<size_t>(data)].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* p) {
  static_cast<ShareLocks*>(p)->mu[static_cast<size_t>(data)].unlock();
}

}  // namespace

Options DriveOptions() {
  Options o;
  o.cookies = true;
  return o;
}

Options ServiceOptions(std::optional<Millis> timeout) {
  Options o;
  o.idleConnTimeout = Millis(60'000);
  o.responseHeaderTimeout = Millis(0);
  o.timeout = timeout;
  return o;
}

Options RelayOptions() {
  Options o;
  o.connectTimeout = Millis(30'000);
  o.responseHeaderTimeout = Millis(0);
  o.maxIdleConns = 100;
  o.maxIdleConnsPerHost = 2;
  o.timeout = Millis(25'000);
  return o;
}

// Connections are pooled by keeping idle multi handles, each with the
// connections it last used: curl's shared connection cache is not safe across
// threads, while a multi handle used by one thread at a time is.
struct Client::Impl {
  struct Idle {
    CURLM* multi;
    std::vector<std::string> origins;  // the last one is the final host of its last request
    Clock::time_point since;
  };

  Options options;
  Seam seam;
  std::optional<Error> setupError;
  ShareLocks locks;
  CURLSH* share = nullptr;
  Slist connectTo;

  mutable std::mutex poolMu;
  std::deque<Idle> idle;  // guarded by poolMu; oldest first

  explicit Impl(Options o) : options(std::move(o)) {
    GlobalInit();
    if (!options.connectTo.empty()) {
      for (const auto& entry : options.connectTo) {
        if (auto st = CheckConnectToEntry(entry); !st) {
          setupError = st.error().Wrap("HTTP client: connect-to override rejected");
          break;
        }
      }
      if (!setupError) {
        seam.connectTo = options.connectTo;
        seam.caFile = options.caFile.empty() ? EnvironmentSeam().caFile : options.caFile;
      }
    } else {
      seam = EnvironmentSeam();
      if (!seam.connectTo.empty() && !options.caFile.empty()) seam.caFile = options.caFile;
    }
    for (const auto& entry : seam.connectTo) {
      if (!Append(connectTo, entry)) setupError = Error("HTTP client: out of memory");
    }

    share = curl_share_init();
    if (share == nullptr) {
      setupError = Error("HTTP client: cannot create curl share handle");
      return;
    }
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, LockShare);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
    curl_share_setopt(share, CURLSHOPT_USERDATA, &locks);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (options.cookies) curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
  }

  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Whether the seam sends connections for this URL's host to loopback:
  // only those trust the seam's CA.
  [[nodiscard]] bool Redirected(const UrlParts& url) const {
    return Redirects(seam.connectTo, url.host, url.port);
  }

  ~Impl() {
    for (auto& e : idle) curl_multi_cleanup(e.multi);
    if (share != nullptr) curl_share_cleanup(share);
  }

  // An idle multi handle that last talked to `origin`, or a new one.
  CURLM* Checkout(const std::string& origin) {
    std::vector<CURLM*> expired;
    CURLM* found = nullptr;
    {
      std::lock_guard lock(poolMu);
      auto now = Clock::now();
      while (!idle.empty() && now - idle.front().since >= options.idleConnTimeout) {
        expired.push_back(idle.front().multi);
        idle.pop_front();
      }
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (std::find(it->origins.begin(), it->origins.end(), origin) != it->origins.end()) {
          found = it->multi;
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    for (CURLM* m : expired) curl_multi_cleanup(m);
    if (found != nullptr) return found;
    found = curl_multi_init();
    if (found != nullptr) curl_multi_setopt(found, CURLMOPT_MAXCONNECTS, 4L);
    return found;
  }

  void Return(CURLM* multi, std::vector<std::string> origins) {
    std::vector<CURLM*> victims;
    {
      std::lock_guard lock(poolMu);
      const std::string host = origins.empty() ? std::string() : origins.back();
      idle.push_back(Idle{multi, std::move(origins), Clock::now()});
      int sameHost = 0;
      for (auto it = idle.rbegin(); it != idle.rend();) {
        if (!it->origins.empty() && it->origins.back() == host && ++sameHost > options.maxIdleConnsPerHost) {
          victims.push_back(it->multi);
          it = std::make_reverse_iterator(idle.erase(std::next(it).base()));
        } else {
          ++it;
        }
      }
      while (!idle.empty() && idle.size() > static_cast<size_t>(std::max(0, options.maxIdleConns))) {
        victims.push_back(idle.front().multi);
        idle.pop_front();
      }
    }
    for (CURLM* m : victims) curl_multi_cleanup(m);
  }
};

// One request (one hop of it) in flight: its easy handle runs on a multi
// handle driven by whoever calls into it (Do, then the body's Read), one
// thread at a time. The hops of one request share the multi handle, and so
// its connections.
// A multi handle taken from the pool for a request, with the origins its
// connections talked to; handed from one hop of the request to the next.
struct Pooled {
  CURLM* multi = nullptr;
  std::vector<std::string> origins;
};

class Transfer {
 public:
  Transfer(std::shared_ptr<Client::Impl> impl, Context ctx, std::string label, Pooled pooled)
      : impl_(std::move(impl)),
        ctx_(std::move(ctx)),
        label_(std::move(label)),
        origins_(std::move(pooled.origins)),
        multi_(pooled.multi) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { Release(); }

  // deadline: the end of the client's overall time limit, if any.
  // ownCredentials: whether credential headers may go to this URL's host.
  Status Start(const Request& req, const UrlParts& url, std::optional<Clock::time_point> deadline,
               bool ownCredentials);
  Status AwaitHeaders(Response& out);
  Result<size_t> Read(std::span<char> buf);
  // Drops the rest of a (redirect's) body and hands over the multi handle
  // with its connections for the next hop.
  Pooled Handoff();
  void Release();

 private:
  Result<size_t> ReadSome(std::span<char> buf);
  void DropEasy();

  static size_t OnWrite(char* p, size_t size, size_t n, void* self);
  static size_t OnHeader(char* p, size_t size, size_t n, void* self);

  template <class Pred>
  Status Pump(Pred ready, bool headerPhase);
  void CollectDone();
  Status Abort(Error e);
  Error ContextError() const;
  Error TransportFailure() const;
  bool FinalBlock() const;

  std::shared_ptr<Client::Impl> impl_;
  Context ctx_;
  std::string label_;
  std::vector<std::string> origins_;
  CURLM* multi_;
  CURL* easy_ = nullptr;
  Slist headerList_;
  std::string body_;
  std::array<char, CURL_ERROR_SIZE> errbuf_{};
  Context::Registration wake_;

  // Header parsing: the block being read and whether it is the final one.
  int blockStatus_ = 0;
  std::vector<Headers::Field> blockFields_;
  bool headersDone_ = false;
  bool headersTaken_ = false;
  std::optional<Clock::time_point> headerClock_;

  // Body delivery: straight into the reader's buffer; a chunk that does not
  // fit waits in pending_, and curl is paused while nobody reads.
  char* target_ = nullptr;
  size_t room_ = 0;
  size_t got_ = 0;
  std::vector<char> pending_;
  size_t pendingPos_ = 0;
  bool paused_ = false;

  bool decodes_ = false;  // curl decodes content codings of the answer
  bool added_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  std::optional<Error> error_;
};

Status Transfer::Start(const Request& req, const UrlParts& url, std::optional<Clock::time_point> deadline,
                       bool ownCredentials) {
  const Options& o = impl_->options;
  origins_.push_back(url.origin);
  easy_ = curl_easy_init();
  if (multi_ == nullptr) multi_ = impl_->Checkout(url.origin);
  if (easy_ == nullptr || multi_ == nullptr) return Fail(label_ + ": cannot create a curl handle");

  CURL* e = easy_;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_.data());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connectTimeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, Seconds(o.keepAlive));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, Seconds(o.keepAlive));
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(o.expectContinueTimeout.count()));
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, Seconds(o.idleConnTimeout));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 100L * 1024);  // as the curl tool: fewer, larger callbacks
  if (deadline) {
    // What is left of the overall limit for this hop; curl reports a limit
    // already used up as its own time-out.
    const auto left = std::chrono::ceil<Millis>(*deadline - Clock::now());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left.count())));
  }
  // Redirects are followed by Client::Do, hop by hop, so that each hop is
  // set up for its own host.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  if (o.cookies) curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");  // in-memory jar, never a file
  if (!impl_->seam.connectTo.empty()) {
    curl_easy_setopt(e, CURLOPT_CONNECT_TO, impl_->connectTo.get());
    // The seam's CA vouches for the loopback servers standing in for
    // redirected hosts, and for nothing else: every other host is checked
    // against the system's store.
    if (!impl_->seam.caFile.empty() && impl_->Redirected(url)) {
      curl_easy_setopt(e, CURLOPT_CAINFO, impl_->seam.caFile.c_str());
      curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
    }
  }

  // Method and body.
  if (req.method == "GET" && !req.body) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD" && !req.body) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else {
    if (req.method == "POST" || req.body) {
      body_ = req.body.value_or(std::string());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body_.data());
    }
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Headers: the request's own, then the client's defaults it does not override.
  Headers all = req.headers;
  for (const auto& f : o.defaultHeaders.fields()) {
    if (!req.headers.Has(f.name)) all.Add(f.name, f.value);
  }
  // Content codings are curl's business: it sends the list it is given and
  // decodes whatever the server applies, so callers always read the plain
  // body. A raw header would make curl hand over the encoded bytes.
  std::string acceptEncoding;
  for (const auto& v : all.Values("Accept-Encoding")) {
    const std::string_view t = TrimSpace(v);
    if (t.empty()) continue;
    if (!acceptEncoding.empty()) acceptEncoding += ", ";
    acceptEncoding += t;
  }
  const bool ownEncoding = !acceptEncoding.empty();
  for (const auto& f : all.fields()) {
    if (!IsToken(f.name) || !IsFieldValue(f.value)) {
      return Fail(label_ + ": invalid header \"" + f.name + "\"");
    }
    if (ownEncoding && EqualFold(f.name, "Accept-Encoding")) continue;
    if (!ownCredentials && IsCredential(f.name)) continue;
    std::string line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
    if (!Append(headerList_, line)) return Fail(label_ + ": out of memory");
  }
  // curl would add a form content type of its own to bodies.
  if (req.body && !all.Has("Content-Type") && !Append(headerList_, "Content-Type:")) {
    return Fail(label_ + ": out of memory");
  }
  if (headerList_) curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList_.get());
  if (ownEncoding) {
    decodes_ = true;
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, acceptEncoding.c_str());  // curl copies it
  } else if (o.decompress && !all.Has("Accept-Encoding") && !all.Has("Range")) {
    decodes_ = true;
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // every coding curl can decode
  }

  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);

  if (CURLMcode mc = curl_multi_add_handle(multi_, easy_); mc != CURLM_OK) {
    return Fail(label_ + ": " + curl_multi_strerror(mc));
  }
  added_ = true;
  CURLM* m = multi_;
  wake_ = ctx_.OnDone([m] { curl_multi_wakeup(m); });
  return Ok();
}

// Informational (1xx) blocks come before the answer of a hop.
bool Transfer::FinalBlock() const { return blockStatus_ >= 200; }

size_t Transfer::OnHeader(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  if (t->headersTaken_) return len;  // trailers
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    t->blockFields_.clear();
    t->blockStatus_ = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos && line.size() >= sp + 4) {
      int code = 0;
      for (char c : line.substr(sp + 1, 3)) code = (c >= '0' && c <= '9') ? code * 10 + (c - '0') : -1000;
      t->blockStatus_ = std::max(code, 0);
    }
  } else if (line.empty()) {
    if (t->FinalBlock()) {
      t->headersDone_ = true;
    } else {
      t->headerClock_ = Clock::now();  // the next hop's wait starts now
    }
  } else if (line.front() == ' ' || line.front() == '\t') {
    if (!t->blockFields_.empty()) {
      auto& v = t->blockFields_.back().value;
      v += ' ';
      v += TrimSpace(line);
    }
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    t->blockFields_.push_back(Headers::Field{std::string(TrimSpace(line.substr(0, colon))),
                                             std::string(TrimSpace(line.substr(colon + 1)))});
  }
  return len;
}

size_t Transfer::OnWrite(char* p, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  const size_t len = size * n;
  t->headersDone_ = true;  // curl hands over bodies of final answers only
  if (t->room_ == 0 || t->pendingPos_ < t->pending_.size()) {
    t->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const size_t k = std::min(len, t->room_);
  std::memcpy(t->target_, p, k);
  t->target_ += k;
  t->room_ -= k;
  t->got_ += k;
  if (k < len) {
    t->pending_.assign(p + k, p + len);
    t->pendingPos_ = 0;
  }
  return len;
}

void Transfer::CollectDone() {
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy_) {
      done_ = true;
      result_ = msg->data.result;
    }
  }
}

Error Transfer::ContextError() const { return ctx_.Err().value_or(Error(kCanceled)).Wrap(label_); }

Error Transfer::TransportFailure() const {
  std::string text = errbuf_[0] != '\0' ? std::string(errbuf_.data()) : curl_easy_strerror(result_);
  auto detail = std::make_shared<TransportError>(static_cast<int>(result_));
  std::string msg = label_ + ": " + text;
  if (result_ == CURLE_OPERATION_TIMEDOUT) return Error(kTimeout).WrapAs(std::move(msg)).Attach(detail);
  return Error::WithDetail(detail, std::move(msg));
}

Status Transfer::Abort(Error e) {
  if (added_) {
    curl_multi_remove_handle(multi_, easy_);
    added_ = false;
  }
  done_ = true;
  error_ = e;
  return Fail(std::move(e));
}

template <class Pred>
Status Transfer::Pump(Pred ready, bool headerPhase) {
  const Millis headerTimeout = impl_->options.responseHeaderTimeout;
  while (true) {
    if (ctx_.Done()) return Abort(ContextError());
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi_, &running); mc != CURLM_OK) {
      return Abort(Error(label_ + ": " + curl_multi_strerror(mc)));
    }
    CollectDone();
    if (ready() || done_) return Ok();

    int waitMs = 1000;
    if (headerPhase && headerTimeout.count() > 0) {
      if (!headerClock_) {
        long sent = 0;
        curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &sent);
        if (sent > 0) headerClock_ = Clock::now();
      }
      if (headerClock_) {
        auto left = std::chrono::ceil<Millis>(*headerClock_ + headerTimeout - Clock::now());
        if (left.count() <= 0) {
          return Abort(Error(kTimeout).WrapAs(label_ + ": no response headers within " +
                                              std::to_string(headerTimeout.count()) + " ms"));
        }
        waitMs = static_cast<int>(std::min<int64_t>(waitMs, left.count()));
      }
    }
    if (CURLMcode mc = curl_multi_poll(multi_, nullptr, 0, waitMs, nullptr); mc != CURLM_OK) {
      return Abort(Error(label_ + ": " + curl_multi_strerror(mc)));
    }
  }
}

Status Transfer::AwaitHeaders(Response& out) {
  SOLVANE_TRY(Pump([this] { return headersDone_; }, true));
  if (!headersDone_) {
    if (result_ != CURLE_OK) return Abort(TransportFailure());
    if (blockStatus_ == 0) return Abort(Error(label_ + ": no response"));
  }
  headersTaken_ = true;
  out.status = blockStatus_;
  for (auto& f : blockFields_) out.headers.Add(std::move(f.name), std::move(f.value));
  blockFields_.clear();

  char* effective = nullptr;
  if (curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
    out.url = effective;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // A decoded body is longer than the Content-Length, which counts the bytes
  // on the wire.
  auto encoding = out.headers.Get("Content-Encoding");
  const bool decoded = decodes_ && encoding && !EqualFold(TrimSpace(*encoding), "identity");
  if (length >= 0 && !decoded) out.contentLength = static_cast<int64_t>(length);
  return Ok();
}

Result<size_t> Transfer::Read(std::span<char> buf) {
  auto n = ReadSome(buf);
  // At the end the connection goes back to the pool.
  if (n && *n == 0 && !buf.empty() && pendingPos_ == pending_.size()) Release();
  return n;
}

Result<size_t> Transfer::ReadSome(std::span<char> buf) {
  if (error_) return Fail(*error_);
  if (buf.empty()) return size_t{0};
  if (pendingPos_ < pending_.size()) {
    const size_t k = std::min(buf.size(), pending_.size() - pendingPos_);
    std::memcpy(buf.data(), pending_.data() + pendingPos_, k);
    pendingPos_ += k;
    if (pendingPos_ == pending_.size()) {
      pending_.clear();
      pendingPos_ = 0;
    }
    return k;
  }
  if (multi_ == nullptr) return size_t{0};  // finished and released
  if (!done_) {
    target_ = buf.data();
    room_ = buf.size();
    got_ = 0;
    Status st = Ok();
    if (paused_) {
      paused_ = false;
      if (CURLcode rc = curl_easy_pause(easy_, CURLPAUSE_CONT); rc != CURLE_OK) {
        st = Abort(Error(label_ + ": " + curl_easy_strerror(rc)));
      }
    }
    if (st && got_ == 0) st = Pump([this] { return got_ > 0; }, false);
    const size_t n = got_;
    target_ = nullptr;
    room_ = 0;
    got_ = 0;
    if (!st) return Fail(st.error());
    if (n > 0) return n;
  }
  if (result_ != CURLE_OK) {
    error_ = TransportFailure();
    return Fail(*error_);
  }
  return size_t{0};
}

Pooled Transfer::Handoff() {
  std::array<char, size_t{16} * 1024> sink{};
  size_t dropped = 0;
  while (dropped <= kMaxRedirectBody) {
    auto n = ReadSome(sink);
    if (!n || *n == 0) break;
    dropped += *n;
  }
  // Removing an unfinished transfer closes its connection; a finished one's
  // stays with the multi handle.
  DropEasy();
  done_ = true;
  Pooled out{multi_, std::move(origins_)};
  multi_ = nullptr;
  origins_.clear();
  return out;
}

void Transfer::DropEasy() {
  wake_.reset();
  if (added_) {
    curl_multi_remove_handle(multi_, easy_);
    added_ = false;
  }
  if (easy_ != nullptr) {
    curl_easy_cleanup(easy_);
    easy_ = nullptr;
  }
}

void Transfer::Release() {
  DropEasy();
  if (multi_ != nullptr) {
    impl_->Return(multi_, std::move(origins_));
    multi_ = nullptr;
  }
  done_ = true;
}

Body::Body() = default;
Body::Body(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Body::Body(Body&&) noexcept = default;
Body& Body::operator=(Body&&) noexcept = default;
Body::~Body() = default;

Result<size_t> Body::Read(std::span<char> buf) {
  if (!t_) return size_t{0};
  return t_->Read(buf);
}

Result<std::string> Body::ReadAll(size_t limit) {
  std::string out;
  while (out.size() < limit) {
    const size_t chunk = std::min<size_t>(limit - out.size(), size_t{64} * 1024);
    const size_t old = out.size();
    out.resize(old + chunk);
    auto n = Read(std::span<char>(out.data() + old, chunk));
    if (!n) return Fail(n.error());
    out.resize(old + *n);
    if (*n == 0) break;
  }
  return out;
}

void Body::Close() { t_.reset(); }

Client::Client(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

const Options& Client::options() const { return impl_->options; }
const Seam& Client::seam() const { return impl_->seam; }

size_t Client::IdleCount() const {
  std::lock_guard lock(impl_->poolMu);
  return impl_->idle.size();
}

Result<Response> Client::Do(const Context& ctx, const Request& request) const {
  if (!IsToken(request.method)) return Fail("HTTP request: invalid method \"" + request.method + "\"");
  auto url = ParseUrl(request.url);
  if (!url) return Fail(url.error().Wrap(request.method + " request"));
  const std::string label = request.method + " " + url->redacted;
  if (impl_->setupError) return Fail(impl_->setupError->Wrap(label));
  if (ctx.Done()) return Fail(ctx.Err().value_or(Error(kCanceled)).Wrap(label));

  const Options& o = impl_->options;
  std::optional<Clock::time_point> deadline;
  if (o.timeout) deadline = Clock::now() + *o.timeout;
  const std::string firstOrigin = url->origin;
  Request hop = request;
  UrlParts at = std::move(*url);
  Pooled pooled;
  for (int redirects = 0;; ++redirects) {
    auto t = std::make_unique<Transfer>(impl_, ctx, label, std::move(pooled));
    SOLVANE_TRY(t->Start(hop, at, deadline, at.origin == firstOrigin));
    Response r;
    SOLVANE_TRY(t->AwaitHeaders(r));
    const auto location = r.headers.Get("Location");
    if (o.maxRedirects <= 0 || !IsRedirect(r.status) || !location || location->empty()) {
      r.body = Body(std::move(t));
      return r;
    }
    if (redirects >= o.maxRedirects) {
      return Fail(Error::WithDetail(std::make_shared<TransportError>(CURLE_TOO_MANY_REDIRECTS),
                                    label + ": more than " + std::to_string(o.maxRedirects) + " redirects"));
    }
    auto next = ResolveLocation(hop.url, *location);
    if (!next) return Fail(next.error().Wrap(label));
    // As browsers do: 303 asks for a GET, and so do 301 and 302 after a POST;
    // 307 and 308 repeat the request as it was.
    if ((r.status == 303 && hop.method != "HEAD") ||
        ((r.status == 301 || r.status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.reset();
      hop.headers.Remove("Content-Type");
      hop.headers.Remove("Content-Length");
    }
    hop.url = next->url;
    at = std::move(*next);
    pooled = t->Handoff();
  }
}

Result<Response> Client::Get(const Context& ctx, std::string url) const {
  Request r;
  r.url = std::move(url);
  return Do(ctx, r);
}

}  // namespace solvane::net
