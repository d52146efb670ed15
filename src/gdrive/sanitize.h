// Local naming: safe Windows file names, unique names per folder level, the
// natural order of folder contents and the export choice for Google documents.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "gdrive/types.h"

namespace solvane::gdrive {

// Turns any text into a safe file name for Windows (and so for Linux too): no
// separators, reserved characters, control characters, invalid UTF-8,
// trailing dots or spaces, device names, or more than 200 bytes. Never empty,
// never "." or "..".
std::string SanitizeName(std::string_view name);

// The name of a job's top-level item on disk: a leading "." becomes "_", so
// that a share never lands as a hidden file or folder (".config", ".bashrc")
// in the download folder. Names below the top level keep their dots.
std::string TopLevelName(std::string_view sanitized);

// name + ext, unless ext is empty or name already ends with it (ignoring case).
std::string WithExt(std::string_view name, std::string_view ext);

// Hands out distinct names within one folder level, comparing without regard
// to letter case. Files and folders share one set. A file's name also takes
// its partial download's name ("<name>.part") and that part's side files
// ("<name>.part.ranges", "<name>.part.ranges~"), so no item is ever named
// like a sibling's part or its record, in whichever order they come.
class NameDeduper {
 public:
  NameDeduper() = default;
  // Room for about this many names before the set grows.
  explicit NameDeduper(size_t expected);

  // The name itself when still free, else "stem (n)ext" with the first free n
  // from 2 on (a folder's name has no extension).
  std::string Unique(std::string_view name, bool isFolder);
  // Marks a name as taken as it is (a sibling already named).
  void Reserve(std::string_view name, bool isFolder);

 private:
  // Takes the name (and a file's ".part") when all of it is free.
  [[nodiscard]] bool tryTake(std::string_view lower, bool isFolder);
  void take(std::string_view lower, bool isFolder);
  // The slot holding a + b (hash h), or the empty slot where it would go.
  [[nodiscard]] size_t find(std::string_view a, std::string_view b, uint64_t h) const;
  // Whether a + b is taken; taking it.
  [[nodiscard]] bool has(std::string_view a, std::string_view b) const;
  void add(std::string_view a, std::string_view b);
  void place(size_t i, uint64_t h, std::string_view a, std::string_view b);
  // Grows the table unless `more` names fit while it stays at most half full.
  void makeRoom(size_t more);
  void grow();

  // The taken names (lower-cased) end to end, found through an open-addressed
  // table: one buffer and one array, where a node-based set would allocate
  // twice per name and chase a pointer on every look.
  struct slot {
    uint64_t hash = 0;  // 0: empty
    uint32_t at = 0;    // offset in text_
    uint32_t size = 0;
  };
  std::string text_;
  std::vector<slot> slots_;
  size_t count_ = 0;
  // The next number to try per lower-cased stem and extension: the set only
  // grows, so every smaller number is still taken, and many copies of one
  // name cost no more than one each.
  std::unordered_map<std::string, int> next_;
};

// How a Google-native document of this type is exported with the given docs
// format ("pdf" or anything else for the Office formats); null when the type
// has no export. Every call for the same type and format hands out the same
// shared entry, so nodes hold a pointer, not four strings each.
std::shared_ptr<const Export> ExportFor(std::string_view mimeType, std::string_view docsFormat);

// Why a Google-native item without an export can't be downloaded.
std::string noDownloadReason(std::string_view mimeType);

// Natural order: case-insensitive, digit runs compared by value ("file2"
// before "file10", "x07" equal to "x7"). Returns -1, 0 or 1.
int naturalCompare(std::string_view a, std::string_view b);

// Names folded once for natural order (lower-cased code points, decimal
// digits marked), so that a sort of many names folds each one once rather
// than on every comparison. compare(i, j) is naturalCompare of names i and j.
class NaturalKeys {
 public:
  void reserve(size_t names, size_t bytes);
  // Adds a name; its index is the count of names added before it.
  void add(std::string_view name);
  [[nodiscard]] int compare(size_t i, size_t j) const;

 private:
  std::vector<char32_t> runes_;  // all names end to end
  std::vector<size_t> ends_;     // where each name's runes end
};

// Order of a folder's children: folders first, then natural order of the
// Drive names, then ID bytes. A strict weak order for std::stable_sort.
bool childBefore(const Item& a, const Item& b);

// Unicode lower-case mapping of UTF-8 text; invalid bytes become U+FFFD.
std::string lowerText(std::string_view s);

// Splits at runs of Unicode white space and joins the words with one space.
std::string collapseSpace(std::string_view s);

}  // namespace solvane::gdrive
