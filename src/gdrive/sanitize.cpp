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

std::string collapseSpace(std::string_view s) { return Join(Fields(s), " "); }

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
    const DecodedRune r = DecodeRune(name);
    if (r.rune == kRuneError && r.size == 1) {
      if (!inBadRun) clean.push_back('_');
      inBadRun = true;
      name.remove_prefix(1);
      continue;
    }
    inBadRun = false;
    const char32_t cp = r.rune;
    const auto len = static_cast<size_t>(r.size);
    if (cp < 0x20 || cp == '<' || cp == '>' || cp == ':' || cp == '"' || cp == '/' || cp == '\\' ||
        cp == '|' || cp == '?' || cp == '*') {
      clean.push_back('_');
    } else {
      clean.append(name.substr(0, len));
    }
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
}  // namespace

bool NameDeduper::free(const std::string& lower, bool isFolder) const {
  if (used_.contains(lower)) return false;
  return isFolder || !used_.contains(lower + std::string(kPartSuffix));
}

void NameDeduper::take(std::string lower, bool isFolder) {
  if (!isFolder) used_.insert(lower + std::string(kPartSuffix));
  used_.insert(std::move(lower));
}

void NameDeduper::Reserve(std::string_view name, bool isFolder) { take(lowerText(name), isFolder); }

std::string NameDeduper::Unique(std::string_view name, bool isFolder) {
  if (std::string lower = lowerText(name); free(lower, isFolder)) {
    take(std::move(lower), isFolder);
    return std::string(name);
  }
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
    if (std::string lower = lowerText(candidate); free(lower, isFolder)) {
      take(std::move(lower), isFolder);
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

int naturalCompare(std::string_view a, std::string_view b) {
  const std::vector<char32_t> x = lowerRunes(a);
  const std::vector<char32_t> y = lowerRunes(b);
  size_t i = 0;
  size_t j = 0;
  while (i < x.size() && j < y.size()) {
    if (isDigitRune(x[i]) && isDigitRune(y[j])) {
      size_t ie = i;
      while (ie < x.size() && isDigitRune(x[ie])) ++ie;
      size_t je = j;
      while (je < y.size() && isDigitRune(y[je])) ++je;
      size_t is = i;
      while (is < ie && x[is] == '0') ++is;
      size_t js = j;
      while (js < je && y[js] == '0') ++js;
      std::string ra;
      std::string rb;
      for (size_t k = is; k < ie; ++k) AppendRune(ra, x[k]);
      for (size_t k = js; k < je; ++k) AppendRune(rb, y[k]);
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
      if (int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    if (x[i] != y[j]) return x[i] < y[j] ? -1 : 1;
    ++i;
    ++j;
  }
  const size_t restA = x.size() - i;
  const size_t restB = y.size() - j;
  if (restA == restB) return 0;
  return restA < restB ? -1 : 1;
}

bool childBefore(const Item& a, const Item& b) {
  const bool fa = a.IsFolder();
  const bool fb = b.IsFolder();
  if (fa != fb) return fa;
  if (int c = naturalCompare(a.Name, b.Name); c != 0) return c < 0;
  return a.ID < b.ID;
}

}  // namespace solvane::gdrive
