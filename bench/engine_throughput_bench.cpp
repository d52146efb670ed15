// Whole download jobs through the engine against aria2c, side by side: a local
// nginx serves two sets of files (large and small) over loopback HTTPS at the
// Drive API's download path, and each side fetches a set with four files at
// once. Both sides run as child processes of this program, so wall time and
// CPU time (user + system, from wait4) are read the same way for each; nginx's
// own CPU counts for neither. Rounds alternate the order of the two sides and
// the medians are compared. The engine side gets each file's MD5, as the Drive
// API lists it, and checks it while writing; aria2c is given the same MD5s to
// verify, so both do the same work (--no-checksum leaves them out on both
// sides, --plain-aria2c only on aria2c's).
//
// With --split RATE nginx gives each connection at most RATE bytes per second
// (as a busy server does), the sets are one 128 MiB file and the same file
// among 24 files of 1 MiB, and aria2c may fetch each file over as many
// connections as the parallel setting (16 MiB pieces at least); the engine
// splits on its own.
//
// With --curl the other side is curl's own parallel transfers (--parallel
// --parallel-max P, no checksum), the lightest client there is; the engine is
// held to 1.5 times its CPU time (give --no-checksum for the same work).
//
// With --many the set is a dataset of 100,000 files of 1 KiB in one folder
// (--many-files N for another count) against curl, and the engine side also
// lists the folder first, as a user's job does: nginx serves the folder's
// metadata and its pages of the Drive API's file list from static files, and
// the engine scans them through the client before downloading. The engine is
// held to 1.5 times curl's wall and CPU time; its peak memory (the largest
// resident set of a round) is printed beside them.
//
// With --durability the other side is the engine itself with its syncs off
// (finished files' data and folder entries not flushed to disk), which
// measures what making "done" survive a power cut costs; give --out-root a
// folder on a real disk for that. It also prints the synced run against the
// unsynced one followed by one sync of the file system, which is the least
// any run that leaves the data on the disk can take.
//
// Usage: engine_throughput_bench [--big N] [--big-size BYTES] [--small N]
//          [--small-size BYTES] [--rounds R] [--parallel P] [--only big|small]
//          [--out-root DIR] [--quick] [--keep] [--no-checksum] [--plain-aria2c]
//          [--durability] [--split RATE] [--curl] [--many] [--many-files N]
// The engine side is this same program started as
//   engine_throughput_bench --engine-run LIST OUT_DIR PORT CA_FILE PARALLEL [nosync|scan:FOLDER_ID]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "engine/manager.h"
#include "gdrive/client.h"
#include "gdrive/links.h"
#include "support/test_ca.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kAPIHost = "www.googleapis.com";
constexpr std::string_view kAPIKey = "bench-api-key";
constexpr std::string_view kModified = "2024-05-01T10:00:00.000Z";
constexpr std::string_view kSetFolder = "set";
// The --many set's folder, as the engine side scans it.
constexpr std::string_view kManyFolder = "manyFolder00000001";

// ---- child processes ----

struct Outcome {
  bool ok = false;
  double wall = 0;     // seconds
  double cpu = 0;      // user + system seconds of the child and its own children
  double peakMiB = 0;  // the child's largest resident set
};

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// Starts argv[0] (looked up in PATH); stdout goes to /dev/null when quiet.
pid_t Spawn(const std::vector<std::string>& args, bool quiet) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    std::fprintf(stderr, "cannot start %s: %s\n", argv[0], std::strerror(rc));
    return -1;
  }
  return pid;
}

// Runs a child to its end, timing it from just before the start.
Outcome RunChild(const std::vector<std::string>& args, bool quiet) {
  Outcome out;
  const auto start = SteadyClock::now();
  const pid_t pid = Spawn(args, quiet);
  if (pid < 0) return out;
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  out.wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  out.cpu = Seconds(ru.ru_utime) + Seconds(ru.ru_stime);
  out.peakMiB = static_cast<double>(ru.ru_maxrss) / 1024;
  out.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!out.ok) std::fprintf(stderr, "%s exited with status %d\n", args[0].c_str(), status);
  return out;
}

// ---- test data ----

struct FileSpec {
  std::string id;
  int64_t size = 0;
  std::string md5;  // lower-case hex
};

