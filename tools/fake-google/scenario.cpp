/*
 * Turns a JSON scenario into the tree of items that the fake server answers from, and computes
 * file bytes, hashes, export bodies and confirmation styles from those items. Load reads a file
 * and hands it to FromJson, which fills in the keys and server faults, walks the items with Loader
 * and finally checks shortcut targets. Loader and the code builders both store through
 * Scenario::Add, which links a child to a parent only if the parent is already there. Generated
 * contents are never stored: FillContent derives them from an item's seed and the byte position,
 * and the hashes and range reads go through it.
 */
#include "fake-google/scenario.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#ifndef FAKE_GOOGLE_SCENARIO_DIR
// The default is a relative path, so it resolves against the working directory unless the build
// defines another one.
#define FAKE_GOOGLE_SCENARIO_DIR "tools/fake-google/scenarios"
#endif

namespace solvane::fakegoogle {

using nlohmann::json;

namespace {

// 64-bit FNV-1a, written out because std::hash may give different values with another library.
// Generated sizes and contents of items without a seed depend on it, so any change here changes
// them. The unsigned char loop variable keeps bytes above 127 from being sign-extended before the
// XOR.
uint64_t Fnv1a(std::string_view s) {
  uint64_t h = 14695981039346656037ULL;
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

// Stateless mixing step: neighbouring inputs give unrelated outputs, which lets FillContent feed
// it plain block numbers.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

struct ExportFormat {
  std::string_view google;
  std::string_view mime;
  std::string_view format;
};

// Row order is the order ExportMimes reports. FormatForMime takes the first row with a given MIME
// type whatever the Google type, so repeated MIME types must carry the same format word, as the
// four PDF rows do.
constexpr std::array<ExportFormat, 14> kExports{{
    {kDocumentMime, "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
    {kDocumentMime, "application/pdf", "pdf"},
    {kDocumentMime, "text/plain", "txt"},
    {kDocumentMime, "application/vnd.oasis.opendocument.text", "odt"},
    {kSpreadsheetMime, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {kSpreadsheetMime, "application/pdf", "pdf"},
    {kSpreadsheetMime, "text/csv", "csv"},
    {kPresentationMime, "application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
    {kPresentationMime, "application/pdf", "pdf"},
    {kPresentationMime, "text/plain", "txt"},
    {kDrawingMime, "image/png", "png"},
    {kDrawingMime, "application/pdf", "pdf"},
    {kDrawingMime, "image/jpeg", "jpeg"},
    {kDrawingMime, "image/svg+xml", "svg"},
}};

// An unlisted word is no error but is appended to the prefix: "site" becomes
// "application/vnd.google-apps.site". AddItem keeps "file" away from here, since that word means a
// stored file.
std::string TypeToMime(std::string_view type) {
  if (type == "folder") return std::string(kFolderMime);
  if (type == "document") return std::string(kDocumentMime);
  if (type == "spreadsheet") return std::string(kSpreadsheetMime);
  if (type == "presentation") return std::string(kPresentationMime);
  if (type == "drawing") return std::string(kDrawingMime);
  if (type == "form") return std::string(kFormMime);
  if (type == "shortcut") return std::string(kShortcutMime);
  return std::string(kGooglePrefix) + std::string(type);  // "site", "map", ...
}

Result<KeyState> ParseKeyState(std::string_view s) {
  if (s == "valid") return KeyState::kValid;
  if (s == "invalid") return KeyState::kInvalid;
  if (s == "blocked") return KeyState::kBlocked;
  if (s == "referrerBlocked") return KeyState::kReferrerBlocked;
  if (s == "ipBlocked") return KeyState::kIpBlocked;
  if (s == "disabled") return KeyState::kDisabled;
  return Fail("unknown API key state \"" + std::string(s) + "\"");
}

// "none" is a real choice, not the same as leaving the key out: a stored kNone stops ConfirmFor
// from falling back to the server's style or the size threshold.
Result<Confirm> ParseConfirm(std::string_view s) {
  if (s == "none") return Confirm::kNone;
  if (s == "form") return Confirm::kForm;
  if (s == "legacy") return Confirm::kLegacy;
  if (s == "downloadUrl") return Confirm::kDownloadUrl;
  return Fail("unknown confirm style \"" + std::string(s) + "\"");
}

// Reads the fault record; unknown keys are errors so typos do not pass silently.
Result<Faults> ParseFaults(const json& j) {
  // Starts from the defaults in the struct, so a key that is left out keeps its default. A value
  // of the wrong JSON type throws, and FromJson turns that into an error.
  Faults f;
  if (!j.is_object()) return Fail("faults must be an object");
  for (const auto& [key, v] : j.items()) {
    if (key == "latencyMs") {
      f.latencyMs = v.get<int>();
    } else if (key == "fail") {
      // An empty "fail" object therefore means one failure with status 503.
      f.failCount = v.value("count", 1);
      f.failStatus = v.value("status", 503);
      if (v.contains("on")) {
        // Both a single word and a list are accepted: "on": "download" is stored as a list of one.
        if (v["on"].is_string()) {
          f.failOn = {v["on"].get<std::string>()};
        } else {
          f.failOn = v["on"].get<std::vector<std::string>>();
        }
      }
    } else if (key == "stallAt") {
      f.stallAt = v.get<int64_t>();
    } else if (key == "stallTimes") {
      f.stallTimes = v.get<int>();
    } else if (key == "stallMs") {
      f.stallMs = v.get<int>();
    } else if (key == "dropAt") {
      f.dropAt = v.get<int64_t>();
    } else if (key == "dropTimes") {
      f.dropTimes = v.get<int>();
    } else if (key == "ignoreRange") {
      f.ignoreRange = v.get<bool>();
    } else if (key == "ignoreRangeTimes") {
      f.ignoreRangeTimes = v.get<int>();
    } else if (key == "dropRangedAfter") {
      f.dropRangedAfter = v.get<int64_t>();
    } else if (key == "dropRangedTimes") {
      f.dropRangedTimes = v.get<int>();
    } else if (key == "rateLimit") {
      f.rateLimit = v.get<int64_t>();
    } else if (key == "maxConnections") {
      f.maxConnections = v.get<int>();
    } else if (key == "maxConnectionsStatus") {
      f.maxConnectionsStatus = v.get<int>();
    } else if (key == "wrongContentRange") {
      f.wrongContentRange = v.get<bool>();
    } else if (key == "gzip") {
      f.gzip = v.get<bool>();
    } else if (key == "quota") {
      f.quota = v.get<bool>();
    } else if (key == "quotaOnRange") {
      f.quotaOnRange = v.get<bool>();
    } else if (key == "signIn") {
      f.signIn = v.get<bool>();
    } else if (key == "abusive") {
      f.abusive = v.get<bool>();
    } else if (key == "notDownloadable") {
      f.notDownloadable = v.get<bool>();
    } else if (key == "exportTooLarge") {
      f.exportTooLarge = v.get<bool>();
    } else if (key == "confirm") {
      auto c = ParseConfirm(v.get<std::string>());
      if (!c) return Fail(c.error());
      f.confirm = *c;
    } else if (key == "cookie") {
      f.cookie = v.get<bool>();
    } else if (key == "embeddedNoTitle") {
      f.embeddedNoTitle = v.get<bool>();
    } else if (key == "embeddedSplit") {
      f.embeddedSplit = v.get<bool>();
    } else if (key == "embeddedInterstitial") {
      f.embeddedInterstitial = v.get<bool>();
    } else if (key == "repeatPageToken") {
      f.repeatPageToken = v.get<bool>();
    } else if (key == "viewNoTitle") {
      f.viewNoTitle = v.get<bool>();
    } else if (key == "changeAfter") {
      f.changeAfter = v.get<int>();
    } else if (key == "changeTimes") {
      f.changeTimes = v.get<int>();
    } else if (key == "changeGrow") {
      f.changeGrow = v.get<int64_t>();
    } else if (key == "noValidators") {
      f.noValidators = v.get<bool>();
    } else {
      return Fail("unknown fault \"" + key + "\"");
    }
  }
  return f;
}

// Replaces {n}, {n:W} (zero-padded to W digits) and {parent} in a template string.
std::string Expand(std::string_view tmpl, int n, const std::string& parent) {
  // One pass from left to right; inserted text is not scanned again, so braces inside a parent ID
  // stay as they are. With n = 7 and parent "docs", "f{n:3}-{parent}" gives "f007-docs".
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] == '{') {
      size_t close = tmpl.find('}', i);
      if (close != std::string_view::npos) {
        std::string_view tag = tmpl.substr(i + 1, close - i - 1);
        if (tag == "n") {
          out += std::to_string(n);
          i = close + 1;
          continue;
        }
        if (tag.size() > 2 && tag.substr(0, 2) == "n:") {
          int width = std::atoi(std::string(tag.substr(2)).c_str());
          std::string digits = std::to_string(n);
          // The width is a minimum: {n:2} with n = 123 still gives "123". A width that is not a
          // number reads as 0 and pads nothing.
          if (static_cast<int>(digits.size()) < width) {
            digits.insert(0, static_cast<size_t>(width) - digits.size(), '0');
          }
          out += digits;
          i = close + 1;
          continue;
        }
        if (tag == "parent") {
          out += parent;
          i = close + 1;
          continue;
        }
      }
    }
    // Ordinary characters end up here, and so does a brace that opens no known tag. Only that
    // brace is copied before scanning goes on, so with n = 2 the template "{x{n}" gives "{x2".
    out += tmpl[i++];
  }
  return out;
}

// Returns an expanded copy and leaves the template untouched, since Generate uses it again for the
// next n. Only string values are expanded; object keys, numbers and booleans pass through.
json ExpandJson(const json& t, int n, const std::string& parent) {
  if (t.is_string()) return Expand(t.get<std::string>(), n, parent);
  if (t.is_array()) {
    json a = json::array();
    for (const auto& e : t) a.push_back(ExpandJson(e, n, parent));
    return a;
  }
  if (t.is_object()) {
    json o = json::object();
    for (const auto& [k, v] : t.items()) {
      // Nested rules expand later, against their own parent.
      o[k] = (k == "generate") ? v : ExpandJson(v, n, parent);
    }
    return o;
  }
  return t;
}

// Fills the scenario it refers to, which must outlive it. AddItem and Generate call each other to
// go down the tree, and the first error stops the walk with the scenario half filled; FromJson
// then returns the error instead of the scenario.
class Loader {
 public:
  explicit Loader(Scenario& s) : s_(s) {}

  Status AddItem(const json& j, const std::string& parent) {
    if (!j.is_object()) return Fail("an item must be an object");
    Item it;
    it.id = j.value("id", "");
    if (it.id.empty()) return Fail("an item has no \"id\"");
    // Checked before storing because Scenario::Add would replace the earlier item and list the ID
    // twice.
    if (s_.items.count(it.id) != 0) return Fail("duplicate item ID \"" + it.id + "\"");
    it.name = j.value("name", it.id);
    it.parent = parent;
    // An explicit MIME type wins over "type", and "type" over the presence of children. An item
    // with "type": "file" still becomes a folder if it has "children" or "generate". If nothing
    // applies, the type stays empty and Add derives it from the name.
    if (j.contains("mimeType")) {
      it.mimeType = j["mimeType"].get<std::string>();
    } else if (j.contains("type") && j["type"].get<std::string>() != "file") {
      it.mimeType = TypeToMime(j["type"].get<std::string>());
    } else if (j.contains("children") || j.contains("generate")) {
      it.mimeType = std::string(kFolderMime);
    }
    if (j.contains("text")) {
      it.text = j["text"].get<std::string>();
      it.size = static_cast<int64_t>(it.text->size());
    }
    // Later keys win: "size" replaces the text's length and "sizeRange" replaces both. For an item
    // with text this changes only the field, as ContentSize goes by the text itself.
    if (j.contains("size")) it.size = j["size"].get<int64_t>();
    if (j.contains("sizeRange")) {
      const auto& r = j["sizeRange"];
      auto lo = r.at(0).get<int64_t>();
      auto hi = r.at(1).get<int64_t>();
      if (hi < lo) return Fail("bad sizeRange of \"" + it.id + "\"");
      // Picks a size from the ID, so it is the same on every run. Both ends are included: for [10,
      // 19] the modulus is 10, the remainder lies in 0 to 9, and a remainder of 4 gives size 14.
      it.size = lo + static_cast<int64_t>(SplitMix(Fnv1a(it.id)) % static_cast<uint64_t>(hi - lo + 1));
    }
    if (it.size < 0) return Fail("negative size of \"" + it.id + "\"");
    it.seed = j.value("seed", uint64_t{0});
    it.md5 = j.value("md5", "");
    it.modified = j.value("modified", "");
    it.resourceKey = j.value("resourceKey", "");
    it.shared = j.value("shared", true);
    it.trashed = j.value("trashed", false);
    it.missing = j.value("missing", false);
    it.target = j.value("target", "");
    if (j.contains("exports")) {
      for (const auto& [mime, body] : j["exports"].items()) it.exports[mime] = body.get<std::string>();
    }
    if (j.contains("faults")) {
      auto f = ParseFaults(j["faults"]);
      if (!f) return Fail(f.error().Wrap("item \"" + it.id + "\""));
      it.faults = *f;
    }
    // The ID is copied because the item is moved away on the next line, while its children still
    // need the ID as their parent.
    std::string id = it.id;
    s_.Add(std::move(it));
    // Runs after the item is stored, so Add can find it and append to its children. Listed
    // children come before generated ones in listing order.
    if (j.contains("children")) {
      for (const auto& c : j["children"]) SOLVANE_TRY(AddItem(c, id));
    }
    if (j.contains("generate")) {
      const json& rules = j["generate"];
      if (rules.is_array()) {
        for (const auto& r : rules) SOLVANE_TRY(Generate(r, id));
      } else {
        SOLVANE_TRY(Generate(rules, id));
      }
    }
    return Ok();
  }

 private:
  // Adds copies numbered from 1 to count, so count 3 with ID "f{n}" yields f1, f2 and f3. When
  // count is above 1 the ID template has to contain {n}, or the second copy fails as a duplicate.
  // A missing count means 0 and adds nothing, but "item" is required even then.
  Status Generate(const json& rule, const std::string& parent) {
    int count = rule.value("count", 0);
    if (count < 0 || !rule.contains("item")) return Fail("a generate rule needs \"count\" and \"item\"");
    for (int n = 1; n <= count; ++n) SOLVANE_TRY(AddItem(ExpandJson(rule["item"], n, parent), parent));
    return Ok();
  }

  Scenario& s_;
};

// Has to run once the whole tree is loaded, since a shortcut may point to an item that comes later
// in the JSON. A shortcut with no target passes.
Status CheckLinks(const Scenario& s) {
  for (const auto& [id, it] : s.items) {
    if (it.mimeType == kShortcutMime && !it.target.empty() && s.Find(it.target) == nullptr) {
      return Fail("shortcut \"" + id + "\" points to unknown item \"" + it.target + "\"");
    }
  }
  return Ok();
}

// Hashes the content in blocks of 64 KiB, so a file of any size needs only one buffer. A size of
// 100000 takes two rounds, 65536 and then 34464 bytes; empty content skips the loop and gives the
// digest of no input.
std::string Digest(const Item& item, const EVP_MD* md) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), md, nullptr);
  std::vector<char> buf(1 << 16);
  int64_t size = ContentSize(item);
  for (int64_t off = 0; off < size;) {
    auto n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
    FillContent(item, off, buf.data(), n);
    EVP_DigestUpdate(ctx.get(), buf.data(), n);
    off += static_cast<int64_t>(n);
  }
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), out.data(), &len);
  // The buffer has room for the largest digest; len is what this one used, so SHA-256 gives 64 hex
  // digits and MD5 gives 32.
  return HexOf(out.data(), len);
}

}  // namespace

