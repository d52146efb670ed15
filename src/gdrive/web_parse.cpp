#include "gdrive/web_parse.h"

#include <re2/re2.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "base/html.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "gdrive/errors.h"
#include "gdrive/sanitize.h"
#include "gdrive/web.h"

namespace solvane::gdrive {

namespace {

// Page patterns run byte-wise (Latin-1), so stray invalid UTF-8 in a page
// never stops a match; the patterns themselves are plain ASCII.
RE2::Options bytewise(bool caseSensitive = true) {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_case_sensitive(caseSensitive);
  o.set_log_errors(false);
  return o;
}

const RE2& folderDataRE() {
  static const RE2 re("_DRIVE_ivd'\\]\\s*=\\s*'((?:[^'\\\\]|\\\\.)*)'", bytewise());
  return re;
}
const RE2& ogTitleRE() {
  static const RE2 re("(?is)<meta[^>]+property=\"og:title\"[^>]+content=\"([^\"]*)\"", bytewise());
  return re;
}
const RE2& titleRE() {
  static const RE2 re("(?is)<title[^>]*>(.*?)</title>", bytewise());
  return re;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads s as an unsigned hexadecimal number of at most `bits` bits.
Result<uint32_t> parseHex(std::string_view s, int bits) {
  const std::string quoted = "parsing \"" + std::string(s) + "\": ";
  if (s.empty()) return Fail(quoted + "invalid syntax");
  uint64_t v = 0;
  bool overflow = false;
  for (char c : s) {
    const int d = hexValue(c);
    if (d < 0) return Fail(quoted + "invalid syntax");
    v = v * 16 + static_cast<uint64_t>(d);
    if (v >> bits) {
      overflow = true;
      v = 0;
    }
  }
  if (overflow) return Fail(quoted + "value out of range");
  return static_cast<uint32_t>(v);
}

// Invalid UTF-8 bytes become U+FFFD, as a JSON reader of Google's data would
// treat them inside strings.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (RuneAt r : Runes(s)) {
    if (r.rune == kRuneError && r.size == 1) {
      out.append(kRuneErrorUTF8);
    } else {
      out.append(s.substr(r.pos, static_cast<size_t>(r.size)));
    }
  }
  return out;
}

std::string stringAt(const nlohmann::json& arr, size_t i) {
  const auto& v = arr[i];
  return v.is_string() ? v.get<std::string>() : std::string();
}

// Whether the tag's class list holds the class.
bool hasClass(const html::Tag& t, std::string_view name) {
  const auto classes = t.Attr("class");
  if (!classes) return false;
  for (const std::string& c : Fields(*classes)) {
    if (c == name) return true;
  }
  return false;
}

// Reads the embedded folder view token by token: title text, and every
// anchor with its text. No tree is built, so a page of 100,000 entries costs
// its length and the entries, and a repeated ID is found through a map.
class FolderViewWalker : public html::TokenVisitor {
 public:
  explicit FolderViewWalker(std::string_view pageURL) {
    if (auto u = ParseURL(pageURL); !pageURL.empty() && u) base_ = std::move(*u);
  }

  bool StartTag(const html::Tag& t) override {
    const std::string& tag = t.Name();
    if (!sawEntries_ && hasClass(t, "flip-entries")) sawEntries_ = true;
    if (tag == "title") {
      inTitle_ = !t.SelfClosing();
    } else if (tag == "a") {
      inAnchor_ = true;
      href_ = t.Attr("href").value_or("");
      anchorText_.clear();
    }
    return true;
  }

  bool Text(std::string_view text) override {
    if (inTitle_) title_.append(text);
    if (inAnchor_) anchorText_.append(text).append(" ");
    return true;
  }

  bool EndTag(const html::Tag& t) override {
    const std::string& tag = t.Name();
    if (tag == "title") {
      inTitle_ = false;
    } else if (tag == "a" && inAnchor_) {
      inAnchor_ = false;
      closeAnchor();
    }
    return true;
  }

  std::string title_;
  std::vector<WebEntry> entries_;
  bool sawEntries_ = false;  // the entries container, even an empty one