struct FileSet {
  std::string key;  // "big" or "small": names its list files
  std::string label;
  std::vector<FileSpec> files;
  int64_t bytes = 0;
};

std::string SizeLabel(int64_t size) {
  if (size % (1 << 20) == 0) return std::to_string(size >> 20) + " MiB";
  if (size % (1 << 10) == 0) return std::to_string(size >> 10) + " KiB";
  return std::to_string(size) + " B";
}

// Incompressible, reproducible bytes.
void FillRandom(std::vector<char>& buf, uint64_t seed) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (size_t i = 0; i + 8 <= buf.size(); i += 8) {
    x += 0x9E3779B97F4A7C15ull;
    uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(buf.data() + i, &z, 8);
  }
}

std::string Md5Hex(const std::vector<char>& data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1) return {};
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", out[i]);
    hex += b;
  }
  return hex;
}

bool WriteFile(const fs::path& path, const std::vector<char>& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out.flush());
}

std::optional<FileSet> MakeSet(const fs::path& dataDir, const std::string& key, char prefix, int count,
                               int64_t size, uint64_t seedBase) {
  FileSet set;
  set.key = key;
  set.label = SizeLabel(size) + " set";
  std::vector<char> buf(static_cast<size_t>(size));
  for (int i = 0; i < count; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "%c%05d", prefix, i);
    FillRandom(buf, seedBase + static_cast<uint64_t>(i));
    if (!WriteFile(dataDir / id, buf)) {
      std::fprintf(stderr, "cannot write %s\n", (dataDir / id).c_str());
      return std::nullopt;
    }
    set.files.push_back({id, size, Md5Hex(buf)});
    set.bytes += size;
  }
  return set;
}

std::string URLQuery() { return "?alt=media&key=" + std::string(kAPIKey) + "&supportsAllDrives=true"; }

// Same bytes in both files.
bool SameContent(const fs::path& a, const fs::path& b) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() ||
        std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
      return false;
  }
  return fa.eof() && fb.eof();
}

// Every file has its size; an evenly spread sample also has its content.
bool Verify(const FileSet& set, const fs::path& dataDir, const fs::path& outDir, const char* side) {
  const size_t step = std::max<size_t>(1, set.files.size() / 16);
  for (size_t i = 0; i < set.files.size(); ++i) {
    const auto& f = set.files[i];
    std::error_code ec;
    const auto size = fs::file_size(outDir / f.id, ec);
    if (ec || static_cast<int64_t>(size) != f.size) {
      std::fprintf(stderr, "%s: %s has %s\n", side, f.id.c_str(),
                   ec ? "gone missing" : ("size " + std::to_string(size)).c_str());
      return false;
    }
    if ((i % step == 0 || i + 1 == set.files.size()) && !SameContent(dataDir / f.id, outDir / f.id)) {
      std::fprintf(stderr, "%s: %s differs from the served file\n", side, f.id.c_str());
      return false;
    }
  }
  return true;
}

// ---- nginx ----

int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(s);
  return port;
}