// Folders share the Google prefix and must be excluded by hand. Searching backwards from position
// 0 can only match at the start, which makes this a prefix test.
bool Item::IsGoogleNative() const { return mimeType.rfind(kGooglePrefix, 0) == 0 && mimeType != kFolderMime; }

// A seed of 0 means unset. Generated bytes then follow the ID, so renaming an item does not change
// them.
uint64_t Item::EffectiveSeed() const { return seed != 0 ? seed : Fnv1a(id); }

// Works from the item as first defined, so n is the total number of replacements; passing in an
// earlier version would apply its changes twice.
Item VersionOf(const Item& item, int n) {
  if (n <= 0) return item;
  Item next = item;
  // The constant is odd, so for n above 0 the product is never 0 and differs for each n. The XOR
  // thus always moves away from the original seed.
  next.seed = item.EffectiveSeed() ^ (0x5BD1E9955BD1E995ULL * static_cast<uint64_t>(n));
  // A seed of 0 would send EffectiveSeed back to the hash of the ID.
  if (next.seed == 0) next.seed = 1;
  // An explicit checksum describes the old bytes and must not be carried over to the new ones.
  next.md5.clear();
  next.modified = fmt::format("2025-02-03T04:05:{:02}.000Z", n % 60);
  // Growth is counted from the original: with changeGrow 100, version 3 is 300 bytes longer.
  const int64_t grow = item.faults.changeGrow * n;
  if (next.text) {
    next.text = *item.text + std::string(static_cast<size_t>(std::max<int64_t>(0, grow)), '+');
    // Makes the text differ even when it does not grow: in version 1 a leading 'A' (65) becomes
    // '@' (64). Empty text has no first character to change.
    if (!next.text->empty()) (*next.text)[0] = static_cast<char>((*next.text)[0] ^ n);
  } else {
    next.size = item.size + grow;
  }
  return next;
}