 private:
  void closeAnchor() {
    auto entry = classifyHrefAt(href_, base_ ? &*base_ : nullptr);
    if (!entry) return;
    entry->Name = collapseSpace(anchorText_);
    if (const size_t have = find(entry->ID); have != kNone) {
      if (entries_[have].Name.empty()) entries_[have].Name = std::move(entry->Name);
      return;
    }
    entries_.push_back(std::move(*entry));
    insert(entries_.size() - 1);
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);

  // The entry with this ID, or kNone.
  [[nodiscard]] size_t find(std::string_view id) const {
    if (slots_.empty()) return kNone;
    const size_t h = std::hash<std::string_view>{}(id);
    const auto tag = static_cast<uint32_t>(h >> 32);
    const size_t mask = slots_.size() - 1;
    for (size_t i = h & mask;; i = (i + 1) & mask) {
      const slot& s = slots_[i];
      if (s.entry == 0) return kNone;
      if (s.tag == tag && entries_[s.entry - 1].ID == id) return s.entry - 1;
    }
  }

  void insert(size_t entry) {
    if (2 * entries_.size() > slots_.size()) {
      // Twice the room, every entry placed again.
      makeRoom(std::max<size_t>(32, slots_.size()));
      return;
    }
    place(entry);
  }

  void place(size_t entry) {
    const size_t mask = slots_.size() - 1;
    const size_t h = std::hash<std::string_view>{}(entries_[entry].ID);
    size_t i = h & mask;
    while (slots_[i].entry != 0) i = (i + 1) & mask;
    slots_[i] = slot{static_cast<uint32_t>(entry + 1), static_cast<uint32_t>(h >> 32)};
  }

 public:
  // Room for this many entries, the table at most half full.
  void makeRoom(size_t entries) {
    size_t n = 64;
    while (n < 2 * entries) n *= 2;
    if (n <= slots_.size()) return;
    slots_.assign(n, slot{});
    for (size_t e = 0; e < entries_.size(); ++e) place(e);
  }

 private:
  std::optional<URL> base_;  // the page's address, parsed once
  bool inTitle_ = false;
  bool inAnchor_ = false;
  std::string href_;
  std::string anchorText_;
  // Entries by ID: open addressing over entry indices + 1 (0: empty), so an
  // ID is kept once, in its entry, and found without a node per entry; the
  // tag (high bits of the hash) spares looking at most other entries.
  struct slot {
    uint32_t entry = 0;
    uint32_t tag = 0;
  };
  std::vector<slot> slots_;
};

}  // namespace

Error errFolderUnreadable() {
  return newErr(
      ErrDrivePageChanged, 0,
      std::string("Couldn't read this folder. Check it is shared as \"Anyone with the link\". If it is, "
                  "adding a free API key in Settings will work around this."));
}

Item itemFromEntry(WebEntry e) {
  Item it;
  it.ID = std::move(e.ID);
  it.ResourceKey = std::move(e.ResourceKey);
  it.Name = std::move(e.Name);
  it.MimeType = std::move(e.Mime);
  return it;
}

struct EmbeddedViewReader::Impl {
  explicit Impl(std::string_view pageURL) : walker(pageURL), stream(walker) {}
  FolderViewWalker walker;
  html::TokenStream stream;
};

EmbeddedViewReader::EmbeddedViewReader(std::string_view pageURL) : impl_(std::make_unique<Impl>(pageURL)) {}
EmbeddedViewReader::~EmbeddedViewReader() = default;

void EmbeddedViewReader::Expect(size_t bytes) {
  // An entry takes a few hundred bytes of markup; room for more than the page
  // holds is only address space, as untouched pages cost no memory.
  constexpr size_t kEntryBytes = 256;
  const size_t entries = std::min(bytes, kListingPageLimit) / kEntryBytes;
  impl_->walker.entries_.reserve(entries);
  impl_->walker.makeRoom(entries);
}

void EmbeddedViewReader::Feed(std::string_view piece) { impl_->stream.Feed(piece); }

