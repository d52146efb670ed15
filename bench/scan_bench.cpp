// Scan through the API of 1,000 folders and 20,000 files, every request held
// back 40 ms by the fake Google. Prints the time against the bound the gate of
// concurrent listings allows, and the heap used per node. Then one flat
// folder of 25,000 and of 100,000 files, through the API and through the
// public pages: the scan against the same requests fetched without reading
// them, and 100,000 against 25,000.
//
// Each flat case runs in a process of its own, in rounds that alternate the
// scan and the raw fetch; the ratios are of the medians.
//
//   scan_bench [latency-ms] [--flat-only [api|pages]]

#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "base/strings.h"
#include "fake-google/fake_google.h"
#include "gdrive/client.h"
#include "support/https_server.h"
#include "support/test_ca.h"

// Live heap bytes of the whole process, and their peak since the last reset.
namespace {
std::atomic<int64_t> gLive{0};
std::atomic<int64_t> gPeak{0};

void noteAlloc(void* p) {
  if (p == nullptr) return;
  const int64_t now = gLive.fetch_add(static_cast<int64_t>(malloc_usable_size(p))) +
                      static_cast<int64_t>(malloc_usable_size(p));
  int64_t peak = gPeak.load(std::memory_order_relaxed);
  while (now > peak && !gPeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}
void noteFree(void* p) {
  if (p != nullptr) gLive.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)));
}
void* allocate(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void* allocateAligned(size_t n, std::align_val_t al) {
  void* p = std::aligned_alloc(static_cast<size_t>(al),
                               (n + static_cast<size_t>(al) - 1) & ~(static_cast<size_t>(al) - 1));
  if (p == nullptr) throw std::bad_alloc();
  noteAlloc(p);
  return p;
}
void release(void* p) {
  noteFree(p);
  std::free(p);
}
}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void* operator new(size_t n, std::align_val_t al) { return allocateAligned(n, al); }
void* operator new[](size_t n, std::align_val_t al) { return allocateAligned(n, al); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }

namespace {

using namespace solvane;
using namespace solvane::gdrive;

constexpr const char* kKey = "AIzaBenchKeyForTheFakeDrive00000000000";
constexpr int kTopFolders = 9;
constexpr int kSubFolders = 110;  // per top folder: 1 + 9 + 990 = 1,000 folders
constexpr int kFilesPerFolder = 20;
constexpr int kProbes = 20;
constexpr const char* kProbeFolder = "folderBenchS000000";  // a leaf folder: one page

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t mid = v.size() / 2;
  return v.size() % 2 != 0 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

double processCpu() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Heap bytes a string holds beyond its own object (nothing while it fits inline).
int64_t heapBytes(const std::string& s) {
  return s.capacity() > std::string().capacity() ? static_cast<int64_t>(s.capacity() + 1) : 0;
}

// Listing rounds the gate forces: each round lists up to `gate` folders whose
// parent is already listed, in the order they became known.
int listingRounds(const fakegoogle::Scenario& s, const std::string& root, int gate) {
  std::deque<std::string> ready{root};
  int rounds = 0;
  while (!ready.empty()) {
    ++rounds;
    std::vector<std::string> now;
    for (int i = 0; i < gate && !ready.empty(); ++i) {
      now.push_back(ready.front());
      ready.pop_front();
    }
    for (auto& id : now) {
      for (auto& c : s.Find(id)->children) {
        if (s.Find(c)->IsFolder()) ready.push_back(c);
      }
    }
  }
  return rounds;
}

}  // namespace