// The try block covers the whole walk, so exceptions from the JSON library, such as a wrong value
// type, come back as a failed Result like the explicit checks.
Result<Scenario> Scenario::FromJson(const json& j) {
  try {
    if (!j.is_object()) return Fail("a scenario must be a JSON object");
    Scenario s;
    s.name = j.value("name", "");
    if (j.contains("apiKeys")) {
      for (const auto& [key, state] : j["apiKeys"].items()) {
        auto ks = ParseKeyState(state.get<std::string>());
        if (!ks) return Fail(ks.error());
        s.apiKeys[key] = *ks;
      }
    } else {
      // Applies only when "apiKeys" is left out; an empty object gives a scenario with no keys at
      // all.
      s.apiKeys["fake-api-key-valid"] = KeyState::kValid;
    }
    s.confirmThreshold = j.value("confirmThreshold", s.confirmThreshold);
    s.defaultModified = j.value("modified", s.defaultModified);
    if (j.contains("faults")) {
      auto f = ParseFaults(j["faults"]);
      if (!f) return Fail(f.error().Wrap("server faults"));
      s.server = *f;
    }
    Loader loader(s);
    if (j.contains("items")) {
      for (const auto& it : j["items"]) SOLVANE_TRY(loader.AddItem(it, ""));
    }
    SOLVANE_TRY(CheckLinks(s));
    return s;
  } catch (const std::exception& e) {
    return Fail(std::string("bad scenario: ") + e.what());
  }
}

