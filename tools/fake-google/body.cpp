// Streams file bodies without buffering them, honouring Range and the byte
// faults: stall, connection drop (at a file position or into a ranged body),
// ignored Range, wrong Content-Range, gzip, a rate cap per body and a limit
// on bodies of one file sent at once.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <zlib.h>

#include "fake-google/internal.h"

namespace solvane::fakegoogle {

namespace {

constexpr size_t kChunk = 64 * 1024;

struct Span {
  int64_t start = 0;
  int64_t end = 0;  // exclusive
};

// Parses a single "bytes=A-B", "bytes=A-" or "bytes=-N" range against size.
// Returns false when the header is absent or not understood (served whole);
// sets unsatisfiable when the range starts at or past the end.
bool ParseRange(const std::string& header, int64_t size, Span& span, bool& unsatisfiable) {
  unsatisfiable = false;
  if (header.rfind("bytes=", 0) != 0) return false;
  std::string spec = header.substr(6);
  if (spec.find(',') != std::string::npos) return false;
  auto dash = spec.find('-');
  if (dash == std::string::npos) return false;
  std::string a = spec.substr(0, dash);
  std::string b = spec.substr(dash + 1);
  auto digits = [](const std::string& s) {
    return !s.empty() && s.size() < 19 &&
           std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
  };
  if (a.empty()) {
    if (!digits(b)) return false;
    int64_t n = std::stoll(b);
    if (n == 0) {
      unsatisfiable = true;
      return true;
    }
    span = {std::max<int64_t>(0, size - n), size};
    return true;
  }
  if (!digits(a) || (!b.empty() && !digits(b))) return false;
  int64_t from = std::stoll(a);
  int64_t to = b.empty() ? size - 1 : std::stoll(b);
  if (!b.empty() && to < from) return false;
  if (from >= size) {
    unsatisfiable = true;
    return true;
  }
  span = {from, std::min(to + 1, size)};
  return true;
}

// Per-response plan of the byte faults, decided when the response starts.
struct Plan {
  int64_t dropAt = -1;
  int64_t stallAt = -1;
  int stallMs = 0;
  int64_t rate = 0;  // bytes per second; 0: as fast as the socket takes them
};

// Writes body bytes [pos, limit) in chunks, stopping at a planned stall or
// drop. Returns false to end the connection.
class Writer {
 public:
  Writer(FakeGoogle::Impl& fx, Filler fill, Plan plan) : fx_(fx), fill_(std::move(fill)), plan_(plan) {}

  // Produces up to kChunk bytes starting at file position pos into buf; n is
  // set to the count. Returns false when the connection must drop here.
  bool Next(int64_t pos, int64_t limit, std::vector<char>& buf, size_t& n) {
    if (plan_.dropAt >= 0 && pos >= plan_.dropAt) return false;
    if (plan_.stallAt >= 0 && pos >= plan_.stallAt) {
      plan_.stallAt = -1;
      bool slept = fx_.Pause(plan_.stallMs > 0 ? plan_.stallMs : -1);
      if (!slept || plan_.stallMs <= 0) return false;
    }
    size_t chunk = kChunk;
    if (plan_.rate > 0) {
      // Paced: bytes sent by time t stay within rate * t plus one piece, and
      // pieces are small enough (a fiftieth of a second's worth) to keep the
      // flow even.
      const auto now = std::chrono::steady_clock::now();
      if (sent_ == 0) started_ = now;
      const auto due = started_ + std::chrono::duration<double>(static_cast<double>(sent_) /
                                                                static_cast<double>(plan_.rate));
      if (due > now) {
        const double ms = std::chrono::duration<double, std::milli>(due - now).count();
        if (!fx_.Pause(static_cast<int>(std::ceil(ms)))) return false;
      }
      chunk = static_cast<size_t>(std::clamp<int64_t>(plan_.rate / 50, 1024, static_cast<int64_t>(kChunk)));
    }
    int64_t stop = limit;
    if (plan_.dropAt >= 0) stop = std::min(stop, plan_.dropAt);
    if (plan_.stallAt >= 0) stop = std::min(stop, plan_.stallAt);
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(chunk), stop - pos));
    buf.resize(std::max(buf.size(), n));
    fill_(pos, buf.data(), n);
    sent_ += static_cast<int64_t>(n);
    return true;
  }

