#include "gdrive/sanitize.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace solvane::gdrive {

namespace {

std::vector<char32_t> lowerRunes(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune r = DecodeRune(s);
    out.push_back(ToLowerRune(r.rune));
    s.remove_prefix(static_cast<size_t>(r.size));
  }
  return out;
}

// Decimal digits: only 0-9 below 256, any Unicode decimal digit above.
bool isDigitRune(char32_t cp) {
  if (cp < 256) return cp >= '0' && cp <= '9';
  static const RE2 nd("\\p{Nd}");
  return RE2::FullMatch(EncodeRune(cp), nd);
}

}  // namespace

std::string collapseSpace(std::string_view s) {
  // Join(Fields(s), " ") in one pass and one buffer: called for every entry
  // of a folder page.
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  bool inField = false;
  auto field = [&](std::string_view f) {
    if (!out.empty()) out += ' ';
    out.append(f);
  };
  for (RuneAt r : Runes(s)) {
    const bool space = IsSpace(r.rune);
    if (space && inField) field(s.substr(start, r.pos - start));
    if (!space && !inField) start = r.pos;
    inField = !space;
  }
  if (inField) field(s.substr(start));
  return out;
}

namespace {

std::string_view trimRightSet(std::string_view s, std::string_view set) {
  while (!s.empty() && set.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

bool isReservedDeviceName(std::string_view name) {
  static const RE2 reserved(
      "^(?i)(CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$|COM[0-9\u00B9\u00B2\u00B3]|LPT[0-9\u00B9\u00B2\u00B3])$");
  std::string_view base = name.substr(0, std::min(name.find('.'), name.size()));
  base = trimRightSet(base, " ");
  return RE2::FullMatch(base, reserved);
}

// Byte offset of the extension (the last "." of the final path element), or npos.
size_t extStart(std::string_view name) {
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == '/' || name[i] == '\\') break;
    if (name[i] == '.') return i;
  }
  return std::string_view::npos;
}

constexpr size_t kMaxNameBytes = 200;
constexpr size_t kMaxKeptExtBytes = 20;

}  // namespace

std::string lowerText(std::string_view s) {
  // Plain ASCII, by far the most common, needs no decoding.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return ToLowerASCII(s);
  }
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : lowerRunes(s)) AppendRune(out, cp);
  return out;
}