Result<Scenario> Scenario::Load(const std::string& path) {
  std::ifstream in(path);
  if (!in) return Fail("can't open scenario " + path);
  std::stringstream ss;
  ss << in.rdbuf();
  // The last argument turns exceptions off, so bad syntax gives a discarded value, which the next
  // line tests.
  json j = json::parse(ss.str(), nullptr, false);
  if (j.is_discarded()) return Fail("scenario " + path + " is not valid JSON");
  auto s = FromJson(j);
  if (!s) return Fail(s.error().Wrap(path));
  return s;
}

Result<Scenario> Scenario::Builtin(std::string_view name) {
  return Load(ScenarioDir() + "/" + std::string(name) + ".json");
}

// Parents have to be added before their children: with an unknown parent the item is stored and
// Find reaches it, but no children list names it. IDs should be new, since adding one again
// replaces the stored item.
Item& Scenario::Add(Item item) {
  if (item.mimeType.empty()) item.mimeType = MimeFromName(item.name);
  if (item.name.empty()) item.name = item.id;
  if (item.parent.empty()) {
    roots.push_back(item.id);
  } else if (Item* p = Find(item.parent)) {
    p->children.push_back(item.id);
  }
  // A separate copy of the key, so that it does not depend on the item being moved in the same
  // call.
  std::string id = item.id;
  auto [pos, inserted] = items.insert_or_assign(id, std::move(item));
  (void)inserted;
  // References into an unordered_map survive later insertions, so a caller can keep this one to
  // set faults or text while adding more items.
  return pos->second;
}

