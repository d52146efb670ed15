#include "settings/settings.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <mutex>

#include <sodium.h>

#include "base/strings.h"
#include "platform/dirs.h"
#include "platform/protect.h"

namespace solvane::settings {

namespace {

using F = Field<Settings>;

// Key order of the file and of the page's record.
constexpr std::array<F, 18> kFields{{
    {"downloadDir", &Settings::DownloadDir},
    {"speedLimitKB", &Settings::SpeedLimitKB},
    {"parallel", &Settings::Parallel},
    {"apiKey", &Settings::APIKey},
    {"theme", &Settings::Theme},
    {"overwrite", &Settings::Overwrite},
    {"docsFormat", &Settings::DocsFormat},
    {"preventSleep", &Settings::PreventSleep},
    {"openWhenDone", &Settings::OpenWhenDone},
    {"retries", &Settings::Retries},
    {"recentLinks", &Settings::RecentLinks},
    {"installId", &Settings::InstallID},
    {"reportedId", &Settings::ReportedID},
    {"termsAccepted", &Settings::TermsAccepted, true},
    {"seenNotices", &Settings::SeenNotices, true},
    {"dismissedNotices", &Settings::DismissedNotices, true},
    {"lastVersion", &Settings::LastVersion, true},
    {"pendingUpdate", &Settings::PendingUpdate, true},
}};

std::string toBase64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// Standard base64 with padding, nothing else allowed.
std::optional<std::string> fromBase64(const std::string& text) {
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// The plain key for what the file holds: protected keys are opened; anything
// that isn't one is a plain key from an older file.
std::string revealKey(const std::string& stored) {
  if (stored.empty()) return stored;
  auto sealed = fromBase64(stored);
  if (!sealed) return stored;
  auto plain = platform::Unprotect(*sealed);
  if (!plain) return stored;
  return std::move(*plain);
}

Error errnoError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> readAll(const std::filesystem::path& file) {
  // Non-blocking open and a type check: a FIFO or device in the file's place
  // must not hang start-up.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  std::array<char, 65536> buf{};
  while (true) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
  }
  return out;
}

// Creates dir and its missing parents with mode 0755 (less the umask).
Status makeFolders(const std::filesystem::path& dir) {
  std::filesystem::path p;
  for (const auto& part : dir) {
    p /= part;
    if (::mkdir(p.c_str(), 0755) != 0 && errno != EEXIST)
      return Fail(errnoError("creating " + p.string(), errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(errnoError("creating " + dir.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail("creating " + dir.string() + ": not a folder");
  return Ok();
}

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(std::strerror(errno));
    if (n == 0) return Fail("short write");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Saves in this process follow one another; the file lock below also keeps
// other processes out of the temporary file.
std::mutex& saveMutex() {
  static std::mutex mu;
  return mu;
}

// Writes bytes to "<file>.tmp" and renames it over file. The temporary file is
// locked while it is written; a writer that waited for the lock and finds the
// name now belongs to a newer file (the previous holder renamed its file away)
// starts over on the new one.
Status writeReplace(const std::filesystem::path& file, const std::string& bytes) {
  const auto tmp = std::filesystem::path(file.string() + ".tmp");
  while (true) {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return Fail(errnoError("creating " + tmp.string(), errno));
    while (::flock(fd.get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(errnoError("locking " + tmp.string(), errno));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) return Fail(errnoError("checking " + tmp.string(), errno));
    if (::lstat(tmp.c_str(), &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
      continue;  // renamed away while we waited
    }
    if (::ftruncate(fd.get(), 0) != 0) return Fail(errnoError("writing " + tmp.string(), errno));
    if (::fchmod(fd.get(), 0600) != 0) return Fail(errnoError("writing " + tmp.string(), errno));
    if (auto st = writeAll(fd.get(), bytes); !st) return Fail(st.error().Wrap("writing " + tmp.string()));
    if (::fsync(fd.get()) != 0) return Fail(errnoError("writing " + tmp.string(), errno));
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
      return Fail(errnoError("replacing " + file.string(), errno));
    }
    return Ok();  // closing the descriptor releases the lock
  }
}

}  // namespace

Settings Defaults() {
  Settings s;
  auto home = platform::HomeDir();
  s.DownloadDir = home ? (*home / "Downloads" / "Solvane").string() : std::string(".");
  s.Parallel = 3;
  s.Theme = "dark";
  s.DocsFormat = "office";
  s.PreventSleep = true;
  s.Retries = 3;
  return s;
}

Result<std::filesystem::path> Path() {
  auto config = platform::ConfigDir();
  if (!config) return Fail(config.error().Wrap("settings"));
  return *config / "SolvaneDownloader" / "settings.json";
}

Settings Settings::Normalize() const {
  Settings s = *this;
  if (TrimSpace(s.DownloadDir).empty()) s.DownloadDir = Defaults().DownloadDir;
  if (s.Parallel < 1) s.Parallel = 1;
  if (s.Parallel > 8) s.Parallel = 8;
  if (s.SpeedLimitKB < 0) s.SpeedLimitKB = 0;
  if (s.Theme != "light" && s.Theme != "system") s.Theme = "dark";
  if (s.DocsFormat != "pdf") s.DocsFormat = "office";
  if (static_cast<uint32_t>(s.Retries) > 10) s.Retries = 3;  // negatives wrap to large values
  s.APIKey = std::string(TrimSpace(s.APIKey));
  if (s.RecentLinks && s.RecentLinks->size() > kMaxRecent) s.RecentLinks->resize(kMaxRecent);
  return s;
}

void Settings::AddRecent(std::string_view link) {
  std::string trimmed(TrimSpace(link));
  if (trimmed.empty()) return;
  std::vector<std::string> list{trimmed};
  if (RecentLinks) {
    for (const auto& entry : *RecentLinks) {
      if (list.size() >= kMaxRecent) break;
      if (entry != trimmed) list.push_back(entry);
    }
  }
  RecentLinks = std::move(list);
}

Settings Settings::KeepIdentity(const Settings& old) const {
  Settings s = *this;
  s.RecentLinks = old.RecentLinks;
  s.InstallID = old.InstallID;
  s.ReportedID = old.ReportedID;
  s.TermsAccepted = old.TermsAccepted;
  s.SeenNotices = old.SeenNotices;
  s.DismissedNotices = old.DismissedNotices;
  s.LastVersion = old.LastVersion;
  s.PendingUpdate = old.PendingUpdate;
  return s;
}

NoticeList AddNotice(const NoticeList& list, int64_t id) {
  if (list && std::find(list->begin(), list->end(), id) != list->end()) return list;
  std::vector<int64_t> out = list.value_or(std::vector<int64_t>{});
  out.push_back(id);
  if (out.size() > kMaxNotices) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(kMaxNotices));
  return out;
}

Settings Decode(std::string_view data, Settings base) {
  (void)DecodeText(base, data, std::span<const F>(kFields));  // what decodes, decodes
  return base;
}

std::string Encode(const Settings& settings) {
  return WriteJSON(EncodeRecord(settings, std::span<const F>(kFields)), 2);
}

Settings Load() {
  Settings s = Defaults();
  auto path = Path();
  if (!path) return s;
  auto data = readAll(*path);
  if (!data) return s;
  s = Decode(*data, std::move(s));
  s.APIKey = revealKey(s.APIKey);
  return s.Normalize();
}

Status Save(const Settings& settings) {
  auto path = Path();
  if (!path) return Fail(path.error());
  SOLVANE_TRY(makeFolders(path->parent_path()));
  Settings stored = settings;
  if (!stored.APIKey.empty()) {
    auto sealed = platform::Protect(stored.APIKey);
    if (!sealed) return Fail(sealed.error().Wrap("protecting the API key"));
    stored.APIKey = toBase64(*sealed);
  }
  const std::string bytes = Encode(stored);
  std::lock_guard lock(saveMutex());
  return writeReplace(*path, bytes);
}

Json ToJSON(const Settings& settings) { return EncodeRecord(settings, std::span<const F>(kFields)); }

Result<Settings> FromJSON(const Json& value) {
  Settings s;
  if (auto st = DecodeRecord(s, value, std::span<const F>(kFields)); !st) {
    return Fail(st.error().Wrap("settings"));
  }
  return s;
}

}  // namespace solvane::settings