bool Accepts(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class Nginx {
 public:
  Nginx() = default;
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;
  ~Nginx() { Stop(); }

  // Serves dataDir at the API's file path on a loopback port, TLS 1.3 only
  // with one cipher suite, so both clients decrypt the same way.
  // With listingDir set, the API's file list is answered from its files:
  // "page.json" for the first page, "page<TOKEN>.json" for the others.
  bool Start(const fs::path& prefix, const fs::path& dataDir, const solvane::testing::TestCa& ca,
             int64_t perConnection, const fs::path& listingDir = {}) {
    fs::create_directories(prefix / "temp");
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      if (port_ <= 0) return false;
      const fs::path conf = prefix / "nginx.conf";
      std::ofstream out(conf, std::ios::trunc);
      const std::string p = prefix.string();
      // Run as root, nginx would hand its workers to "nobody", who cannot
      // read our private temporary folder.
      if (::geteuid() == 0) out << "user root;\n";
      out << "worker_processes 2;\n"
          << "pid " << p << "/nginx.pid;\n"
          << "error_log " << p << "/error.log warn;\n"
          << "events { worker_connections 1024; }\n"
          << "http {\n"
          << "  access_log off;\n"
          << "  sendfile on;\n"
          << "  tcp_nopush on;\n"
          << "  keepalive_timeout 65s;\n"
          << "  keepalive_requests 1000000;\n"
          << "  default_type application/octet-stream;\n"
          << "  client_body_temp_path " << p << "/temp/body;\n"
          << "  proxy_temp_path " << p << "/temp/proxy;\n"
          << "  fastcgi_temp_path " << p << "/temp/fastcgi;\n"
          << "  uwsgi_temp_path " << p << "/temp/uwsgi;\n"
          << "  scgi_temp_path " << p << "/temp/scgi;\n"
          << "  server {\n"
          << "    listen 127.0.0.1:" << port_ << " ssl;\n"
          << "    server_name " << kAPIHost << " localhost;\n"
          << "    ssl_certificate " << ca.certFile << ";\n"
          << "    ssl_certificate_key " << ca.keyFile << ";\n"
          << "    ssl_protocols TLSv1.3;\n"
          << "    ssl_conf_command Ciphersuites TLS_AES_128_GCM_SHA256;\n"
          << "    ssl_session_cache shared:bench:1m;\n"
          << (listingDir.empty() ? std::string()
                                 : "    location = /drive/v3/files {\n"
                                   "      root " +
                                       listingDir.string() +
                                       ";\n"
                                       "      default_type application/json;\n"
                                       "      try_files /page$arg_pageToken.json =404;\n"
                                       "    }\n")
          << "    location /drive/v3/files/ {\n"
          << "      alias " << dataDir.string() << "/;\n"
          << (perConnection > 0 ? "      limit_rate " + std::to_string(perConnection) + ";\n" : "")
          << "    }\n"
          << "  }\n"
          << "}\n";
      out.close();
      pid_ = Spawn({"nginx", "-p", p + "/", "-e", p + "/error.log", "-c", conf.string(), "-g", "daemon off;"},
                   false);
      if (pid_ < 0) return false;
      for (int i = 0; i < 100; ++i) {
        if (Accepts(port_)) return true;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;  // most likely the port was taken meanwhile; try another
        }
        std::this_thread::sleep_for(50ms);
      }
      Stop();
    }
    std::fprintf(stderr, "nginx did not start; see %s/error.log\n", prefix.c_str());
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  [[nodiscard]] int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = -1;
};

// ---- the engine side (child mode) ----

// The job as a scan of the folder would find it, made from the list file.
std::shared_ptr<solvane::gdrive::ScanOutput> JobFromList(const std::string& listFile) {
  using namespace solvane;
  auto result = std::make_shared<gdrive::ScanOutput>();
  auto folder = std::make_shared<gdrive::Node>();
  folder->ID = "folder";
  folder->Name = std::string(kSetFolder);
  folder->RelPath = std::string(kSetFolder);
  folder->MimeType = std::string(gdrive::kFolderMime);
  result->Nodes.push_back(folder);
  std::ifstream list(listFile);
  std::string id;
  int64_t size = 0;
  std::string md5;
  while (list >> id >> size >> md5) {
    auto n = std::make_shared<gdrive::Node>();
    n->ID = id;
    n->Name = id;
    n->RelPath = std::string(kSetFolder) + "/" + id;
    n->MimeType = std::string(gdrive::kOctetStreamMime);
    n->Size = size;
    if (md5 != "-") n->MD5 = md5;
    n->Modified = std::string(kModified);
    n->Parent = 0;
    n->Depth = 1;
    result->Nodes.push_back(std::move(n));
  }
  result->Title = std::string(kSetFolder);
  result->UsingAPI = true;
  return result;
}