Item& Scenario::AddFolder(const std::string& parent, const std::string& id, const std::string& itemName) {
  Item it;
  it.id = id;
  it.name = itemName;
  it.parent = parent;
  it.mimeType = std::string(kFolderMime);
  return Add(std::move(it));
}

// Leaves the MIME type empty, so Add derives it from the name's extension.
Item& Scenario::AddFile(const std::string& parent, const std::string& id, const std::string& itemName,
                        int64_t size) {
  Item it;
  it.id = id;
  it.name = itemName;
  it.parent = parent;
  it.size = size;
  return Add(std::move(it));
}

Item& Scenario::AddDoc(const std::string& parent, const std::string& id, const std::string& itemName,
                       std::string_view mime) {
  Item it;
  it.id = id;
  it.name = itemName;
  it.parent = parent;
  it.mimeType = std::string(mime);
  return Add(std::move(it));
}

// The map has no lookup by string_view, hence the temporary string. An unknown ID gives null.
const Item* Scenario::Find(std::string_view id) const {
  auto it = items.find(std::string(id));
  return it == items.end() ? nullptr : &it->second;
}

Item* Scenario::Find(std::string_view id) {
  auto it = items.find(std::string(id));
  return it == items.end() ? nullptr : &it->second;
}

// The item's own setting comes first, then the server's, then the size. The threshold itself
// counts as large: by default a file of 104857600 bytes gets the form and one a byte shorter gets
// none.
Confirm Scenario::ConfirmFor(const Item& item) const {
  if (item.faults.confirm) return *item.faults.confirm;
  if (server.confirm) return *server.confirm;
  return ContentSize(item) >= confirmThreshold ? Confirm::kForm : Confirm::kNone;
}