std::string SanitizeName(std::string_view name) {
  // Invalid UTF-8 (each run of bad bytes) and reserved or control characters become "_".
  std::string clean;
  clean.reserve(name.size());
  bool inBadRun = false;
  while (!name.empty()) {
    if (const auto c = static_cast<unsigned char>(name.front()); c < 0x80) {
      // ASCII, most names: one byte, one character, no decoding.
      inBadRun = false;
      const bool reserved =
          c < 0x20 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos;
      clean.push_back(reserved ? '_' : static_cast<char>(c));
      name.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(name);
    if (r.rune == kRuneError && r.size == 1) {
      if (!inBadRun) clean.push_back('_');
      inBadRun = true;
      name.remove_prefix(1);
      continue;
    }
    // A valid character beyond ASCII is kept as it is.
    inBadRun = false;
    const auto len = static_cast<size_t>(r.size);
    clean.append(name.substr(0, len));
    name.remove_prefix(len);
  }

  const std::string_view trimmed = trimRightSet(TrimSpace(clean), ". ");
  if (trimmed.empty()) return "_";
  // "_" + name for a device name; built by appending (g++ 12 warns wrongly on insert).
  std::string out;
  if (isReservedDeviceName(trimmed)) out.push_back('_');
  out.append(trimmed);
  if (out.size() <= kMaxNameBytes) return out;

  std::string_view ext;
  if (size_t dot = extStart(out); dot != std::string::npos && out.size() - dot <= kMaxKeptExtBytes) {
    ext = std::string_view(out).substr(dot);
  }
  size_t cut = kMaxNameBytes - ext.size();
  while (cut > 0 && !ValidUTF8(std::string_view(out).substr(0, cut))) --cut;
  std::string shortened(trimRightSet(std::string_view(out).substr(0, cut), ". "));
  shortened.append(ext);
  // The cut may expose a device name ("CON    ...x.txt") or leave nothing at all.
  if (shortened.empty()) return "_";
  if (isReservedDeviceName(shortened)) {
    std::string prefixed(1, '_');
    prefixed.append(shortened);
    return prefixed;
  }
  return shortened;
}

std::string WithExt(std::string_view name, std::string_view ext) {
  if (ext.empty() || lowerText(name).ends_with(lowerText(ext))) return std::string(name);
  std::string out(name);
  out.append(ext);
  return out;
}

std::string TopLevelName(std::string_view sanitized) {
  std::string out(sanitized);
  if (!out.empty() && out.front() == '.') out.front() = '_';
  return out;
}

namespace {
constexpr std::string_view kPartSuffix = ".part";
// A part's side files: its range record and the record's replacement.
constexpr std::string_view kSideSuffixes[] = {".part.ranges", ".part.ranges~"};

// The name of the part a side-file name belongs to ("x.part" for
// "x.part.ranges"), or empty when the name is no side file's.
std::string_view sideFilePart(std::string_view lower) {
  for (std::string_view suffix : kSideSuffixes) {
    if (lower.size() > suffix.size() && lower.ends_with(suffix)) {
      return lower.substr(0, lower.size() - suffix.size() + kPartSuffix.size());
    }
  }
  return {};
}
}  // namespace

namespace {

// FNV-1a over the bytes of a and then b, so a name and its ".part" are
// hashed without building the joined string; never 0 (the empty slot).
uint64_t hashJoined(std::string_view a, std::string_view b) {
  uint64_t h = 14695981039346656037ULL;
  for (std::string_view part : {a, b}) {
    for (char c : part) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ULL;
    }
  }
  h ^= h >> 29;
  return h | 1;
}

}  // namespace

NameDeduper::NameDeduper(size_t expected) {
  size_t n = 16;
  // Files take two entries (name and ".part"); the table stays at most half full.
  while (n < 4 * expected) n *= 2;
  slots_.resize(n);
}

size_t NameDeduper::find(std::string_view a, std::string_view b, uint64_t h) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    const slot& s = slots_[i];
    if (s.hash == 0) return i;
    if (s.hash != h || s.size != a.size() + b.size()) continue;
    const std::string_view have(text_.data() + s.at, s.size);
    if (have.substr(0, a.size()) == a && have.substr(a.size()) == b) return i;
  }
}

bool NameDeduper::has(std::string_view a, std::string_view b) const {
  if (slots_.empty()) return false;
  return slots_[find(a, b, hashJoined(a, b))].hash != 0;
}