// Downloads the set into outDir; with scanFolder set the job is that folder's
// scan through the API (as served by nginx), else made from the list file.
int EngineRun(bool durable, const std::string& listFile, const std::string& outDir, int port,
              const std::string& caFile, int parallel, const std::string& scanFolder) {
  using namespace solvane;
  gdrive::ClientOptions co;
  co.connectTo = {std::string(kAPIHost) + ":443:127.0.0.1:" + std::to_string(port)};
  co.caFile = caFile;
  auto client = gdrive::NewClient(kAPIKey, co);

  std::shared_ptr<gdrive::ScanOutput> result;
  if (scanFolder.empty()) {
    result = JobFromList(listFile);
  } else {
    const auto links = gdrive::ParseLinks(scanFolder);
    auto scanned = client->Scan(Context::Background(), links.Links, "office", nullptr);
    if (!scanned) {
      std::fprintf(stderr, "engine: scan failed: %s\n", scanned.error().message().c_str());
      return 2;
    }
    result = std::make_shared<gdrive::ScanOutput>(std::move(*scanned));
  }
  size_t files = 0;
  for (const auto& n : result->Nodes) files += n->IsFolder() ? 0 : 1;

  std::mutex mu;
  std::condition_variable cv;
  bool finished = false;
  engine::Manager m([&](const engine::Event& e) {
    if (e.Name != engine::kEventFinished) return;
    std::lock_guard lock(mu);
    finished = true;
    cv.notify_all();
  });
  m.OnFileError = [](const std::string& rel, const Error& err) {
    std::fprintf(stderr, "engine: %s failed: %s\n", rel.c_str(), err.message().c_str());
  };
  m.SetClient(client);
  if (auto st = m.Load(result); !st) return 2;
  engine::Options opts;
  opts.Dir = outDir;
  opts.Parallel = parallel;
  opts.Overwrite = true;
  opts.Retries = 3;
  opts.Durable = durable;
  if (auto st = m.Start(opts, std::nullopt); !st) {
    std::fprintf(stderr, "engine: %s\n", st.error().message().c_str());
    return 2;
  }
  {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, 30min, [&] { return finished; })) {
      std::fprintf(stderr, "engine: no end after 30 minutes\n");
      return 3;
    }
  }
  const auto s = m.summary();
  if (s.Files.Done != static_cast<int64_t>(files)) {
    std::fprintf(stderr, "engine: %lld of %zu files done, %lld failed\n",
                 static_cast<long long>(s.Files.Done), files, static_cast<long long>(s.Files.Failed));
    return 1;
  }
  return 0;
}

// ---- the comparison ----

struct Config {
  int big = 200;
  int64_t bigSize = 8 << 20;
  int small = 5000;
  int64_t smallSize = 16 << 10;
  int rounds = 5;
  int parallel = 4;
  std::string only;
  bool keep = false;
  bool checksum = true;       // the engine checks each file's MD5
  bool aria2Checksum = true;  // and so does aria2c
  // Compare the engine with and without its syncs instead of with aria2c.
  bool durability = false;
  // Compare the engine with curl instead.
  bool curl = false;
  // The dataset of many small files in one folder, scanned by the engine.
  int many = 0;
  // Where the downloads land; empty picks a memory-backed folder when one has
  // room, so a disk shared with other work adds no noise (and aria2c's fsync
  // of its control files costs what it would on an idle disk).
  std::string outRoot;
  // Bytes per second each connection gets from nginx; 0: no cap. Set, the
  // splitting sets are measured instead.
  int64_t perConnection = 0;
};

// Writes out everything the output's file system still holds dirty (the
// previous run's files, their removal), so that no run pays for another's
// writes: the synced engine's first sync would otherwise flush them.
void Settle(const fs::path& dir) {
  const int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)syncfs(fd);
  close(fd);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string SelfPath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

Outcome RunEngine(const Config& cfg, const fs::path& listFile, const fs::path& outDir, int port,
                  const std::string& caFile, bool durable = true) {
  std::vector<std::string> args{
      SelfPath(),           "--engine-run", listFile.string(),           outDir.string(),
      std::to_string(port), caFile,         std::to_string(cfg.parallel)};
  if (!durable) {
    args.emplace_back("nosync");
  } else if (cfg.many > 0) {
    args.push_back("scan:" + std::string(kManyFolder));
  }
  return RunChild(args, true);
}

Outcome RunAria2(const Config& cfg, const fs::path& inputFile, const fs::path& outDir,
                 const std::string& caFile) {
  fs::create_directories(outDir);
  std::vector<std::string> args{"aria2c",
                                "--no-conf=true",
                                "-j" + std::to_string(cfg.parallel),
                                "--input-file=" + inputFile.string(),
                                "--ca-certificate=" + caFile,
                                "--dir=" + outDir.string(),
                                "--async-dns=false",
                                "--allow-overwrite=true",
                                "--auto-file-renaming=false",
                                "--remote-time=true",
                                "--summary-interval=0",
                                "--console-log-level=warn"};
  if (cfg.perConnection > 0) {
    const std::string n = std::to_string(cfg.parallel);
    args.insert(args.end(), {"-x" + n, "-s" + n, "-k16M"});
  } else {
    args.emplace_back("-x1");
  }
  return RunChild(args, true);
}