std::string ScenarioDir() { return FAKE_GOOGLE_SCENARIO_DIR; }

// Literal text decides the size whenever it is present, even if the size field says otherwise.
int64_t ContentSize(const Item& item) {
  return item.text ? static_cast<int64_t>(item.text->size()) : item.size;
}

// The caller must keep offset + n within ContentSize, because the text branch copies without
// checking. ContentBytes and Digest both limit the range first.
void FillContent(const Item& item, int64_t offset, char* out, size_t n) {
  if (item.text) {
    std::memcpy(out, item.text->data() + offset, n);
    return;
  }
  // Counter mode: the 8 bytes of block k are SplitMix(seed + k) in little-endian
  // order, so any position is reached without generating what comes before it.
  const uint64_t seed = item.EffectiveSeed() * 0x100000001B3ULL;
  auto pos = static_cast<uint64_t>(offset);
  size_t done = 0;
  // Writes take bytes of a block, starting at its byte from, and advances the output and file
  // positions together.
  auto put = [&](uint64_t v, size_t from, size_t take) {
    for (size_t b = 0; b < take; ++b) out[done + b] = static_cast<char>((v >> (8 * (from + b))) & 0xFF);
    done += take;
    pos += take;
  };
  // Start inside a block. For offset 13 and n 20 this takes bytes 5 to 7 of block 1, the loop
  // below then copies blocks 2 and 3, and the last line writes 1 byte of block 4. The min covers a
  // range that ends in the same block it starts in.
  if (pos % 8 != 0 && n > 0) {
    size_t from = pos % 8;
    put(SplitMix(seed + pos / 8), from, std::min<size_t>(8 - from, n));
  }
  while (n - done >= 8) {  // whole blocks
    uint64_t v = SplitMix(seed + pos / 8);
    unsigned char bytes[8];
    // Shifting fixes the byte order, so hosts of either endianness produce the same contents.
    for (int b = 0; b < 8; ++b) bytes[b] = static_cast<unsigned char>(v >> (8 * b));
    std::memcpy(out + done, bytes, 8);
    done += 8;
    pos += 8;
  }
  // Fewer than 8 bytes are left and the position is on a block boundary, so the tail starts at
  // byte 0 of its block.
  if (done < n) put(SplitMix(seed + pos / 8), 0, n - done);
}