void NameDeduper::grow() {
  std::vector<slot> old(std::max<size_t>(16, slots_.size() * 2));
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (const slot& s : old) {
    if (s.hash == 0) continue;
    size_t i = s.hash & mask;
    while (slots_[i].hash != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void NameDeduper::makeRoom(size_t more) {
  while (2 * (count_ + more) > slots_.size()) grow();
}

void NameDeduper::place(size_t i, uint64_t h, std::string_view a, std::string_view b) {
  slots_[i] = slot{h, static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(a.size() + b.size())};
  text_.append(a).append(b);
  ++count_;
}

void NameDeduper::add(std::string_view a, std::string_view b) {
  makeRoom(1);
  const uint64_t h = hashJoined(a, b);
  place(find(a, b, h), h, a, b);
}

bool NameDeduper::tryTake(std::string_view lower, bool isFolder) {
  // A part's side files are covered by the part's own entry: a name like a
  // sibling's range record is taken while that sibling's part is.
  if (const auto part = sideFilePart(lower); !part.empty() && has(part, {})) return false;
  // And a file is kept off a name whose side files an item already has.
  if (!isFolder) {
    for (std::string_view suffix : kSideSuffixes) {
      if (has(lower, suffix)) return false;
    }
  }
  // Each key is hashed and probed once; the slots found are filled in place.
  makeRoom(2);
  const uint64_t h = hashJoined(lower, {});
  const uint64_t hp = isFolder ? 0 : hashJoined(lower, kPartSuffix);
  // Both slots are fetched at once: in a big folder each is a cache miss.
  const size_t mask = slots_.size() - 1;
  __builtin_prefetch(&slots_[h & mask]);
  if (!isFolder) __builtin_prefetch(&slots_[hp & mask]);
  const size_t at = find(lower, {}, h);
  if (slots_[at].hash != 0) return false;
  if (isFolder) {
    place(at, h, lower, {});
    return true;
  }
  size_t partAt = find(lower, kPartSuffix, hp);
  if (slots_[partAt].hash != 0) return false;
  place(at, h, lower, {});
  // The name may have taken the very slot found for its part.
  if (partAt == at) partAt = find(lower, kPartSuffix, hp);
  place(partAt, hp, lower, kPartSuffix);
  return true;
}

void NameDeduper::take(std::string_view lower, bool isFolder) {
  if (!has(lower, {})) add(lower, {});
  if (!isFolder && !has(lower, kPartSuffix)) add(lower, kPartSuffix);
}

void NameDeduper::Reserve(std::string_view name, bool isFolder) { take(lowerText(name), isFolder); }

std::string NameDeduper::Unique(std::string_view name, bool isFolder) {
  if (tryTake(lowerText(name), isFolder)) return std::string(name);
  std::string_view stem = name;
  std::string_view ext;
  if (!isFolder) {
    if (size_t dot = extStart(name); dot != std::string_view::npos) {
      stem = name.substr(0, dot);
      ext = name.substr(dot);
    }
  }
  std::string key = lowerText(stem);
  key.push_back('\0');
  key.append(lowerText(ext));
  key.push_back(isFolder ? 'd' : 'f');
  int& next = next_.try_emplace(std::move(key), 2).first->second;
  for (int n = next;; ++n) {
    std::string candidate(stem);
    candidate.append(" (").append(std::to_string(n)).append(")").append(ext);
    if (tryTake(lowerText(candidate), isFolder)) {
      next = n + 1;
      return candidate;
    }
  }
}

std::shared_ptr<const Export> ExportFor(std::string_view mimeType, std::string_view docsFormat) {
  struct Row {
    std::string_view mime, office, ext, format, webPath;
  };
  static constexpr Row kRows[] = {
      {kDocumentMime, "application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx",
       "docx", "document"},
      {kSpreadsheetMime, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx", "xlsx",
       "spreadsheets"},
      {kPresentationMime, "application/vnd.openxmlformats-officedocument.presentationml.presentation",
       ".pptx", "pptx", "presentation"},
      {kDrawingMime, "image/png", ".png", "png", "drawings"},
  };
  constexpr size_t kTypes = std::size(kRows);
  // Built once: for each type its Office entry, then its PDF entry.
  static const auto kTable = [] {
    std::array<std::shared_ptr<const Export>, 2 * kTypes> t;
    for (size_t i = 0; i < kTypes; ++i) {
      const Row& row = kRows[i];
      t[2 * i] = std::make_shared<const Export>(Export{std::string(row.office), std::string(row.ext),
                                                       std::string(row.format), std::string(row.webPath)});
      t[2 * i + 1] =
          std::make_shared<const Export>(Export{"application/pdf", ".pdf", "pdf", std::string(row.webPath)});
    }
    return t;
  }();
  for (size_t i = 0; i < kTypes; ++i) {
    if (kRows[i].mime == mimeType) return kTable[2 * i + (docsFormat == "pdf" ? 1 : 0)];
  }
  return nullptr;
}

std::string noDownloadReason(std::string_view mimeType) {
  if (mimeType == kFormMime) return "Google Forms can't be downloaded";
  if (mimeType == kShortcutMime) return "Shortcut to an item that isn't shared";
  std::string_view kind = mimeType;
  if (kind.starts_with(kGoogleAppsPrefix)) kind.remove_prefix(kGoogleAppsPrefix.size());
  if (kind.empty()) kind = "file";
  std::string out = "Google ";
  out.append(kind).append(" files can't be downloaded");
  return out;
}

namespace {

constexpr char32_t kDigitMark = 0x80000000;  // above every code point

// Bytes of the rune in UTF-8 (folded runes are all valid).
size_t utf8Size(char32_t cp) {
  if (cp < 0x80) return 1;
  if (cp < 0x800) return 2;
  if (cp < 0x10000) return 3;
  return 4;
}

}  // namespace

void NaturalKeys::reserve(size_t names, size_t bytes) {
  ends_.reserve(names);
  runes_.reserve(bytes);
}

void NaturalKeys::add(std::string_view name) {
  while (!name.empty()) {
    if (const auto c = static_cast<unsigned char>(name.front()); c < 0x80) {
      // ASCII, most names: folded without decoding.
      const char32_t cp = c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
      runes_.push_back(c >= '0' && c <= '9' ? cp | kDigitMark : cp);
      name.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(name);
    const char32_t cp = ToLowerRune(r.rune);
    runes_.push_back(isDigitRune(cp) ? cp | kDigitMark : cp);
    name.remove_prefix(static_cast<size_t>(r.size));
  }
  ends_.push_back(runes_.size());
}

int NaturalKeys::compare(size_t a, size_t b) const {
  const char32_t* x = runes_.data() + (a == 0 ? 0 : ends_[a - 1]);
  const char32_t* y = runes_.data() + (b == 0 ? 0 : ends_[b - 1]);
  const size_t nx = ends_[a] - static_cast<size_t>(x - runes_.data());
  const size_t ny = ends_[b] - static_cast<size_t>(y - runes_.data());
  auto digit = [](char32_t r) { return (r & kDigitMark) != 0; };
  size_t i = 0;
  size_t j = 0;
  while (i < nx && j < ny) {
    if (digit(x[i]) && digit(y[j])) {
      // Digit runs by value: leading zeros dropped, then the longer (in
      // UTF-8 bytes) is larger, then the digits in turn (UTF-8 byte order
      // is code point order).
      size_t ie = i;
      while (ie < nx && digit(x[ie])) ++ie;
      size_t je = j;
      while (je < ny && digit(y[je])) ++je;
      const char32_t zero = '0' | kDigitMark;
      size_t is = i;
      while (is < ie && x[is] == zero) ++is;
      size_t js = j;
      while (js < je && y[js] == zero) ++js;
      size_t bytesA = 0;
      size_t bytesB = 0;
      for (size_t k = is; k < ie; ++k) bytesA += utf8Size(x[k] & ~kDigitMark);
      for (size_t k = js; k < je; ++k) bytesB += utf8Size(y[k] & ~kDigitMark);
      if (bytesA != bytesB) return bytesA < bytesB ? -1 : 1;
      for (size_t p = is, q = js; p < ie && q < je; ++p, ++q) {
        if (x[p] != y[q]) return x[p] < y[q] ? -1 : 1;
      }
      i = ie;
      j = je;
      continue;
    }
    const char32_t cx = x[i] & ~kDigitMark;
    const char32_t cy = y[j] & ~kDigitMark;
    if (cx != cy) return cx < cy ? -1 : 1;
    ++i;
    ++j;
  }
  const size_t restA = nx - i;
  const size_t restB = ny - j;
  if (restA == restB) return 0;
  return restA < restB ? -1 : 1;
}

int naturalCompare(std::string_view a, std::string_view b) {
  NaturalKeys keys;
  keys.reserve(2, a.size() + b.size());
  keys.add(a);
  keys.add(b);
  return keys.compare(0, 1);
}

bool childBefore(const Item& a, const Item& b) {
  const bool fa = a.IsFolder();
  const bool fb = b.IsFolder();
  if (fa != fb) return fa;
  if (int c = naturalCompare(a.Name, b.Name); c != 0) return c < 0;
  return a.ID < b.ID;
}

}  // namespace solvane::gdrive