Outcome RunCurl(const Config& cfg, const fs::path& configFile, const fs::path& outDir,
                const std::string& caFile) {
  fs::create_directories(outDir);
  return RunChild({"curl", "--parallel", "--parallel-max", std::to_string(cfg.parallel), "--silent",
                   "--show-error", "--fail", "--remote-time", "--cacert", caFile, "--output-dir",
                   outDir.string(), "--config", configFile.string()},
                  true);
}

// The --many set as the Drive API lists it: the folder's own metadata (served
// at its file path from dataDir) and pages of 1,000 files in listingDir.
bool WriteListing(const FileSet& set, const fs::path& dataDir, const fs::path& listingDir, bool checksum) {
  fs::create_directories(listingDir);
  {
    std::ofstream meta(dataDir / kManyFolder, std::ios::trunc);
    meta << R"({"id":")" << kManyFolder << R"(","name":")" << kSetFolder
         << R"(","mimeType":"application/vnd.google-apps.folder","modifiedTime":")" << kModified << "\"}";
    if (!meta.flush()) return false;
  }
  constexpr size_t kPage = 1000;
  for (size_t start = 0, page = 1; start < set.files.size(); start += kPage, ++page) {
    std::ofstream out(
        listingDir / (page == 1 ? std::string("page.json") : "page" + std::to_string(page) + ".json"),
        std::ios::trunc);
    out << "{";
    if (start + kPage < set.files.size()) out << R"("nextPageToken":")" << page + 1 << "\",";
    out << R"("files":[)";
    for (size_t i = start; i < std::min(start + kPage, set.files.size()); ++i) {
      const auto& f = set.files[i];
      if (i > start) out << ',';
      out << R"({"id":")" << f.id << R"(","name":")" << f.id
          << R"(","mimeType":"application/octet-stream","size":")" << f.size << R"(","modifiedTime":")"
          << kModified << '"';
      if (checksum) out << R"(,"md5Checksum":")" << f.md5 << '"';
      out << '}';
    }
    out << "]}";
    if (!out.flush()) return false;
  }
  return true;
}