std::string ContentBytes(const Item& item, int64_t offset, int64_t length) {
  int64_t size = ContentSize(item);
  // Brings any request into range: an offset past the end gives an empty string, and a negative or
  // too long length means up to the end. With size 10, offset 8 and length 5 the result is 2
  // bytes.
  offset = std::clamp<int64_t>(offset, 0, size);
  if (length < 0 || offset + length > size) length = size - offset;
  std::string out(static_cast<size_t>(length), '\0');
  FillContent(item, offset, out.data(), out.size());
  return out;
}

// Goes through the whole content on each call and keeps no result, so the cost grows with the
// file's size.
std::string ContentSha256(const Item& item) { return Digest(item, EVP_sha256()); }
std::string ContentMd5(const Item& item) { return Digest(item, EVP_md5()); }

// Types without rows in the table, such as forms, shortcuts and stored files, give an empty list.
std::vector<std::string> ExportMimes(std::string_view googleMime) {
  std::vector<std::string> out;
  for (const auto& e : kExports) {
    if (e.google == googleMime) out.emplace_back(e.mime);
  }
  return out;
}

// The table decides what is offered: a MIME type without a row for this item gives nullopt even if
// the item's exports name it. Without a body of its own the export gets one built from ID, name
// and MIME type, so it differs between items and formats.
std::optional<std::string> ExportBody(const Item& item, std::string_view mime) {
  auto mimes = ExportMimes(item.mimeType);
  if (std::find(mimes.begin(), mimes.end(), mime) == mimes.end()) return std::nullopt;
  auto it = item.exports.find(std::string(mime));
  if (it != item.exports.end()) return it->second;
  return "fake-google export\nid: " + item.id + "\nname: " + item.name + "\nmime: " + std::string(mime) +
         "\n";
}

std::string FormatForMime(std::string_view mime) {
  for (const auto& e : kExports) {
    if (e.mime == mime) return std::string(e.format);
  }
  return "";
}

// Both parts must match one row: "txt" gives "text/plain" for a document but an empty string for a
// spreadsheet.
std::string MimeForFormat(std::string_view googleMime, std::string_view format) {
  for (const auto& e : kExports) {
    if (e.google == googleMime && e.format == format) return std::string(e.mime);
  }
  return "";
}

// Every type not named here gets "document", not only real documents.
std::string DocsWordFor(std::string_view googleMime) {
  if (googleMime == kSpreadsheetMime) return "spreadsheets";
  if (googleMime == kPresentationMime) return "presentation";
  if (googleMime == kDrawingMime) return "drawings";
  if (googleMime == kFormMime) return "forms";
  return "document";
}

// Only the part from the last dot counts, in lower case, so "Report.PDF" is looked up as ".pdf".
// Keys added to the table must therefore be lower case and include the dot. No dot or an unknown
// extension gives the generic binary type.
std::string MimeFromName(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes{
      {".pdf", "application/pdf"},
      {".txt", "text/plain"},
      {".md", "text/markdown"},
      {".csv", "text/csv"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".mp4", "video/mp4"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".zip", "application/zip"},
      {".json", "application/json"},
      {".html", "text/html"},
      {".iso", "application/x-iso9660-image"},
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
  };
  auto dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext(name.substr(dot));
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto it = kTypes.find(ext);
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

std::string HexOf(const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    // High half first: 0xA7 gives 10 and then 7, written as "a7".
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

}  // namespace solvane::fakegoogle
