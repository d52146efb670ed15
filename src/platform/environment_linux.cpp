/*
 * Remembers which variables the program set for itself and builds copies of the environment
 * without them. SetOwnDefault adds to a name list behind a mutex; OpenedEnvironment copies that
 * list under the lock, then filters environ against it.
 */
#include "platform/environment.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <string_view>

extern char** environ;

namespace solvane::platform {
namespace {

std::mutex& ownMutex() {
  static std::mutex mu;
  return mu;
}

// The names SetOwnDefault set.
std::vector<std::string>& ownNames() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

bool SetOwnDefault(const char* name, const char* value) {
  if (std::getenv(name) != nullptr) return false;
  // NOLINTNEXTLINE(concurrency-mt-unsafe): called before any thread starts
  if (::setenv(name, value, 0) != 0) return false;
  const std::lock_guard lock(ownMutex());
  ownNames().emplace_back(name);
  return true;
}

OpenedEnvironment::OpenedEnvironment() {
  std::vector<std::string> own;
  {
    const std::lock_guard lock(ownMutex());
    own = ownNames();
  }
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    if (std::find(own.begin(), own.end(), name) != own.end()) continue;
    entries_.emplace_back(entry);
  }
  pointers_.reserve(entries_.size() + 1);
  // Pointers are taken only once entries_ is complete: growing that vector moves its strings, and
  // a short string's characters can lie inside the string object itself.
  for (auto& s : entries_) pointers_.push_back(s.data());
  pointers_.push_back(nullptr);
}

}  // namespace solvane::platform