bool CompareSet(const Config& cfg, const FileSet& set, const fs::path& work, const fs::path& outRoot,
                const fs::path& dataDir, int port, const std::string& caFile) {
  const fs::path listFile = work / (set.key + ".list");
  const fs::path inputFile = work / (set.key + ".aria2");
  const fs::path curlFile = work / (set.key + ".curl");
  {
    std::ofstream list(listFile, std::ios::trunc);
    std::ofstream input(inputFile, std::ios::trunc);
    std::ofstream curl(curlFile, std::ios::trunc);
    for (const auto& f : set.files) {
      list << f.id << ' ' << f.size << ' ' << (cfg.checksum ? f.md5 : "-") << '\n';
      input << "https://127.0.0.1:" << port << "/drive/v3/files/" << f.id << URLQuery() << "\n  out=" << f.id
            << '\n';
      if (cfg.checksum && cfg.aria2Checksum) input << "  checksum=md5=" << f.md5 << '\n';
      curl << "url = \"https://127.0.0.1:" << port << "/drive/v3/files/" << f.id << URLQuery()
           << "\"\noutput = \"" << f.id << "\"\n";
    }
  }
  const double mib = static_cast<double>(set.bytes) / (1 << 20);
  std::printf("%s: %zu files, %.0f MiB, %d rounds, MD5 checked by the engine: %s, by aria2c: %s\n",
              set.label.c_str(), set.files.size(), mib, cfg.rounds, cfg.checksum ? "yes" : "no",
              cfg.checksum && cfg.aria2Checksum ? "yes" : "no");
  std::fflush(stdout);

  std::vector<double> oursWall, oursCpu, theirWall, theirCpu;
  double oursPeak = 0;
  // Durability: the unsynced run plus one sync of what it left in memory.
  std::vector<double> flushedWall;
  for (int r = 0; r < cfg.rounds; ++r) {
    Outcome ours, theirs;
    // Alternate who goes first, so neither always follows the other's writes.
    for (int side = 0; side < 2; ++side) {
      const bool engineTurn = (side == 0) == (r % 2 == 0);
      const fs::path out = outRoot / "out";
      fs::remove_all(out);
      Settle(outRoot);
      if (engineTurn) {
        ours = RunEngine(cfg, listFile, out, port, caFile);
        ours.ok = ours.ok && Verify(set, dataDir, out / kSetFolder, "engine");
      } else if (cfg.curl) {
        theirs = RunCurl(cfg, curlFile, out / kSetFolder, caFile);
        theirs.ok = theirs.ok && Verify(set, dataDir, out / kSetFolder, "curl");
      } else if (cfg.durability) {
        theirs = RunEngine(cfg, listFile, out, port, caFile, false);
        const auto s0 = std::chrono::steady_clock::now();
        Settle(outRoot);
        flushedWall.push_back(theirs.wall +
                              std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count());
        theirs.ok = theirs.ok && Verify(set, dataDir, out / kSetFolder, "engine without syncs");
      } else {
        theirs = RunAria2(cfg, inputFile, out / kSetFolder, caFile);
        theirs.ok = theirs.ok && Verify(set, dataDir, out / kSetFolder, "aria2c");
      }
      fs::remove_all(out);
    }
    std::printf("  round %d: engine %.2f s (%.2f s CPU), %s %.2f s (%.2f s CPU)\n", r + 1, ours.wall,
                ours.cpu,
                cfg.durability ? "without syncs"
                : cfg.curl     ? "curl"
                               : "aria2c",
                theirs.wall, theirs.cpu);
    std::fflush(stdout);
    if (!ours.ok || !theirs.ok) {
      std::printf("FAIL %s: a download failed (engine %s, aria2c %s)\n", set.label.c_str(),
                  ours.ok ? "ok" : "failed", theirs.ok ? "ok" : "failed");
      return false;
    }
    oursWall.push_back(ours.wall);
    oursCpu.push_back(ours.cpu);
    oursPeak = std::max(oursPeak, ours.peakMiB);
    theirWall.push_back(theirs.wall);
    theirCpu.push_back(theirs.cpu);
  }
  const double ow = Median(oursWall), oc = Median(oursCpu), tw = Median(theirWall), tc = Median(theirCpu);
  const char* other = cfg.durability ? "without syncs" : cfg.curl ? "curl" : "aria2c";
  std::printf("  medians: engine %.2f s, %.0f MiB/s, %.2f s CPU; %s %.2f s, %.0f MiB/s, %.2f s CPU\n", ow,
              mib / ow, oc, other, tw, mib / tw, tc);
  const double wallRatio = ow / tw;
  const double cpuRatio = oc / tc;
  if (cfg.many > 0) {
    std::printf("%s %s (scan included) CPU ratio engine/curl %.3f, wall ratio %.3f (targets <= 1.5)\n",
                cpuRatio <= 1.5 && wallRatio <= 1.5 ? "PASS" : "FAIL", set.label.c_str(), cpuRatio,
                wallRatio);
    std::printf("%s %s engine peak resident memory %.0f MiB (target <= 150)\n",
                oursPeak <= 150 ? "PASS" : "FAIL", set.label.c_str(), oursPeak);
    std::fflush(stdout);
    return true;
  }
  if (cfg.curl) {
    std::printf("%s %s CPU ratio engine/curl %.3f (target <= 1.5), wall ratio %.3f\n",
                cpuRatio <= 1.5 ? "PASS" : "FAIL", set.label.c_str(), cpuRatio, wallRatio);
    std::fflush(stdout);
    return true;
  }
  if (cfg.durability) {
    std::printf("%s %s wall ratio synced/unsynced %.3f (target <= 1.10), CPU ratio %.3f\n",
                wallRatio <= 1.10 ? "PASS" : "FAIL", set.label.c_str(), wallRatio, cpuRatio);
    // What writing the set to the disk once costs: the floor of any durable run.
    std::printf("  synced / (unsynced, then one sync of the file system): %.3f\n", ow / Median(flushedWall));
    std::fflush(stdout);
    return true;
  }
  std::printf("%s %s wall ratio engine/aria2c %.3f (target <= 1.05)\n", wallRatio <= 1.05 ? "PASS" : "FAIL",
              set.label.c_str(), wallRatio);
  std::printf("%s %s CPU ratio engine/aria2c %.3f (target <= 1.0)\n", cpuRatio <= 1.0 ? "PASS" : "FAIL",
              set.label.c_str(), cpuRatio);
  std::fflush(stdout);
  return true;
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: engine_throughput_bench [--big N] [--big-size BYTES] [--small N] [--small-size BYTES]\n"
      "         [--rounds R] [--parallel P] [--only big|small] [--out-root DIR] [--quick] [--keep]\n"
      "         [--no-checksum] [--plain-aria2c] [--durability] [--split RATE[K|M]] [--curl]\n"
      "         [--many] [--many-files N]\n");
  return 2;
}

