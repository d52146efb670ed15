// A small registry for install records (Windows: the system registry).
//
// Keys are paths such as "Software\\Solvane Tech\\Solvane Downloader" under one
// of two roots; values are typed like the registry's (text, 32-bit and 64-bit
// numbers); key and value names are matched without regard to ASCII case.
//
// Linux: each root is a folder; a key is a folder below it (one level per path
// element, names lower-cased, characters other than letters, digits, space,
// '_', '-' and '.' percent-encoded) holding its values in "values.json", which
// is replaced atomically on every change. Roots:
//   current user:  $SOLVANE_REGISTRY_USER_ROOT, else <config folder>/SolvaneDownloader/registry
//   local machine: $SOLVANE_REGISTRY_MACHINE_ROOT, else /etc/xdg/SolvaneDownloader/registry
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace solvane::platform {

// A key or value that does not exist.
inline constexpr ErrorTag kRegistryNotFound{"not found"};
// A value that exists with another type than the one asked for.
inline constexpr ErrorTag kRegistryWrongType{"registry value has another type"};

enum class RegistryRoot { CurrentUser, LocalMachine };
enum class RegistryType { String, DWord, QWord };

struct RegistryValue {
  RegistryType type = RegistryType::String;
  std::string text;     // String
  uint64_t number = 0;  // DWord (at most 0xFFFFFFFF) and QWord
};

// The folder of a root.
Result<std::filesystem::path> RegistryRootDir(RegistryRoot root);

class RegistryKey {
 public:
  // Opens an existing key; kRegistryNotFound when it (or the root) is missing.
  static Result<RegistryKey> Open(RegistryRoot root, std::string_view path);
  // Opens the key, creating it and its missing parents first.
  static Result<RegistryKey> Create(RegistryRoot root, std::string_view path);

  // kRegistryNotFound when the value is missing; an error when the stored
  // values can't be read.
  [[nodiscard]] Result<RegistryValue> Get(std::string_view name) const;
  // A String value; kRegistryWrongType for a number.
  [[nodiscard]] Result<std::string> GetString(std::string_view name) const;
  // A DWord or QWord value; kRegistryWrongType for text.
  [[nodiscard]] Result<uint64_t> GetInteger(std::string_view name) const;

  // Text with a NUL character can't be a registry string and is refused.
  Status SetString(std::string_view name, std::string_view value);
  Status SetDWord(std::string_view name, uint32_t value);
  Status SetQWord(std::string_view name, uint64_t value);

  [[nodiscard]] const std::filesystem::path& folder() const { return dir_; }

 private:
  explicit RegistryKey(std::filesystem::path dir) : dir_(std::move(dir)) {}
  Status set(std::string_view name, const RegistryValue& value);
  std::filesystem::path dir_;
};

}  // namespace solvane::platform