namespace {

int nested(int latency) {
  fakegoogle::Scenario s;
  s.name = "scan-bench";
  s.apiKeys[kKey] = fakegoogle::KeyState::kValid;
  const std::string root = "folderBenchRoot00";
  s.AddFolder("", root, "Bench root");
  int folders = 1;
  int files = 0;
  auto addFiles = [&](const std::string& parent) {
    for (int f = 0; f < kFilesPerFolder; ++f, ++files) {
      s.AddFile(parent, fmt::format("fileBench{:08d}", files), fmt::format("photo {:05d}.jpg", files),
                1000 + files);
    }
  };
  addFiles(root);
  for (int t = 0; t < kTopFolders; ++t) {
    const auto top = fmt::format("folderBenchTop{:03d}", t);
    s.AddFolder(root, top, fmt::format("Album {}", t));
    ++folders;
    addFiles(top);
    for (int u = 0; u < kSubFolders; ++u, ++folders) {
      const auto sub = fmt::format("folderBenchS{:03d}{:03d}", t, u);
      s.AddFolder(top, sub, fmt::format("Day {}", u));
      addFiles(sub);
    }
  }
  s.server.latencyMs = latency;
  const int rounds = listingRounds(s, root, kAPIListings);

  fakegoogle::FakeGoogle fake(std::move(s));
  solvane::testing::HttpsServer server;
  fake.Register(server.http());
  server.Start();
  ClientOptions o;
  o.connectTo = server.ConnectTo({"www.googleapis.com", "drive.google.com"});
  o.caFile = solvane::testing::GetTestCa().caFile;

  Link link;
  link.Raw = "https://drive.google.com/drive/folders/" + root;
  link.ID = root;
  link.Kind = LinkFolder;
  const Link links[] = {link};

  ScanOutput out;
  double seconds = 0;
  int64_t baseline = 0;
  int64_t peak = 0;
  int64_t retained = 0;
  double perRequest = 0;
  {
    auto client = NewClient(kKey, o);
    // One request at a time: what a single listing round costs on this
    // server, its own overhead included (the connection is warmed first).
    (void)client->apiGet(Context::Background(), root, "");
    const auto p0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kProbes; ++i) (void)client->apiList(Context::Background(), kProbeFolder, "");
    perRequest = std::chrono::duration<double>(std::chrono::steady_clock::now() - p0).count() / kProbes;
    fake.Reset();
    baseline = gLive.load();
    gPeak.store(baseline);
    const auto start = std::chrono::steady_clock::now();
    auto r = client->Scan(Context::Background(), links, "office", nullptr);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    peak = gPeak.load();
    if (!r) {
      std::fprintf(stderr, "scan failed: %s\n", r.error().message().c_str());
      return 1;
    }
    out = std::move(*r);
  }
  // The fake's request log grew during the scan; it is not ours to count.
  const int64_t beforeReset = gLive.load();
  fake.Reset();
  const int64_t fakeLog = beforeReset - gLive.load();
  retained = gLive.load() - baseline;
  peak -= fakeLog;
  fake.ReleaseStalls();
  server.Stop();

  const auto nodes = static_cast<int64_t>(out.Nodes.size());
  int64_t names = 0;
  for (auto& n : out.Nodes) {
    for (const std::string* str : {&n->ID, &n->ResourceKey, &n->Name, &n->MimeType, &n->MD5, &n->Modified,
                                   &n->RelPath, &n->NoDownload}) {
      names += heapBytes(*str);
    }
  }
  // One request resolves the link; every listing is one page here.
  const double bound = (rounds + 1) * latency / 1000.0;
  const double served = (rounds + 1) * perRequest;

  fmt::print("scan: {} folders, {} files, {} nodes\n", folders, files, nodes);
  fmt::print("time: {:.3f} s for {} listing rounds + 1 resolve\n", seconds, rounds);
  fmt::print("bound from the latency alone: {} x {} ms = {:.3f} s; ratio {:.3f} (target <= 1.2)\n",
             rounds + 1, latency, bound, seconds / bound);
  fmt::print("bound from one request's measured time ({:.1f} ms): {:.3f} s; ratio {:.3f} (target <= 1.2)\n",
             perRequest * 1000, served, seconds / served);
  // What the nodes hold: dropping them gives it back. The rest (the fake's own
  // state, caches) is not the scan's.
  out.Nodes.clear();
  out.Nodes.shrink_to_fit();
  const int64_t notOurs = gLive.load() - baseline;
  const double kept = static_cast<double>(retained - notOurs - names) / static_cast<double>(nodes);
  const double peakPerNode =
      static_cast<double>(peak - baseline - notOurs - names) / static_cast<double>(nodes);
  fmt::print("strings held by the nodes: {:.1f} MiB; fake's own growth: {:.1f} MiB\n",
             static_cast<double>(names) / (1 << 20), static_cast<double>(notOurs) / (1 << 20));
  fmt::print(
      "per node beyond its strings: {:.0f} bytes kept, {:.0f} bytes at the peak (target < 400); "
      "sizeof(Node) = {}\n",
      kept, peakPerNode, sizeof(Node));
  return 0;
}