bool ParseArgs(int argc, char** argv, Config& cfg) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--quick") {
      cfg.big = 20;
      cfg.small = 500;
      cfg.rounds = 3;
      continue;
    }
    if (a == "--keep") {
      cfg.keep = true;
      continue;
    }
    if (a == "--no-checksum") {
      cfg.checksum = false;
      continue;
    }
    if (a == "--durability") {
      cfg.durability = true;
      continue;
    }
    if (a == "--curl") {
      cfg.curl = true;
      continue;
    }
    if (a == "--many") {
      cfg.many = cfg.many > 0 ? cfg.many : 100'000;
      cfg.curl = true;
      continue;
    }
    if (a == "--plain-aria2c") {
      cfg.aria2Checksum = false;
      continue;
    }
    if (i + 1 >= argc) return false;
    const std::string v = argv[++i];
    char* end = nullptr;
    const long long n = std::strtoll(v.c_str(), &end, 10);
    const bool number = end != v.c_str() && *end == '\0' && n >= 0;
    if (a == "--split") {
      char* unit = nullptr;
      const double rate = std::strtod(v.c_str(), &unit);
      const std::string_view u = unit;
      const double scale = u.empty() ? 1 : u == "K" ? 1024 : u == "M" ? 1 << 20 : 0;
      if (rate <= 0 || scale == 0) return false;
      cfg.perConnection = static_cast<int64_t>(rate * scale);
    } else if (a == "--only" && (v == "big" || v == "small")) {
      cfg.only = v;
    } else if (a == "--out-root") {
      cfg.outRoot = v;
    } else if (!number) {
      return false;
    } else if (a == "--big") {
      cfg.big = static_cast<int>(n);
    } else if (a == "--big-size" && n > 0) {
      cfg.bigSize = n;
    } else if (a == "--small") {
      cfg.small = static_cast<int>(n);
    } else if (a == "--small-size" && n > 0) {
      cfg.smallSize = n;
    } else if (a == "--many-files" && n > 0) {
      cfg.many = static_cast<int>(n);
      cfg.curl = true;
    } else if (a == "--rounds" && n > 0) {
      cfg.rounds = static_cast<int>(n);
    } else if (a == "--parallel" && n > 0) {
      cfg.parallel = static_cast<int>(n);
    } else {
      return false;
    }
  }
  return true;
}

// /dev/shm when it has room for one set's downloads twice over; else empty.
std::string MemoryFolder(int64_t bytes) {
  struct statvfs st {};
  if (::statvfs("/dev/shm", &st) != 0 || ::access("/dev/shm", W_OK) != 0) return {};
  const auto free = static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
  return free > 2 * bytes + (256 << 20) ? "/dev/shm" : std::string();
}

