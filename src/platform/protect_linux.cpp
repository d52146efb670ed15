/*
 * Seals and opens byte strings with a secret key read from a file in the user's data folder on
 * each call. Both directions get the key through loadKey into a holder that wipes it on scope
 * exit, but only sealing may create a missing key. A new key is written under a temporary name,
 * published without replacing one already there, and then read back from the final name.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sodium.h>

#include "base/fd_linux.h"
#include "base/files.h"
#include "platform/dirs.h"

namespace solvane::platform {

namespace {

constexpr std::string_view kMagic = "SVP1";
constexpr size_t kKeySize = crypto_secretbox_KEYBYTES;
using Key = std::array<unsigned char, kKeySize>;

// Wipes the key when it goes out of scope.
struct KeyHolder {
  Key key{};
  KeyHolder() = default;
  KeyHolder(const KeyHolder&) = delete;
  KeyHolder& operator=(const KeyHolder&) = delete;
  ~KeyHolder() { sodium_memzero(key.data(), key.size()); }
};

// "data protection: <op> <path>: <reason>", classifiable as a SysError.
Error sysError(std::string_view op, const std::filesystem::path& path, int err) {
  return MakeSysError(op, path, err).Wrap("data protection");
}

using Fd = UniqueFd;

Status ensureSodium() {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (sodium_init() < 0) return Fail("data protection: libsodium failed to initialise");
  return Ok();
}

Result<std::filesystem::path> keyFolder() {
  auto data = DataDir();
  if (!data) return Fail(data.error().Wrap("data protection"));
  return *data / "SolvaneDownloader";
}

// Creates dir and its missing parents; the last one with mode `mode`.
Status makeFolder(const std::filesystem::path& dir, mode_t mode) {
  if (dir.has_parent_path()) {
    if (auto made = MakeDirs(dir.parent_path()); !made) return Fail(made.error().Wrap("data protection"));
  }
  // EEXIST counts as success, which covers another process making the folder at the same moment.
  // The mode applies only to a folder made here.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(sysError("mkdir", dir, errno));
  return Ok();
}

// Reads the key file; false when it does not exist.
Result<bool> readKey(const std::filesystem::path& file, Key& key) {
  // With O_NOFOLLOW a symbolic link under this name fails to open and is reported as an error, not
  // as a missing key. The checks below use the descriptor, so they concern the very file that is
  // read.
  Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) {
    if (errno == ENOENT) return false;
    return Fail(sysError("open", file, errno));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fail(sysError("stat", file, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Fail("data protection: " + file.string() + " is not a file of this user");
  }
  if (st.st_size != static_cast<off_t>(kKeySize)) {
    return Fail("data protection: " + file.string() + " is not a key file");
  }
  // The mask picks the group and other bits: 0640 & 077 is 040 and leads to the change, 0600 gives
  // 0.
  if ((st.st_mode & 077) != 0) {
    // Readable or writable by others: made private again before it is used,
    // and said, since what it protected may have been read meanwhile.
    if (::fchmod(fd.get(), 0600) != 0) {
      return Fail("data protection: " + file.string() + " is open to other users and can't be made private");
    }
    std::fprintf(stderr, "solvane: %s was open to other users; it is private again\n", file.c_str());
  }
  size_t got = 0;
  // read may deliver fewer bytes than asked, so the loop goes on from got. A result of 0 means the
  // file ended before the size fstat reported, which is an error.
  while (got < kKeySize) {
    const ssize_t n = ::read(fd.get(), key.data() + got, kKeySize - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail("data protection: reading " + file.string() + " failed");
    got += static_cast<size_t>(n);
  }
  return true;
}

// Makes a new key in a private temporary file and publishes it under the
// final name only if no other process got there first (link never replaces),
// so every process ends up with the same key.
Status createKey(const std::filesystem::path& file) {
  KeyHolder fresh;
  randombytes_buf(fresh.key.data(), fresh.key.size());
  std::array<unsigned char, 8> suffix{};
  randombytes_buf(suffix.data(), suffix.size());
  // Eight random bytes make 16 hex digits, and sodium_bin2hex adds a NUL, hence 17.
  std::array<char, 17> hex{};
  sodium_bin2hex(hex.data(), hex.size(), suffix.data(), suffix.size());
  const auto tmp = std::filesystem::path(file.string() + ".tmp-" + hex.data());
  {
    // O_EXCL makes the open fail if the name is taken, so an existing file is not written over.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return Fail(sysError("open", tmp, errno));
    size_t put = 0;
    while (put < kKeySize) {
      const ssize_t n = ::write(fd.get(), fresh.key.data() + put, kKeySize - put);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // Saved first because unlink can change errno.
        const int err = errno;
        ::unlink(tmp.c_str());
        return Fail(sysError("write", tmp, err));
      }
      put += static_cast<size_t>(n);
    }
    // The key must reach the disk before link gives it the final name; otherwise a crash could
    // leave that name on a file without its full contents.
    if (::fsync(fd.get()) != 0) {
      const int err = errno;
      ::unlink(tmp.c_str());
      return Fail(sysError("write", tmp, err));
    }
  }
  int rc = ::link(tmp.c_str(), file.c_str());
  // Read only when rc is nonzero, as a successful call need not reset errno.
  int err = errno;
  if (rc != 0 && err != EEXIST) {
    // File systems without hard links: an exclusive rename does the same.
    rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, file.c_str(), RENAME_NOREPLACE);
    err = errno;
  }
  ::unlink(tmp.c_str());
  // EEXIST means a key already has the final name, and loadKey will read that one. After a
  // successful link the unlink above removed just the second name of the same file; after a rename
  // it found nothing to remove.
  if (rc != 0 && err != EEXIST) return Fail(sysError("link", file, err));
  return Ok();  // ours or another process's key is now in place
}

Status loadKey(Key& key, bool create) {
  SOLVANE_TRY(ensureSodium());
  auto folder = keyFolder();
  if (!folder) return Fail(folder.error());
  const auto file = *folder / "protect.key";
  auto found = readKey(file, key);
  if (!found) return Fail(found.error());
  if (*found) return Ok();
  // Unprotect stops here: a newly made key could not open data sealed under an earlier one.
  if (!create) return Fail("data protection: no key for this user");
  SOLVANE_TRY(makeFolder(*folder, 0700));
  SOLVANE_TRY(createKey(file));
  // Read back rather than taken from createKey, since another process may have published its key
  // first. Sealing with our own unpublished key would give data that nobody could open.
  found = readKey(file, key);
  if (!found) return Fail(found.error());
  if (!*found) return Fail("data protection: the key file vanished after it was made");
  return Ok();
}

}  // namespace

Result<std::string> Protect(std::string_view data) {
  KeyHolder k;
  SOLVANE_TRY(loadKey(k.key, true));
  // The parts are prefix, nonce, tag and ciphertext: 5 bytes of data need 4 + 24 + 16 + 5 = 49.
  std::string out(kMagic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + data.size(),
                  '\0');
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMagic.size());
  // A nonce must not be used twice under one key, so each call draws a new one; sealing the same
  // data again gives different bytes.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  auto* box = nonce + crypto_secretbox_NONCEBYTES;
  if (crypto_secretbox_easy(box, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nonce,
                            k.key.data()) != 0) {
    return Fail("data protection: sealing failed");
  }
  return out;
}

Result<std::string> Unprotect(std::string_view sealed) {
  constexpr size_t kOverhead = kMagic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
  // The length test also keeps the subtractions below from wrapping around. Sealed empty data is
  // exactly kOverhead long and passes.
  if (sealed.size() < kOverhead || sealed.substr(0, kMagic.size()) != kMagic) {
    return Fail("data protection: not protected data");
  }
  KeyHolder k;
  SOLVANE_TRY(loadKey(k.key, false));
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size());
  const auto* box = nonce + crypto_secretbox_NONCEBYTES;
  // For 49 sealed bytes boxLen is 49 - 4 - 24 = 21, and the plain text is 21 - 16 = 5 bytes.
  const size_t boxLen = sealed.size() - kMagic.size() - crypto_secretbox_NONCEBYTES;
  std::string out(boxLen - crypto_secretbox_MACBYTES, '\0');
  // The tag is verified with the key, so altered bytes and a different key fail in the same way
  // and the message names both.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), box, boxLen, nonce,
                                 k.key.data()) != 0) {
    sodium_memzero(out.data(), out.size());
    return Fail("data protection: the data is damaged or was protected for someone else");
  }
  return out;
}

}  // namespace solvane::platform