// A flat folder of `files` files: the scan, and the requests it makes fetched
// raw and in turn (the listing's own bound: what the server and the transfer
// cost). Returns the scan's seconds.
double flat(int files, bool api, int latency, int rounds) {
  fakegoogle::Scenario s;
  s.name = "scan-bench-flat";
  s.apiKeys[kKey] = fakegoogle::KeyState::kValid;
  const std::string root = "folderBenchFlat00";
  s.AddFolder("", root, "Flat");
  for (int f = 0; f < files; ++f) {
    s.AddFile(root, fmt::format("fileFlat{:08d}", f), fmt::format("IMG_{:06d}.jpg", f), 1000 + f);
  }
  s.server.latencyMs = latency;
  fakegoogle::FakeGoogle fake(std::move(s));
  solvane::testing::HttpsServer server;
  fake.Register(server.http());
  server.Start();
  ClientOptions o;
  o.connectTo = server.ConnectTo({"www.googleapis.com", "drive.google.com"});
  o.caFile = solvane::testing::GetTestCa().caFile;
  Link link;
  link.Raw = "https://drive.google.com/drive/folders/" + root;
  link.ID = root;
  link.Kind = LinkFolder;
  const Link links[] = {link};

  auto client = NewClient(api ? kKey : "", o);
  const auto ctx = Context::Background();
  (void)client->fetchPage(ctx, "https://drive.google.com/open?id=" + root);  // warms the connection
  // One scan first, so the fake's caches (checksums) are warm for both runs.
  (void)client->Scan(ctx, links, "office", nullptr);
  int requests = 0;
  // The bound: every request of the listing, fetched and not read.
  auto fetchRaw = [&] {
    requests = 0;
    if (api) {
      Values q;
      q.Set("fields", "id,name,mimeType");
      auto get = client->apiRequest("/files/" + root, q, {});
      if (get) (void)client->fetchPage(ctx, get->url, kAPIBodyLimit);
      ++requests;
      std::string token;
      for (bool first = true; first || !token.empty(); first = false) {
        Values lq;
        lq.Set("q", "'" + root + "' in parents and trashed = false");
        lq.Set("fields",
               "nextPageToken,files(id,name,mimeType,size,md5Checksum,modifiedTime,resourceKey,"
               "shortcutDetails)");
        lq.Set("pageSize", "1000");
        lq.Set("includeItemsFromAllDrives", "true");
        if (!first) lq.Set("pageToken", token);
        auto req = client->apiRequest("/files", lq, {});
        auto page = client->fetchPage(ctx, req->url, kAPIBodyLimit);
        ++requests;
        token.clear();
        if (page) {
          const size_t at = page->body.find("\"nextPageToken\"");
          if (at != std::string::npos) {
            const size_t open = page->body.find('"', page->body.find(':', at) + 1);
            token = page->body.substr(open + 1, page->body.find('"', open + 1) - open - 1);
          }
        }
      }
    } else {
      (void)client->fetchPage(ctx, "https://drive.google.com/embeddedfolderview?hl=en&id=" + root,
                              kListingPageLimit);
      ++requests;
    }
  };
  // Rounds alternate which side goes first; the ratio is of the medians.
  std::vector<double> bounds, scans, boundsCpu, scansCpu;
  Result<ScanOutput> r = Fail("no round ran");
  int64_t listings = 0;
  bool failed = false;
  for (int round = 0; round < rounds && !failed; ++round) {
    for (int side = 0; side < 2 && !failed; ++side) {
      if ((side == 0) == (round % 2 == 0)) {
        const double c0 = processCpu();
        const auto t0 = std::chrono::steady_clock::now();
        fetchRaw();
        bounds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        boundsCpu.push_back(processCpu() - c0);
      } else {
        r = Fail("not yet");  // the previous scan's nodes go before this one starts
        fake.Reset();
        const double c0 = processCpu();
        const auto t0 = std::chrono::steady_clock::now();
        r = client->Scan(ctx, links, "office", nullptr);
        scans.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        scansCpu.push_back(processCpu() - c0);
        listings = fake.Requests("listing");
        failed = !r;
      }
    }
  }
  const double bound = median(bounds);
  const double seconds = median(scans);
  client.reset();
  fake.ReleaseStalls();
  server.Stop();
  if (!r || static_cast<int>(r->Nodes.size()) != files + 1) {
    std::fprintf(stderr, "flat scan failed: %s\n",
                 r ? fmt::format("{} nodes", r->Nodes.size()).c_str() : r.error().message().c_str());
    return -1;
  }
  fmt::print(
      "flat {:>7} files, {}: scan {:.3f} s; the same {} requests fetched raw {:.3f} s; ratio {:.3f} "
      "(target <= 1.2); {} listing requests\n",
      files, api ? "API  " : "pages", seconds, requests, bound, seconds / bound, listings);
  // CPU of the whole process (the fake server's share is the same on both
  // sides): what the scan's own work costs, less swayed by other load.
  fmt::print("  CPU: scan {:.3f} s, raw fetch {:.3f} s (medians)\n", median(scansCpu), median(boundsCpu));
  return seconds;
}