bool HaveProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  for (const std::string_view dir : {std::string_view("/usr/sbin"), std::string_view("/sbin")}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const auto dir = rest.substr(0, colon);
    if (!dir.empty() && ::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 7 || argc == 8) && std::string_view(argv[1]) == "--engine-run") {
    const std::string_view last = argc == 8 ? argv[7] : "";
    const bool durable = last != "nosync";
    const std::string scan = last.starts_with("scan:") ? std::string(last.substr(5)) : std::string();
    return EngineRun(durable, argv[2], argv[3], std::atoi(argv[4]), argv[5], std::atoi(argv[6]), scan);
  }
  Config cfg;
  if (!ParseArgs(argc, argv, cfg)) return Usage();
  for (const char* tool : {"nginx", "aria2c", "curl"}) {
    if (!HaveProgram(tool)) {
      std::printf("FAIL %s is not installed (scripts/install-deps installs it)\n", tool);
      return 1;
    }
  }
  // nginx lives in /usr/sbin, which is not on every user's PATH.
  if (const char* path = std::getenv("PATH"); path != nullptr && !std::string_view(path).empty()) {
    const std::string withSbin = std::string(path) + ":/usr/sbin:/sbin";
    ::setenv("PATH", withSbin.c_str(), 1);
  }

  std::string pattern = (fs::temp_directory_path() / "solvane-throughput-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    std::printf("FAIL cannot make a temporary folder\n");
    return 1;
  }
  const fs::path work = pattern;
  const fs::path dataDir = work / "data";
  fs::create_directories(dataDir);
  // A copy of the test CA's files that lives as long as the work folder, so a
  // kept folder can be served again by hand.
  solvane::testing::TestCa ca;
  {
    const auto& made = solvane::testing::GetTestCa();
    const fs::path tls = work / "tls";
    fs::create_directories(tls);
    std::error_code ec;
    for (const auto& f : {made.caFile, made.certFile, made.keyFile})
      fs::copy_file(f, tls / fs::path(f).filename(), fs::copy_options::overwrite_existing, ec);
    ca = {tls.string(), (tls / fs::path(made.caFile).filename()).string(),
          (tls / fs::path(made.certFile).filename()).string(),
          (tls / fs::path(made.keyFile).filename()).string()};
  }

  std::vector<FileSet> sets;
  bool ok = true;
  if (cfg.perConnection > 0) {
    auto one = MakeSet(dataDir, "one", 'b', 1, int64_t{128} << 20, 1);
    auto mixed = MakeSet(dataDir, "mixed", 'm', 24, int64_t{1} << 20, 5000);
    ok = one.has_value() && mixed.has_value();
    if (ok) {
      one->label = "one 128 MiB file";
      mixed->label = "128 MiB among 24 of 1 MiB";
      mixed->files.push_back(one->files.front());
      mixed->bytes += one->bytes;
      sets.push_back(std::move(*one));
      sets.push_back(std::move(*mixed));
    }
  } else if (cfg.many > 0) {
    auto s = MakeSet(dataDir, "many", 'n', cfg.many, 1024, 2'000'000);
    ok = s.has_value() && WriteListing(*s, dataDir, work / "listing", cfg.checksum);
    if (s) {
      s->label = std::to_string(cfg.many) + " files of 1 KiB in one folder";
      sets.push_back(std::move(*s));
    }
  } else if (cfg.only != "small" && cfg.big > 0) {
    auto s = MakeSet(dataDir, "big", 'b', cfg.big, cfg.bigSize, 1);
    ok = ok && s.has_value();
    if (s) sets.push_back(std::move(*s));
  }
  if (ok && cfg.perConnection == 0 && cfg.many == 0 && cfg.only != "big" && cfg.small > 0) {
    auto s = MakeSet(dataDir, "small", 's', cfg.small, cfg.smallSize, 1'000'000);
    ok = ok && s.has_value();
    if (s) sets.push_back(std::move(*s));
  }

  fs::path outRoot;
  if (ok) {
    int64_t largest = 0;
    for (const auto& set : sets) largest = std::max(largest, set.bytes);
    std::string base = cfg.outRoot.empty() ? MemoryFolder(largest) : cfg.outRoot;
    if (base.empty()) base = work.string();
    std::string outPattern = (fs::path(base) / "solvane-throughput-out-XXXXXX").string();
    if (mkdtemp(outPattern.data()) == nullptr) {
      std::printf("FAIL cannot make a folder in %s\n", base.c_str());
      ok = false;
    } else {
      outRoot = outPattern;
      std::printf("downloads go to %s\n", outRoot.c_str());
    }
  }

  Nginx nginx;
  if (ok && !nginx.Start(work / "nginx", dataDir, ca, cfg.perConnection,
                         cfg.many > 0 ? work / "listing" : fs::path())) {
    std::printf("FAIL could not start nginx\n");
    ok = false;
  }
  int rc = ok ? 0 : 1;
  for (const auto& set : sets) {
    if (!ok) break;
    if (!CompareSet(cfg, set, work, outRoot, dataDir, nginx.port(), ca.caFile)) rc = 1;
  }
  nginx.Stop();
  if (!outRoot.empty()) {
    std::error_code ec;
    fs::remove_all(outRoot, ec);
  }
  if (cfg.keep) {
    std::printf("kept %s\n", work.c_str());
  } else {
    std::error_code ec;
    fs::remove_all(work, ec);
  }
  return rc;
}