 private:
  FakeGoogle::Impl& fx_;
  Filler fill_;
  Plan plan_;
  int64_t sent_ = 0;
  std::chrono::steady_clock::time_point started_;
};

// Counts one more body of the item being sent, unless `limit` (> 0) of them
// already are.
bool StartServing(FakeGoogle::Impl& fx, const std::string& id, int limit) {
  std::lock_guard lock(fx.mu);
  int& n = fx.serving[id];
  if (limit > 0 && n >= limit) return false;
  ++n;
  fx.bodies.max = std::max(fx.bodies.max, ++fx.bodies.current);
  return true;
}

void DoneServing(FakeGoogle::Impl& fx, const std::string& id) {
  std::lock_guard lock(fx.mu);
  if (auto it = fx.serving.find(id); it != fx.serving.end()) {
    --fx.bodies.current;
    if (--it->second <= 0) fx.serving.erase(it);
  }
}

// The version's names, as a download server gives them: a strong ETag
// from the content's seed and size, and the modification time as an HTTP
// date.
std::string EtagOf(const Item& item, int64_t size) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "\"%016llx-%lld\"", static_cast<unsigned long long>(item.EffectiveSeed()),
                static_cast<long long>(size));
  return buf;
}

std::string HttpDateOf(const Scenario& sc, const Item& item) {
  const std::string& rfc = item.modified.empty() ? sc.defaultModified : item.modified;
  std::tm tm{};
  if (strptime(rfc.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return {};
  const time_t t = timegm(&tm);
  std::tm utc{};
  gmtime_r(&t, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buf;
}

}  // namespace

void ServeBody(FakeGoogle::Impl& fx, Call& c, const Item& item, Body body) {
  auto& req = const_cast<httplib::Request&>(c.req);
  // The fake decides ranges itself; httplib would otherwise cut the body again.
  req.ranges.clear();
  const Faults f = EffectiveFaults(*c.sc, item);

  // Stored files name their version; a range asked for with If-Range of
  // another version gets the whole file, as HTTP servers answer.
  std::string etag;
  std::string lastModified;
  if (body.ranges && !f.noValidators) {
    etag = EtagOf(item, body.size);
    lastModified = HttpDateOf(*c.sc, item);
  }
  const std::string ifRange = req.get_header_value("If-Range");
  const bool sameVersion = ifRange.empty() || (!etag.empty() && (ifRange == etag || ifRange == lastModified));

  Span span{0, body.size};
  bool partial = false;
  std::string range = req.get_header_value("Range");
  if (body.ranges && !range.empty() && sameVersion &&
      !(f.ignoreRange && fx.TakeUse(item.id, &FaultState::ignoreRangeUsed, f.ignoreRangeTimes))) {
    bool unsatisfiable = false;
    if (ParseRange(range, body.size, span, unsatisfiable)) {
      if (unsatisfiable) {
        c.res.status = 416;
        c.res.set_header("Content-Range", "bytes */" + std::to_string(body.size));
        c.res.set_content("", "text/plain");
        return;
      }
      partial = true;
    }
  }

  // Bodies being sent are counted until httplib lets go of the response
  // (sent whole, dropped or abandoned); one past the limit is refused.
  const bool empty = !f.gzip && span.end == span.start;
  if (!empty && !StartServing(fx, item.id, f.maxConnections)) {
    if (c.host == kApiHost) {
      ApiFailure(c, f.maxConnectionsStatus);
    } else {
      WebFailure(c, f.maxConnectionsStatus);
    }
    return;
  }

  Plan plan;
  if (f.dropAt >= 0 && f.dropAt >= span.start && f.dropAt < span.end &&
      fx.TakeUse(item.id, &FaultState::dropUsed, f.dropTimes)) {
    plan.dropAt = f.dropAt;
  }
  if (f.stallAt >= 0 && f.stallAt >= span.start && f.stallAt < span.end &&
      fx.TakeUse(item.id, &FaultState::stallUsed, f.stallTimes)) {
    plan.stallAt = f.stallAt;
    plan.stallMs = f.stallMs;
  }

  if (partial && f.dropRangedAfter >= 0 && span.start + f.dropRangedAfter < span.end &&
      fx.TakeUse(item.id, &FaultState::dropRangedUsed, f.dropRangedTimes)) {
    const int64_t at = span.start + f.dropRangedAfter;
    plan.dropAt = plan.dropAt >= 0 ? std::min(plan.dropAt, at) : at;
  }
  plan.rate = f.rateLimit;

  c.res.status = partial ? 206 : 200;
  if (!etag.empty()) c.res.set_header("ETag", etag);
  if (!lastModified.empty()) c.res.set_header("Last-Modified", lastModified);
  if (!body.disposition.empty()) c.res.set_header("Content-Disposition", body.disposition);
  if (body.ranges) c.res.set_header("Accept-Ranges", "bytes");
  if (partial) {
    int64_t shown = span.start;
    if (f.wrongContentRange) shown = span.start == 0 ? 1 : 0;
    c.res.set_header("Content-Range", "bytes " + std::to_string(shown) + "-" +
                                          std::to_string(shown + (span.end - span.start) - 1) + "/" +
                                          std::to_string(body.size));
  }

  auto writer = std::make_shared<Writer>(fx, body.fill, plan);
  auto* fxp = &fx;
  if (empty) {
    // httplib sends a provider of length 0 without any length; an empty
    // body must say "Content-Length: 0".
    c.res.set_content("", body.contentType);
    return;
  }
  auto release = [fxp, id = item.id](bool /*success*/) { DoneServing(*fxp, id); };
  if (!f.gzip) {
    const int64_t start = span.start;
    const int64_t end = span.end;
    auto buf = std::make_shared<std::vector<char>>();
    c.res.set_content_provider(
        static_cast<size_t>(end - start), body.contentType,
        [writer, buf, start, end, fxp](size_t offset, size_t length, httplib::DataSink& sink) {
          int64_t pos = start + static_cast<int64_t>(offset);
          int64_t limit = std::min(end, pos + static_cast<int64_t>(length));
          size_t n = 0;
          if (!writer->Next(pos, limit, *buf, n)) return false;
          if (!sink.write(buf->data(), n)) return false;
          fxp->bytes += static_cast<int64_t>(n);
          return true;
        },
        release);
    return;
  }

  // gzip: compress on the fly; the length is unknown, so the body is chunked.
  struct Gz {
    z_stream zs{};
    int64_t pos = 0;
    bool finished = false;
    std::vector<char> in;
    std::vector<char> out = std::vector<char>(kChunk + 1024);
    Gz() { deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); }
    ~Gz() { deflateEnd(&zs); }
    Gz(const Gz&) = delete;
    Gz& operator=(const Gz&) = delete;
  };
  auto gz = std::make_shared<Gz>();
  gz->pos = span.start;
  const int64_t end = span.end;
  c.res.set_header("Content-Encoding", "gzip");
  c.res.set_chunked_content_provider(
      body.contentType,
      [writer, gz, end, fxp](size_t /*offset*/, httplib::DataSink& sink) {
        size_t n = 0;
        int flush = Z_NO_FLUSH;
        if (gz->pos < end) {
          if (!writer->Next(gz->pos, end, gz->in, n)) return false;
          gz->pos += static_cast<int64_t>(n);
        }
        if (gz->pos >= end) flush = Z_FINISH;
        gz->zs.next_in = reinterpret_cast<Bytef*>(gz->in.data());
        gz->zs.avail_in = static_cast<uInt>(n);
        do {
          gz->zs.next_out = reinterpret_cast<Bytef*>(gz->out.data());
          gz->zs.avail_out = static_cast<uInt>(gz->out.size());
          int rc = deflate(&gz->zs, flush);
          if (rc == Z_STREAM_ERROR) return false;
          size_t have = gz->out.size() - gz->zs.avail_out;
          if (have > 0) {
            if (!sink.write(gz->out.data(), have)) return false;
            fxp->bytes += static_cast<int64_t>(have);
          }
          if (rc == Z_STREAM_END) {
            gz->finished = true;
            break;
          }
        } while (gz->zs.avail_out == 0 || (flush == Z_FINISH && !gz->finished));
        if (gz->finished) sink.done();
        return true;
      },
      release);
}

}  // namespace solvane::fakegoogle
