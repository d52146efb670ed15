/*
 * Decides whether an update offer may be used and fetches its installer. Download runs Verify
 * before it touches disk or network, makes the folder private, and returns at once if a matching
 * installer is already there. Otherwise it streams the body into a ".part" file, hashing as it
 * goes, and renames that file only after size and SHA-256 agree with the offer. openedFileMatches
 * applies the same size and hash test to a file already on disk. Refusals carry kUpdateRejected,
 * while most file-system failures carry a PathError.
 */
#include "cloud/update.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include "base/base64.h"
#include "base/fd_linux.h"
#include "base/files.h"
#include "cloud/build_config.h"
#include "platform/dirs.h"

namespace solvane::cloud {
namespace {

constexpr size_t kChunk = size_t{256} * 1024;
// Least time between two progress reports in the middle of a download.
constexpr auto kProgressEvery = std::chrono::milliseconds(150);

Error Rejected(std::string_view detail) {
  return Error(kUpdateRejected).WrapAs(fmt::format("{}: {}", kUpdateRejected.message, detail));
}

Error PathErr(std::string_view op, const std::filesystem::path& p, int code) {
  return MakeSysError(op, p, code).Attach(std::make_shared<PathError>(std::string(op), p.string(), code));
}

// A failure of the base file helpers, marked as one on a single path.
Error OnPath(const Error& e) {
  // An error without a SysError inside still gets a PathError, with empty names and code 0, so a
  // caller looking for that type finds one.
  const auto* sys = e.As<SysError>();
  return e.Attach(sys != nullptr ? std::make_shared<PathError>(sys->op, sys->path, sys->code)
                                 : std::make_shared<PathError>("", "", 0));
}

bool SodiumReady() {
  // The static runs sodium_init once, even with several threads. It returns 1 when the library was
  // already set up, hence >= 0; a failure is remembered for the life of the process.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

// Used for hex digests, where "AB" and "ab" mean the same byte. Only A to Z are folded, whatever
// the locale.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The URL must parse and its scheme be written "https".
bool HttpsURL(const std::string& url) {
  if (url.rfind("https:", 0) != 0) return false;
  CURLU* h = curl_url();
  if (h == nullptr) return false;
  const bool ok = curl_url_set(h, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  curl_url_cleanup(h);
  return ok;
}

class HashFile {
 public:
  HashFile() { crypto_hash_sha256_init(&state_); }
  void Add(const char* data, size_t n) {
    crypto_hash_sha256_update(&state_, reinterpret_cast<const unsigned char*>(data), n);
  }
  // Finalises the state, so call it once, after the last Add.
  std::string Hex() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_, digest);
    return codec::HexLower(digest, sizeof digest);
  }

 private:
  crypto_hash_sha256_state state_{};
};

// write may take fewer bytes than asked, so the loop moves on by what was taken until nothing is
// left. An interrupted call is repeated.
Status WriteAll(int fd, const char* data, size_t n, const std::filesystem::path& p) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(PathErr("write", p, errno));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

}  // namespace

// Signatures are checked over exactly this text, so changing a separator, the field order or a
// prefix makes existing offers fail. The first form leaves out Mandatory and ExpiresAt, so its
// signature says nothing about them.
std::string SigningText(const Update& u, Update::Form form) {
  if (form == Update::Form::kV1) {
    return fmt::format("solvane-update-v1\n{}\n{}\n{}\n{}", u.Version, u.SHA256, u.Size, u.URL);
  }
  return fmt::format("solvane-update-v2\n{}\n{}\n{}\n{}\n{}\n{}", u.Version, u.SHA256, u.Size, u.URL,
                     u.Mandatory ? "true" : "false", u.ExpiresAt);
}

namespace {

struct VersionParts {
  std::array<int, 3> numbers{};
  bool preRelease = false;
};

std::optional<VersionParts> ParseVersion(std::string_view v) {
  // At most four digits a part keeps each number within 9999, so the conversion to int can't
  // overflow. A hyphen needs at least one character after it, so an empty suffix means there was
  // none.
  static const RE2 kForm(R"((\d{1,4})\.(\d{1,4})\.(\d{1,4})(-[0-9A-Za-z][0-9A-Za-z.-]*)?)");
  VersionParts p;
  std::string suffix;
  if (!RE2::FullMatch(re2::StringPiece(v.data(), v.size()), kForm, &p.numbers[0], &p.numbers[1],
                      &p.numbers[2], &suffix)) {
    return std::nullopt;
  }
  p.preRelease = !suffix.empty();
  return p;
}

}  // namespace

std::optional<int> CompareVersions(std::string_view a, std::string_view b) {
  const auto pa = ParseVersion(a);
  const auto pb = ParseVersion(b);
  if (!pa || !pb) return std::nullopt;
  // Arrays compare element by element as numbers: 1.10.0 against 1.9.3 is settled by 10 > 9 and
  // gives 1, where a text comparison would say the opposite.
  if (pa->numbers != pb->numbers) return pa->numbers < pb->numbers ? -1 : 1;
  if (pa->preRelease == pb->preRelease) return 0;
  return pa->preRelease ? -1 : 1;
}

std::string installerName(std::string_view version) {
  return fmt::format("SolvaneDownloader-Setup-{}.exe", version);
}

Result<Update::Form> Update::Verify() const {
  return Verify(VerifyOptions{std::string(build::kUpdatePublicKey), std::string(build::kAppVersion), {}});
}

Result<Update::Form> Update::Verify(const VerifyOptions& options) const {
  // Stricter than ParseVersion: an offer may not carry a pre-release suffix, though the running
  // copy may.
  static const RE2 kVersion(R"(^\d{1,4}\.\d{1,4}\.\d{1,4}$)");
  if (!SodiumReady()) return Fail(Rejected("no update key in this build"));
  const auto key = FromBase64(options.publicKey);
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    return Fail(Rejected("no update key in this build"));
  }
  const auto sig = FromBase64(Signature);
  // Reads through sig and key without checking them, and libsodium takes both lengths for granted.
  // Call it only after both have been decoded and their sizes compared.
  auto signs = [&](Form form) {
    const std::string text = SigningText(*this, form);
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                       reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                       reinterpret_cast<const unsigned char*>(key->data())) == 0;
  };
  if (!sig || sig->size() != crypto_sign_BYTES) return Fail(Rejected("bad signature"));
  Form form = Form::kV2;
  // The second form is tried first, and the form whose text matches the signature is the one
  // returned. An offer of the first form leaves expires empty, so the expiry test below doesn't
  // apply to it.
  if (!signs(Form::kV2)) {
    if (!signs(Form::kV1)) return Fail(Rejected("bad signature"));
    form = Form::kV1;
  }
  std::optional<SysTime> expires;
  if (form == Form::kV2) {
    auto t = ParseRFC3339(ExpiresAt);
    if (t) expires = *t;
  }
  // A second-form expiry that can't be parsed is refused here rather than taken as no expiry. Only
  // the length of SHA256 is checked; a value with non-hex characters can't equal a computed digest
  // later.
  if (!RE2::FullMatch(Version, kVersion) || Size <= 0 || SHA256.size() != 64 ||
      (form == Form::kV2 && !expires)) {
    return Fail(Rejected("incomplete offer"));
  }
  if (!HttpsURL(URL)) return Fail(Rejected("download link isn't https"));
  // The expiry instant itself already counts as expired. Without options.now the system clock
  // decides.
  if (expires && options.now.value_or(std::chrono::system_clock::now()) >= *expires) {
    return Fail(Rejected(fmt::format("the offer expired at {}", ExpiresAt)));
  }
  // A replayed older offer must never take a user back to an older version.
  const auto order = CompareVersions(Version, options.running);
  if (!order)
    return Fail(Rejected(fmt::format("this copy's version \"{}\" can't be compared", options.running)));
  // The same version is refused too. A copy running 1.4.0-dev does accept 1.4.0, since the suffix
  // makes it the older one.
  if (*order <= 0) {
    return Fail(
        Rejected(fmt::format("version {} isn't newer than this copy ({})", Version, options.running)));
  }
  return form;
}