// Runs one flat case in a child process of its own, so that no case inherits
// the heap another left (the fake server shares this process's heap, which the
// real Google doesn't). Echoes the child's lines; returns the scan's median
// seconds, or -1.
double flatInChild(int files, bool api, int latency, int rounds) {
  std::array<char, 4096> self{};
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size() - 1);
  if (n <= 0) return -1;
  const std::string cmd =
      fmt::format("'{}' {} --flat-case {} {} {}", std::string(self.data(), static_cast<size_t>(n)), latency,
                  files, api ? "api" : "pages", rounds);
  FILE* child = popen(cmd.c_str(), "r");
  if (child == nullptr) return -1;
  double seconds = -1;
  std::array<char, 1024> line{};
  while (std::fgets(line.data(), static_cast<int>(line.size()), child) != nullptr) {
    const std::string_view text(line.data());
    if (text.starts_with("scan-seconds ")) {
      seconds = std::strtod(line.data() + 13, nullptr);
    } else {
      std::fputs(line.data(), stdout);
    }
  }
  std::fflush(stdout);
  if (pclose(child) != 0) return -1;
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int latency = argc > 1 ? std::atoi(argv[1]) : 40;
  const std::string_view mode = argc > 2 ? std::string_view(argv[2]) : std::string_view();
  if (mode == "--flat-case" && argc > 5) {
    const double seconds =
        flat(std::atoi(argv[3]), std::string_view(argv[4]) == "api", latency, std::atoi(argv[5]));
    if (seconds < 0) return 1;
    fmt::print("scan-seconds {:.6f}\n", seconds);
    return 0;
  }
  const bool flatOnly = mode == "--flat-only";
  // One mode alone, to profile it.
  const std::string_view only = flatOnly && argc > 3 ? std::string_view(argv[3]) : std::string_view();
  if (!flatOnly && nested(latency) != 0) return 1;
  constexpr int kRounds = 7;
  for (bool api : {true, false}) {
    if (!only.empty() && only != (api ? "api" : "pages")) continue;
    const double small = flatInChild(25000, api, latency, kRounds);
    const double large = flatInChild(100000, api, latency, kRounds);
    if (small < 0 || large < 0) return 1;
    fmt::print("flat {}: 100,000 files took {:.2f}x the time of 25,000 (target <= 4.5)\n",
               api ? "API" : "pages", large / small);
  }
  return 0;
}
