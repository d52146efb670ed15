/*
 * Stores typed values as one JSON file per key, with key paths mapped to nested folders under a
 * root. A RegistryKey holds only its folder's path, so each Get reads the file afresh. The setters
 * all go through set, which locks the key, reads its values, changes one and replaces the file.
 * Readers take no lock and rely on that replacement being atomic.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/files.h"
#include "base/json.h"
#include "platform/dirs.h"

namespace solvane::platform {

namespace {

constexpr const char* kValuesFile = "values.json";
constexpr const char* kLockFile = "values.lock";

// "registry: <op> <path>: <reason>", classifiable as a SysError.
Error sysError(std::string_view op, const std::filesystem::path& path, int err) {
  return MakeSysError(op, path, err).Wrap("registry");
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// One path element as a folder name: lower case, with anything that could
// change the path's meaning percent-encoded.
std::string folderName(std::string_view element) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < element.size(); ++i) {
    const char c = asciiLower(element[i]);
    // A dot is plain only after the first character, so ".." becomes "%2e." and can't lead to the
    // parent folder, while "v1.2" stays readable. "%" is itself encoded, so a literal "%2e" can't
    // be confused with an encoded dot.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' || c == '_' || c == '-' ||
                       (c == '.' && i > 0);
    if (plain) {
      out += c;
    } else {
      // Unsigned, since a char of 0x80 or above may be negative and would give a bad index. "/" is
      // 0x2f and becomes "%2f".
      const auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Splits the path at backslashes and adds one folder for each element: "Software\Solvane Tech"
// becomes software/solvane tech below the root. Nothing is created here.
Result<std::filesystem::path> keyFolder(RegistryRoot root, std::string_view path) {
  auto dir = RegistryRootDir(root);
  if (!dir) return Fail(dir.error());
  std::filesystem::path out = *dir;
  size_t start = 0;
  while (true) {
    const size_t end = path.find('\\', start);
    const auto element =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Refuses an empty path as well as a leading, trailing or doubled backslash, so the root
    // itself can't be opened as a key.
    if (element.empty()) return Fail("registry: invalid key \"" + std::string(path) + "\"");
    out /= folderName(element);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

// Far above any real key's values; a stray huge file is refused, not read.
constexpr std::int64_t kMaxValuesBytes = 16 << 20;

Result<std::optional<std::string>> readFile(const std::filesystem::path& file) {
  auto text = ReadFile(file, kMaxValuesBytes);
  if (!text) {
    // A missing file is a normal state, as a key has none until its first value is set. Other
    // failures stay errors, so they aren't taken for an empty key.
    if (IsNotExist(text.error())) return std::optional<std::string>();
    return Fail(text.error().Wrap("registry"));
  }
  return std::optional<std::string>(std::move(*text));
}

// The key's values as a JSON object (empty when it has none yet).
Result<Json> readValues(const std::filesystem::path& dir) {
  auto text = readFile(dir / kValuesFile);
  if (!text) return Fail(text.error());
  if (!*text) return Json::object();
  auto doc = ParseJSON(**text);
  // An error rather than an empty object: set would otherwise replace the damaged file with one
  // holding just the new value.
  if (!doc || !doc->is_object()) return Fail("registry: the values of " + dir.string() + " are damaged");
  return *doc;
}

Result<RegistryValue> fromJson(const Json& v) {
  if (!v.is_object() || !v.contains("type") || !v.contains("data")) return Fail("registry: damaged value");
  const auto& type = v["type"];
  const auto& data = v["data"];
  if (type == "string" && data.is_string())
    return RegistryValue{RegistryType::String, data.get<std::string>(), 0};
  // Negative and fractional numbers are not unsigned and end as damaged. A dword of 4294967295 is
  // accepted, 4294967296 is not.
  if ((type == "dword" || type == "qword") && data.is_number_unsigned()) {
    const auto n = data.get<uint64_t>();
    if (type == "dword" && n > 0xFFFFFFFFu) return Fail("registry: damaged value");
    return RegistryValue{type == "dword" ? RegistryType::DWord : RegistryType::QWord, "", n};
  }
  return Fail("registry: damaged value");
}

Json toJson(const RegistryValue& v) {
  switch (v.type) {
    case RegistryType::String:
      return Json{{"type", "string"}, {"data", v.text}};
    case RegistryType::DWord:
      return Json{{"type", "dword"}, {"data", v.number}};
    case RegistryType::QWord:
      return Json{{"type", "qword"}, {"data", v.number}};
  }
  // Reached only with a type outside the enum; fromJson refuses a null.
  return nullptr;
}

// Holds an exclusive lock on the key's lock file, so that changes to the same
// key from several threads or processes don't lose each other's values.
class KeyLock {
 public:
  // A constructor can't return a Status, so the failure is kept for error(), which must be checked
  // before relying on the lock.
  explicit KeyLock(const std::filesystem::path& dir)
      : fd_(::open((dir / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644)) {
    if (fd_ < 0) {
      err_ = errno;
      return;
    }
    // Waits as long as another holder keeps the lock; a signal can interrupt the wait, which then
    // starts again. The lock belongs to this one open call, so threads of the same process exclude
    // each other too.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        err_ = errno;
        return;
      }
    }
  }
  // A copy would close the same descriptor a second time and could release the lock early.
  KeyLock(const KeyLock&) = delete;
  KeyLock& operator=(const KeyLock&) = delete;
  ~KeyLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  [[nodiscard]] int error() const { return err_; }

 private:
  int fd_;
  int err_ = 0;
};

// The stored name matching name (exactly, else without regard to case).
std::optional<std::string> findName(const Json& values, std::string_view name) {
  // The exact pass runs over all names first: with both "Path" and "path" stored, asking for
  // "path" finds that one whatever the order.
  for (const auto& [k, v] : values.items()) {
    if (k == name) return k;
  }
  for (const auto& [k, v] : values.items()) {
    if (equalFold(k, name)) return k;
  }
  return std::nullopt;
}

}  // namespace

Result<std::filesystem::path> RegistryRootDir(RegistryRoot root) {
  const char* variable =
      root == RegistryRoot::CurrentUser ? "SOLVANE_REGISTRY_USER_ROOT" : "SOLVANE_REGISTRY_MACHINE_ROOT";
  // An empty or relative value is ignored and the default root applies.
  if (const char* v = std::getenv(variable); v != nullptr && v[0] == '/') return std::filesystem::path(v);
  if (root == RegistryRoot::LocalMachine) return std::filesystem::path("/etc/xdg/SolvaneDownloader/registry");
  auto config = ConfigDir();
  if (!config) return Fail(config.error().Wrap("registry"));
  return *config / "SolvaneDownloader" / "registry";
}

Result<RegistryKey> RegistryKey::Open(RegistryRoot root, std::string_view path) {
  auto dir = keyFolder(root, path);
  if (!dir) return Fail(dir.error());
  struct stat st {};
  if (::stat(dir->c_str(), &st) != 0) {
    // ENOTDIR means that some element on the way is a plain file, so the key can't exist below it.
    if (errno == ENOENT || errno == ENOTDIR)
      return Fail(Error(kRegistryNotFound).Wrap("registry: " + std::string(path)));
    return Fail(sysError("stat", *dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) return Fail(Error(kRegistryNotFound).Wrap("registry: " + std::string(path)));
  return RegistryKey(std::move(*dir));
}

Result<RegistryKey> RegistryKey::Create(RegistryRoot root, std::string_view path) {
  auto dir = keyFolder(root, path);
  if (!dir) return Fail(dir.error());
  std::error_code ec;
  // Folders already there are no error, so creating an existing key opens it with its values
  // untouched.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return Fail("registry: creating " + std::string(path) + ": " + ec.message());
  return RegistryKey(std::move(*dir));
}

Result<RegistryValue> RegistryKey::Get(std::string_view name) const {
  auto values = readValues(dir_);
  if (!values) return Fail(values.error());
  const auto stored = findName(*values, name);
  if (!stored) return Fail(Error(kRegistryNotFound).Wrap("registry value \"" + std::string(name) + "\""));
  return fromJson((*values)[*stored]);
}

Result<std::string> RegistryKey::GetString(std::string_view name) const {
  auto v = Get(name);
  if (!v) return Fail(v.error());
  if (v->type != RegistryType::String) return Fail(kRegistryWrongType);
  return std::move(v->text);
}

Result<uint64_t> RegistryKey::GetInteger(std::string_view name) const {
  auto v = Get(name);
  if (!v) return Fail(v.error());
  if (v->type == RegistryType::String) return Fail(kRegistryWrongType);
  return v->number;
}

Status RegistryKey::SetString(std::string_view name, std::string_view value) {
  if (value.find('\0') != std::string_view::npos) {
    return Fail("registry: the value \"" + std::string(name) + "\" contains a NUL character");
  }
  return set(name, RegistryValue{RegistryType::String, std::string(value), 0});
}

Status RegistryKey::SetDWord(std::string_view name, uint32_t value) {
  return set(name, RegistryValue{RegistryType::DWord, "", value});
}

Status RegistryKey::SetQWord(std::string_view name, uint64_t value) {
  return set(name, RegistryValue{RegistryType::QWord, "", value});
}

Status RegistryKey::set(std::string_view name, const RegistryValue& value) {
  if (name.find('\0') != std::string_view::npos)
    return Fail("registry: a value name contains a NUL character");
  // Taken before the values are read and held until return. If two writers both read the old
  // values, the second to write would drop the first one's change.
  KeyLock lock(dir_);
  if (lock.error() != 0) return Fail(sysError("lock", dir_, lock.error()));
  auto values = readValues(dir_);
  if (!values) return Fail(values.error());
  // A match in another case keeps its stored spelling: setting "path" where "Path" exists
  // overwrites "Path" instead of adding a second entry. The old type is replaced along with the
  // data.
  const auto stored = findName(*values, name);
  (*values)[stored ? *stored : std::string(name)] = toJson(value);
  return WriteFileAtomic(dir_ / kValuesFile, WriteJSON(*values, 2), 0644);
}

}  // namespace solvane::platform