bool openedFileMatches(int fd, const Update& u) {
  struct stat st {};
  // The cheap size test comes first, so a file of the wrong length is never hashed.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != u.Size) return false;
  if (!SodiumReady()) return false;
  HashFile hash;
  std::vector<char> buf(kChunk);
  int64_t total = 0;
  for (off_t at = 0;;) {
    // pread: the descriptor's offset stays where it was.
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    hash.Add(buf.data(), static_cast<size_t>(n));
    at += n;
    total += n;
  }
  // The bytes read are counted again because the file may have grown or shrunk since fstat.
  return total == u.Size && EqualFoldASCII(hash.Hex(), u.SHA256);
}

Status verifyOpenedInstaller(int fd, const Update& u) {
  if (!openedFileMatches(fd, u)) return Fail(Rejected("file doesn't match"));
  return Ok();
}

// A file that can't be opened, a missing one included, is simply no match, so Download goes on to
// fetch it.
bool fileMatches(const std::filesystem::path& path, const Update& u) {
  // Never through a link, and never waiting on a FIFO put in its place.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd.valid() && openedFileMatches(fd.get(), u);
}

std::filesystem::path updatesDirIn(const std::optional<std::filesystem::path>& cacheDir,
                                   const std::filesystem::path& tempDir, unsigned uid) {
  // With no cache folder, a temporary folder /tmp and user id 1000 give
  // /tmp/SolvaneDownloader-1000/updates.
  if (cacheDir) return *cacheDir / "SolvaneDownloader" / "updates";
  // A shared folder: a name of this user's own, which Download refuses to
  // use unless it is ours and closed to others.
  return tempDir / fmt::format("SolvaneDownloader-{}", uid) / "updates";
}