Result<FolderPage> EmbeddedViewReader::Finish() {
  impl_->stream.Finish();
  FolderViewWalker& walker = impl_->walker;
  if (TrimSpace(walker.title_).empty()) return Fail(errFolderUnreadable());
  // No entries means an empty folder only when the page has the (empty)
  // entries container: what Google serves in place of the view (a consent or
  // loading page) has a title too, and must not pass for an empty folder.
  if (walker.entries_.empty() && !walker.sawEntries_) return Fail(errFolderUnreadable());
  return FolderPage{std::move(walker.title_), std::move(walker.entries_)};
}

Result<FolderPage> parseEmbeddedFolderView(std::string_view body, std::string_view pageURL) {
  EmbeddedViewReader reader(pageURL);
  reader.Feed(body);
  return reader.Finish();
}

Result<FolderPage> parseFolderPage(std::string_view body) {
  std::string escaped;
  if (!RE2::PartialMatch(body, folderDataRE(), &escaped)) return Fail(errFolderUnreadable());
  auto decoded = jsUnescape(escaped);
  if (!decoded) return Fail(errFolderUnreadable());
  const nlohmann::json data = nlohmann::json::parse(validUTF8(*decoded), nullptr, /*allow_exceptions=*/false);
  if (data.is_discarded() || !data.is_array()) return Fail(errFolderUnreadable());
  FolderPage page;
  if (!data.empty() && data[0].is_array()) {
    for (const auto& entry : data[0]) {
      if (!entry.is_array() || entry.size() < 4) continue;
      WebEntry e{stringAt(entry, 0), {}, stringAt(entry, 2), stringAt(entry, 3)};
      if (e.ID.empty() || e.Name.empty()) continue;
      if (e.Mime.empty()) e.Mime = kOctetStreamMime;
      page.Entries.push_back(std::move(e));
    }
  }
  page.Title = pageTitle(body);
  return page;
}

std::optional<WebEntry> classifyHref(std::string_view href, std::string_view base) {
  if (base.empty()) return classifyHrefAt(href, nullptr);
  auto b = ParseURL(base);
  return classifyHrefAt(href, b ? &*b : nullptr);
}

namespace {

// The entry a link's parts name, if any.
std::optional<WebEntry> classifyParts(std::string_view host, std::string_view path,
                                      std::string_view rawQuery) {
  WebEntry e;
  e.ResourceKey = QueryValueOf(rawQuery, "resourcekey");
  if (EqualFoldASCII(host, kDocsHost)) {
    if (auto m = matchDocsPath(path); m && !m->Published) {
      e.ID = std::move(m->ID);
      e.Mime = mimeForDocsPath(m->Word);
    }
  } else if (EqualFoldASCII(host, kDriveHost)) {
    if (auto folder = matchFolderPath(path)) {
      e.ID = std::move(*folder);
      e.Mime = kFolderMime;
    } else if (auto file = matchFilePath(path)) {
      e.ID = std::move(*file);
      e.Mime = kOctetStreamMime;
    } else if (path.ends_with("/folderview")) {
      e.ID = QueryValueOf(rawQuery, "id");
      e.Mime = kFolderMime;
    }
  }
  if (e.ID.empty() || !isBareID(e.ID)) return std::nullopt;
  return e;
}

}  // namespace

std::optional<WebEntry> classifyHrefAt(std::string_view href, const URL* base) {
  href = TrimSpace(href);
  // Nearly every link of a listing is plain and absolute: its parts are read
  // in place, and it resolves to itself against any base.
  if (auto plain = SplitPlainURL(href)) return classifyParts(plain->host, plain->path, plain->rawQuery);
  auto ref = ParseURL(href);
  if (!ref) return std::nullopt;
  // An absolute link whose path has no dot segment resolves to itself.
  const bool asIs = base == nullptr || (!ref->scheme.empty() && ref->path.find('.') == std::string::npos &&
                                        ref->rawPath.find('.') == std::string::npos);
  const URL resolved = asIs ? URL() : ResolveReference(*base, *ref);
  const URL& u = asIs ? *ref : resolved;
  return classifyParts(u.host, u.path, u.rawQuery);
}

