// The download folder as the job opened it: a handle to the very folder the
// files go into, so that the summary can say where they are even when the
// folder was renamed or moved while the job ran. One implementation per OS
// (folder_linux.cpp).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace solvane::cli {

class HeldFolder {
 public:
  // Holds the folder open as fd (which it copies) and known as path; nullptr
  // when the copy can't be made.
  static std::unique_ptr<HeldFolder> Of(int fd, const std::string& path);
  virtual ~HeldFolder() = default;

  struct Where {
    enum Kind {
      kUnmoved,  // still at the path it was opened by
      kMoved,    // renamed or moved; path says where it is now
      kLost,     // deleted, or moved where it can't be found
    } kind = kUnmoved;
    std::string path;  // where it is now (kUnmoved: the original path)
  };
  // Where the folder is now.
  [[nodiscard]] virtual Where Now() const = 0;
};

}  // namespace solvane::cli