std::filesystem::path updatesDir() {
  auto cache = platform::CacheDir();
  auto temp = platform::TempDir();
  return updatesDirIn(cache ? std::optional(*cache) : std::nullopt,
                      temp ? *temp : std::filesystem::path("/tmp"), ::geteuid());
}

Status makePrivateFolder(const std::filesystem::path& folder) {
  if (auto made = MakeDirs(folder, 0700); !made) return Fail(OnPath(made.error()));
  std::error_code ec;
  // Links are resolved first, so the walk upwards below checks the folders that really hold this
  // one, not those named in the path given.
  const std::filesystem::path real = std::filesystem::canonical(folder, ec);
  if (ec) return Fail(PathErr("resolve", folder, ec.value()));
  const uid_t me = ::geteuid();

  // The folder itself: a folder of ours that nobody else may enter. One made
  // with looser bits by an earlier version is closed.
  UniqueFd dir(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // Owner, mode and chmod all go through this one descriptor, so they concern the same folder even
  // if the name is changed meanwhile.
  if (!dir.valid()) return Fail(PathErr("open", folder, errno));
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return Fail(PathErr("stat", folder, errno));
  if (st.st_uid != me) return Fail(PathErr("check owner of", folder, EPERM));
  // Any group or other bit counts: 0755 & 077 leaves 055, so the folder is set to 0700.
  if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return Fail(PathErr("chmod", folder, errno));

  // Every folder above it: only we or the system may change what it holds
  // (a shared folder such as /tmp only with the sticky bit, which keeps
  // others from moving our entries). Otherwise another user could swap the
  // updates folder, or a file in it, for one of theirs.
  for (std::filesystem::path p = real.parent_path();; p = p.parent_path()) {
    if (::stat(p.c_str(), &st) != 0) return Fail(PathErr("stat", p, errno));
    // A root-owned /tmp with mode 1777 passes because of its sticky bit; a folder with mode 0775
    // and no sticky bit is refused, as its group could rename entries.
    const bool othersWrite = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
    if ((st.st_uid != me && st.st_uid != 0) || othersWrite) {
      return Fail(PathErr("check owner of", p, EPERM));
    }
    // The root is checked as well before the loop ends. Its parent path is itself, so without this
    // break the loop would never finish.
    if (p == p.root_path()) break;
  }
  return Ok();
}

Result<std::filesystem::path> Update::Download(const Context& ctx, const std::filesystem::path& folder,
                                               const Progress& progress) const {
  return Download(ctx, folder, progress,
                  DownloadOptions{BuiltInService(), std::string(build::kUpdatePublicKey),
                                  std::string(build::kAppVersion)});
}

Result<std::filesystem::path> Update::Download(const Context& ctx, const std::filesystem::path& folder,
                                               const Progress& progress,
                                               const DownloadOptions& options) const {
  // Comes before any use of Version, URL or Size: the version becomes part of a file name below,
  // and its strict form keeps slashes out of it.
  if (auto verified = Verify(VerifyOptions{options.publicKey, options.running, {}}); !verified) {
    return Fail(verified.error());
  }
  SOLVANE_TRY(makePrivateFolder(folder));
  const std::filesystem::path target = folder / installerName(Version);
  if (fileMatches(target, *this)) {
    // Nothing is fetched, but the caller still sees a finished download.
    if (progress) progress(Size, Size);
    return target;
  }

  const net::Client http = newHTTPClient(options.transport, std::nullopt);
  auto resp = http.Get(ctx, URL);
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) {
    resp->body.Close();
    return Fail(Error(fmt::format("download failed (HTTP {})", resp->status)));
  }

  std::filesystem::path part = target;
  part += ".part";
  // Made afresh: whatever has the name (a left-over, a link, a FIFO) is
  // removed, never opened or written through.
  if (::unlink(part.c_str()) != 0 && errno != ENOENT) return Fail(PathErr("remove", part, errno));
  // O_EXCL makes the open fail if the name was taken again after the unlink, so the descriptor is
  // always that of a new file.
  const int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathErr("open", part, errno));
  // Every failure from here on leaves no partial file behind.
  auto abandon = [&](Error e, bool open) {
    if (open) ::close(fd);
    ::unlink(part.c_str());
    return Fail(std::move(e));
  };

  HashFile hash;
  std::vector<char> buf(kChunk);
  int64_t total = 0;
  bool reported = false;
  Clock::time_point lastReport{};
  for (;;) {
    auto n = resp->body.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return abandon(n.error(), true);
    if (*n == 0) break;
    total += static_cast<int64_t>(*n);
    // Tested before the write, so the partial file never grows beyond Size however much the server
    // sends.
    if (total > Size) {
      resp->body.Close();
      return abandon(Rejected("file is larger than announced"), true);
    }
    hash.Add(buf.data(), *n);
    if (auto w = WriteAll(fd, buf.data(), *n, part); !w) return abandon(w.error(), true);
    if (progress) {
      const auto now = Clock::now();
      // The first chunk is reported at once, later ones only when more than kProgressEvery has
      // passed; the call after the checks reports the end.
      if (!reported || now - lastReport > kProgressEvery) {
        reported = true;
        lastReport = now;
        progress(total, Size);
      }
    }
  }
  resp->body.Close();
  if (::close(fd) != 0) return abandon(PathErr("close", part, errno), false);
  // A body that ended early is caught here by its total, before the hash is looked at.
  if (total != Size || !EqualFoldASCII(hash.Hex(), SHA256))
    return abandon(Rejected("file doesn't match"), false);
  if (progress) progress(total, Size);
  // The rename comes last, so the final name is given only to a file that passed both checks.
  if (auto moved = RenameFile(part, target); !moved) return abandon(moved.error(), false);
  return target;
}

}  // namespace solvane::cloud