std::string pageTitle(std::string_view body) {
  std::string group;
  if (RE2::PartialMatch(body, ogTitleRE(), &group)) {
    std::string title(TrimSpace(html::DecodeEntities(group)));
    if (!title.empty()) return title;
  }
  if (!RE2::PartialMatch(body, titleRE(), &group)) return {};
  const std::string decoded = html::DecodeEntities(group);
  std::string_view title = TrimSpace(decoded);
  for (std::string_view ending : {" - Google Drive", " \u2013 Google Drive", " - Google Docs",
                                  " - Google Sheets", " - Google Slides"}) {
    if (title.ends_with(ending)) title.remove_suffix(ending.size());
  }
  if (title == "Google Drive" || title == "Meet Google Drive \u2013 One place for all your files") return {};
  return std::string(title);
}

Result<JSUnicode> readJSUnicode(std::string_view text) {
  if (text.starts_with("{")) {
    const size_t close = text.find('}');
    if (close == std::string_view::npos) return Fail(std::string("bad \\u{} escape"));
    auto v = parseHex(text.substr(1, close - 1), 32);
    if (!v) return Fail(v.error());
    return JSUnicode{*v, close + 1};
  }
  if (text.size() < 4) return Fail(std::string("short \\u escape"));
  auto v = parseHex(text.substr(0, 4), 16);
  if (!v) return Fail(v.error());
  return JSUnicode{*v, 4};
}

Result<std::string> jsUnescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return Fail(std::string("dangling escape"));
    const char e = text[i + 1];
    i += 2;
    switch (e) {
      case '\n':
        break;
      case '0':
        out.push_back('\0');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'x': {
        if (text.size() - i < 2) return Fail(std::string("short \\x escape"));
        auto v = parseHex(text.substr(i, 2), 8);
        if (!v) return Fail(v.error());
        AppendRune(out, *v);
        i += 2;
        break;
      }
      case 'u': {
        auto first = readJSUnicode(text.substr(i));
        if (!first) return Fail(first.error());
        i += first->used;
        uint32_t cp = first->value;
        if (cp >= 0xD800 && cp <= 0xDBFF && text.substr(i).starts_with("\\u")) {
          if (auto low = readJSUnicode(text.substr(i + 2));
              low && low->value >= 0xDC00 && low->value <= 0xDFFF) {
            cp = (cp - 0xD800) * 0x400 + (low->value - 0xDC00) + 0x10000;
            i += 2 + low->used;
          }
        }
        AppendRune(out, cp);  // lone surrogates and values past U+10FFFF become U+FFFD
        break;
      }
      default:
        out.push_back(e);
        break;
    }
  }
  return out;
}

bool isSignInURL(std::string_view url) {
  if (url.empty()) return false;
  auto u = ParseURL(url);
  if (!u) return false;
  return u->HostPort() == kSignInHost || u->path.find("ServiceLogin") != std::string::npos;
}

Status checkPageResponse(int status, std::string_view finalURL) {
  if (isSignInURL(finalURL)) return Fail(errNotShared(status));
  if (status == 200) return Ok();
  return Fail(statusErr(status));
}

std::string docsKindForMime(std::string_view mime) {
  if (mime == kDrawingMime) return "drawings";
  if (mime == kSpreadsheetMime) return "spreadsheets";
  if (mime == kPresentationMime) return "presentation";
  return "document";
}

Item itemFromViewPage(const Link& link, std::string_view finalURL, std::string_view body) {
  Item it;
  it.ID = link.ID;
  it.ResourceKey = link.ResourceKey;
  it.MimeType = kOctetStreamMime;
  if (auto landed = classifyHref(finalURL, {}); landed && landed->ID == link.ID) {
    it.MimeType = landed->Mime;
  } else if (link.Kind == LinkGoogleDoc) {
    it.MimeType = link.Mime;
  }
  if (!it.IsFolder()) {
    it.Name = pageTitle(body);
    if (it.Name.empty()) {
      it.Name = link.ID;
      it.NameFromResponse = true;
    }
  }
  return it;
}

}  // namespace solvane::gdrive
