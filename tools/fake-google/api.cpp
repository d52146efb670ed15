// The Drive v3 API host: files.get, files.list, alt=media and files.export,
// with Google's JSON error bodies.
#include <algorithm>
#include <tuple>
#include <utility>

#include <openssl/evp.h>
#include <re2/re2.h>

#include "fake-google/internal.h"

namespace solvane::fakegoogle {

using nlohmann::json;

namespace {

// Used for the files.list path alone; the get and export patterns in ClassifyApi spell the prefix
// out themselves, so a change here must be made there too.
constexpr std::string_view kApiPrefix = "/drive/v3";

// A parsed "fields" selector: names, each with an optional nested selector.
struct Selector {
  // Set by "*"; Select and Wants then take everything and ignore the names beside it.
  bool all = false;
  // A null selector means the name was given without a nested list, and its whole value is kept.
  std::map<std::string, std::shared_ptr<Selector>> names;
};

// Parses "a,b,c(d,e)" and "c/d". Loose: stray characters are skipped.
std::shared_ptr<Selector> ParseFields(std::string_view s, size_t& i) {
  // The index is shared by reference with the nested calls, so each call goes on where the inner
  // one stopped. For "files(id,name),kind" the inner call reads "id,name)" and returns just past
  // the bracket, then the outer one reads ",kind".
  auto sel = std::make_shared<Selector>();
  std::string name;
  auto flush = [&](std::shared_ptr<Selector> sub) {
    if (name == "*") {
      sel->all = true;
    } else if (!name.empty()) {
      auto slash = name.find('/');
      // A slash path becomes a nested selector: "files/id" gives files with a selector holding id.
      // Parsing the rest again handles deeper paths such as "a/b/c".
      if (slash != std::string::npos) {
        auto inner = std::make_shared<Selector>();
        std::string rest = name.substr(slash + 1);
        size_t j = 0;
        inner = ParseFields(rest, j);
        sel->names[name.substr(0, slash)] = inner;
      } else {
        sel->names[name] = std::move(sub);
      }
    }
    // Clearing the name makes a second flush harmless, as when a comma follows a closing bracket.
    name.clear();
  };
  while (i < s.size()) {
    char ch = s[i++];
    if (ch == ',') {
      flush(nullptr);
    } else if (ch == '(') {
      auto sub = ParseFields(s, i);
      // Stores the nested selector under the name read before the bracket.
      flush(sub);
    } else if (ch == ')') {
      // Ends a nested list. The bracket is already consumed, so the caller doesn't see it.
      break;
    } else if (ch != ' ') {
      name += ch;
    }
  }
  // The last name has no comma after it, so it is stored here, both at the end of the text and at
  // a closing bracket.
  flush(nullptr);
  return sel;
}

// Cuts a JSON value down to the selected names. An array passes the same selector on to each
// element, so files(id) works on the whole list. Names the value lacks are left out without an
// error, and a plain value under a nested selector comes back as it is.
json Select(const json& value, const Selector* sel) {
  if (sel == nullptr || sel->all) return value;
  if (value.is_array()) {
    json out = json::array();
    for (const auto& e : value) out.push_back(Select(e, sel));
    return out;
  }
  if (!value.is_object()) return value;
  json out = json::object();
  for (const auto& [name, sub] : sel->names) {
    auto it = value.find(name);
    if (it != value.end()) out[name] = Select(*it, sub.get());
  }
  return out;
}

// Parses the request's "fields", or the fallback when it is absent or empty. The result is never
// null, so callers may dereference it.
std::shared_ptr<Selector> FieldsOf(const httplib::Request& req, std::string_view fallback) {
  std::string f = QueryParam(req, "fields");
  if (f.empty()) f = std::string(fallback);
  size_t i = 0;
  return ParseFields(f, i);
}

// Lets a costly field be skipped before it is built. It must agree with Select: a null selector or
// "*" wants everything.
bool Wants(const Selector* sel, const std::string& name) {
  if (sel == nullptr || sel->all) return true;
  return sel->names.count(name) != 0;
}

void SendJson(Call& c, int status, const json& body) {
  c.res.status = status;
  c.res.set_content(body.dump(2), "application/json; charset=UTF-8");
}

// Builds the error envelope: the message appears both at the top and in the one entry of "errors".
// Empty optional arguments leave their members out altogether, so a call without status and
// detailReason gives just code, message and errors.
json ErrorBody(int code, const std::string& message, const std::string& reason, const std::string& domain,
               const std::string& status = "", const std::string& detailReason = "",
               const std::string& location = "") {
  json err = {{"message", message}, {"domain", domain}, {"reason", reason}};
  if (!location.empty()) {
    err["location"] = location;
    err["locationType"] = "parameter";
  }
  // json::array keeps "errors" an array even though it holds a single entry.
  json e = {{"code", code}, {"message", message}, {"errors", json::array({err})}};
  if (!status.empty()) e["status"] = status;
  if (!detailReason.empty()) {
    e["details"] = json::array({{{"@type", "type.googleapis.com/google.rpc.ErrorInfo"},
                                 {"reason", detailReason},
                                 {"domain", "googleapis.com"},
                                 {"metadata", {{"service", "drive.googleapis.com"}}}}});
  }
  return {{"error", e}};
}

// Also the answer for items that exist but that Visible turns down, so a caller can't tell the two
// apart.
void NotFound(Call& c, const std::string& id) {
  SendJson(c, 404, ErrorBody(404, "File not found: " + id + ".", "notFound", "global", "", "", "fileId"));
}

// Used in the blocked-key message. Metadata and media requests share the Get name, and so does any
// kind not listed here.
std::string MethodName(const std::string& kind) {
  if (kind == "api.list") return "google.apps.drive.v3.DriveFiles.List";
  if (kind == "api.export") return "google.apps.drive.v3.DriveFiles.Export";
  return "google.apps.drive.v3.DriveFiles.Get";
}

// The key check every call goes through. Returns false after answering.
bool CheckKey(Call& c) {
  std::string key = QueryParam(c.req, "key");
  if (key.empty()) {
    std::string msg =
        "Method doesn't allow unregistered callers (callers without established identity). Please use API "
        "Key "
        "or other form of API consumer identity to call this API.";
    SendJson(c, 403, ErrorBody(403, msg, "forbidden", "global", "PERMISSION_DENIED"));
    return false;
  }
  auto it = c.sc->apiKeys.find(key);
  // A key the scenario doesn't list counts as invalid, the same as one listed with that state.
  KeyState state = it == c.sc->apiKeys.end() ? KeyState::kInvalid : it->second;
  switch (state) {
    case KeyState::kValid:
      return true;
    case KeyState::kInvalid:
      SendJson(c, 400,
               ErrorBody(400, "API key not valid. Please pass a valid API key.", "badRequest", "global",
                         "INVALID_ARGUMENT", "API_KEY_INVALID"));
      return false;
    case KeyState::kBlocked:
      SendJson(
          c, 403,
          ErrorBody(
              403, "Requests to this API drive.googleapis.com method " + MethodName(c.kind) + " are blocked.",
              "forbidden", "global", "PERMISSION_DENIED", "API_KEY_SERVICE_BLOCKED"));
      return false;
    case KeyState::kReferrerBlocked:
      SendJson(c, 403,
               ErrorBody(403, "Requests from referer <empty> are blocked.", "forbidden", "global",
                         "PERMISSION_DENIED", "API_KEY_HTTP_REFERRER_BLOCKED"));
      return false;
    case KeyState::kIpBlocked:
      SendJson(
          c, 403,
          ErrorBody(403,
                    "The provided API key has an IP address restriction. The originating IP address of the "
                    "call (127.0.0.1) violates this restriction.",
                    "forbidden", "global", "PERMISSION_DENIED", "API_KEY_IP_ADDRESS_BLOCKED"));
      return false;
    case KeyState::kDisabled: {
      std::string msg =
          "Google Drive API has not been used in project 385629149153 before or it is disabled. Enable it by "
          "visiting https://console.developers.google.com/apis/api/drive.googleapis.com/overview?"
          "project=385629149153 then retry. If you enabled this API recently, wait a few minutes for the "
          "action "
          "to propagate to our systems and retry.";
      SendJson(
          c, 403,
          ErrorBody(403, msg, "accessNotConfigured", "usageLimits", "PERMISSION_DENIED", "SERVICE_DISABLED"));
      return false;
    }
  }
  // Each case above returns, so this is reached only by a value outside them.
  return true;
}

// IDs and keys from "X-Goog-Drive-Resource-Keys: ID/KEY,ID/KEY".
std::map<std::string, std::string> ResourceKeys(const httplib::Request& req) {
  std::map<std::string, std::string> out;
  std::string h = req.get_header_value("X-Goog-Drive-Resource-Keys");
  size_t i = 0;
  // The bound includes the end so that the last pair is handled too. With "A/1, B/2" the passes
  // start at 0 and 4, then the index becomes 9, past the length of 8, and the loop stops. An empty
  // header makes one pass over an empty pair, which has no slash and is skipped.
  while (i <= h.size()) {
    size_t comma = h.find(',', i);
    if (comma == std::string::npos) comma = h.size();
    std::string pair = h.substr(i, comma - i);
    auto slash = pair.find('/');
    if (slash != std::string::npos) {
      auto trim = [](std::string s) {
        // For text of spaces only, the search finds nothing and this erases it all; the next line
        // then gets an empty string.
        s.erase(0, s.find_first_not_of(' '));
        s.erase(s.find_last_not_of(' ') + 1);
        return s;
      };
      // When an ID is repeated, the last pair wins.
      out[trim(pair.substr(0, slash))] = trim(pair.substr(slash + 1));
    }
    i = comma + 1;
  }
  return out;
}

// Whether the caller may see the item: shared, present, and given its key.
bool Visible(const Call& c, const Item* item) {
  // Accepts null, so the result of Find can be passed in unchecked.
  if (item == nullptr || item->missing || !item->shared) return false;
  if (item->resourceKey.empty()) return true;
  auto keys = ResourceKeys(c.req);
  // The key is looked up under the item's own ID, so a key sent for a folder doesn't open a keyed
  // item inside it.
  auto it = keys.find(item->id);
  return it != keys.end() && it->second == item->resourceKey;
}

// Builds the full file resource and lets Select trim it at the end. Both files.get and each entry
// of files.list come from here, so the two agree on an item's fields.
json ItemJson(FakeGoogle::Impl& fx, const Scenario& sc, const Item& listed, const Selector* sel) {
  const auto changed = fx.Changed(listed, false);
  // The reference may point into the local above, which therefore has to live until the function
  // returns.
  const Item& item = changed ? *changed : listed;
  json j = {{"kind", "drive#file"}, {"id", item.id}, {"name", item.name}, {"mimeType", item.mimeType}};
  j["parents"] = item.parent.empty() ? json::array() : json::array({item.parent});
  j["modifiedTime"] = item.modified.empty() ? sc.defaultModified : item.modified;
  j["createdTime"] = j["modifiedTime"];
  j["trashed"] = item.trashed;
  j["webViewLink"] = WebUrlOf(item);
  if (!item.resourceKey.empty()) j["resourceKey"] = item.resourceKey;
  if (item.IsStoredFile()) {
    // Sent as a decimal string, not as a JSON number.
    j["size"] = std::to_string(ContentSize(item));
    // The checksum costs a pass over the content; only when asked for.
    if (Wants(sel, "md5Checksum")) j["md5Checksum"] = item.md5.empty() ? fx.Md5Of(item) : item.md5;
  }
  if (item.mimeType == kShortcutMime && !item.target.empty()) {
    json d = {{"targetId", item.target}};
    // A shortcut whose target isn't found still reports targetId, without the target's type or
    // key.
    if (const Item* t = sc.Find(item.target)) {
      d["targetMimeType"] = t->mimeType;
      // A client has to send this key back in the header before Visible lets it open the target.
      if (!t->resourceKey.empty()) d["targetResourceKey"] = t->resourceKey;
    }
    j["shortcutDetails"] = d;
  }
  return Select(j, sel);
}

// Opaque page tokens: the folder and the position, scrambled so clients
// can't take them apart.
std::string MakePageToken(const std::string& folder, size_t offset) {
  // Packs the scrambled bytes six bits at a time into URL-safe characters. Folder "F" at position
  // 2 gives the raw text "F|2"; XOR turns its bytes into 1C 26 68, which split into 7, 2, 25 and
  // 40, so the token is "~!!~HCZo".
  std::string raw = folder + "|" + std::to_string(offset);
  std::string out = "~!!~";
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char ch : raw) {
    // Old bits pile up above the ones still pending, but the mask of 63 below drops them, so
    // overflow of the unsigned value does no harm.
    acc = (acc << 8) | (ch ^ 0x5A);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kAlphabet[(acc >> bits) & 63];
    }
  }
  // Pads the last two or four bits with zeros on the right. No padding character is added;
  // ReadPageToken ignores the extra bits.
  if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
  return out;
}

// Reverses MakePageToken, so the prefix, alphabet and XOR value must stay the same in both.
// Returns false on a wrong prefix, a foreign character, a missing bar or a position that isn't all
// digits; the outputs count only when it returns true.
bool ReadPageToken(const std::string& token, std::string& folder, size_t& offset) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  if (token.rfind("~!!~", 0) != 0) return false;
  std::string raw;
  unsigned acc = 0;
  int bits = 0;
  for (size_t i = 4; i < token.size(); ++i) {
    auto v = kAlphabet.find(token[i]);
    if (v == std::string_view::npos) return false;
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    // Emits a byte once eight bits are there. Fewer than eight left at the end are the encoder's
    // zero padding and are dropped.
    if (bits >= 8) {
      bits -= 8;
      raw += static_cast<char>(((acc >> bits) & 0xFF) ^ 0x5A);
    }
  }
  // Splits at the last bar: the position is digits only, so a bar inside the folder part stays
  // with the folder.
  auto bar = raw.rfind('|');
  if (bar == std::string::npos) return false;
  folder = raw.substr(0, bar);
  std::string num = raw.substr(bar + 1);
  if (num.empty() || num.find_first_not_of("0123456789") != std::string::npos) return false;
  offset = std::stoul(num);
  return true;
}

// Here location is the name of the query parameter at fault.
void InvalidParam(Call& c, const std::string& location, const std::string& message) {
  SendJson(c, 400, ErrorBody(400, message, "invalid", "global", "", "", location));
}

void FilesList(FakeGoogle::Impl& fx, Call& c) {
  // The only queries accepted are a single parent, with an optional trashed test on either side.
  // When the test is left out, the trashed string stays empty, which later means no filter.
  static const RE2 kParentQuery(
      R"(^\s*'([^'\\]+)'\s+in\s+parents(?:\s+and\s+trashed\s*=\s*(true|false))?\s*$)");
  static const RE2 kParentQueryReversed(
      R"(^\s*trashed\s*=\s*(true|false)\s+and\s+'([^'\\]+)'\s+in\s+parents\s*$)");
  std::string q = QueryParam(c.req, "q");
  std::string folder;
  std::string trashed;
  if (!RE2::FullMatch(q, kParentQuery, &folder, &trashed)) {
    // The captures come in the opposite order here, so the arguments are swapped as well.
    if (!RE2::FullMatch(q, kParentQueryReversed, &trashed, &folder)) {
      InvalidParam(c, "q", "Invalid Value");
      return;
    }
  }
  size_t pageSize = 100;
  std::string ps = QueryParam(c.req, "pageSize");
  if (!ps.empty()) {
    // The length limit comes before the conversion: nine digits are at most 999999999, which
    // std::stoul can hold.
    if (ps.size() > 9 || ps.find_first_not_of("0123456789") != std::string::npos) {
      InvalidParam(c, "pageSize", "Invalid value '" + ps + "'. Values must be within the range: [1, 1000]");
      return;
    }
    pageSize = std::stoul(ps);
    if (pageSize < 1 || pageSize > 1000) {
      InvalidParam(c, "pageSize", "Invalid value '" + ps + "'. Values must be within the range: [1, 1000]");
      return;
    }
  }
  size_t offset = 0;
  std::string token = QueryParam(c.req, "pageToken");
  if (!token.empty()) {
    std::string tokenFolder;
    // The position is an index into one folder's child list, so a token made for another folder is
    // refused.
    if (!ReadPageToken(token, tokenFolder, offset) || tokenFolder != folder) {
      InvalidParam(c, "pageToken", "Invalid Value");
      return;
    }
  }
  auto sel = FieldsOf(c.req, "kind,incompleteSearch,nextPageToken,files(kind,id,name,mimeType)");
  const Selector* filesSel = nullptr;
  if (!sel->all) {
    auto it = sel->names.find("files");
    // Null here, from "files" without a nested list, makes ItemJson return whole items.
    filesSel = it == sel->names.end() ? nullptr : it->second.get();
  }

  // A folder with a resource key asked for without it (or with a wrong one)
  // is refused as unknown, as files.get refuses it. Any other folder the
  // caller can't see lists as empty, as Google's search does.
  // Page tokens hold a position in the folder's own child list, so each page
  // costs its own length, not the folder's: a folder of 100,000 children is
  // listed in linear time.
  const Item* parent = c.sc->Find(folder);
  if (parent != nullptr && !parent->missing && parent->shared && !parent->resourceKey.empty() &&
      !Visible(c, parent)) {
    NotFound(c, folder);
    return;
  }
  // True only for a non-null parent, so nextListed may use the parent wherever this holds.
  const bool visible = Visible(c, parent);
  const bool wantTrashed = trashed == "true";
  // The next listed child at or after position i of the folder's list, or its end.
  auto nextListed = [&](size_t i) -> std::pair<size_t, const Item*> {
    // A position at or past the end skips the loop and gives no child, so the page comes out
    // empty.
    for (; visible && i < parent->children.size(); ++i) {
      const Item* child = c.sc->Find(parent->children[i]);
      // IDs in the child list that have no item in the scenario are passed over.
      if (child == nullptr) continue;
      // An empty trashed string lists both kinds.
      if (!trashed.empty() && child->trashed != wantTrashed) continue;
      return {i, child};
    }
    return {visible ? parent->children.size() : 0, nullptr};
  };
  json files = json::array();
  // From here on, child is the next one not yet on the page and at is its position. With five
  // children, the second one trashed, trashed=false and a page size of 2, the page takes positions
  // 0 and 2 and at ends as 3, which goes into the token.
  auto [at, child] = nextListed(offset);
  for (size_t n = 0; child != nullptr && n < pageSize; ++n) {
    files.push_back(ItemJson(fx, *c.sc, *child, filesSel));
    std::tie(at, child) = nextListed(at + 1);
  }
  json page = {{"kind", "drive#fileList"}, {"incompleteSearch", false}};
  if (parent != nullptr && EffectiveFaults(*c.sc, *parent).repeatPageToken) {
    // Always the token of the second page, whatever page this is.
    auto [pos, first] = nextListed(0);
    // Walks over one page of listed children from the start. This token is sent even when nothing
    // is left, so a client that simply follows it never comes to an end.
    for (size_t n = 0; first != nullptr && n < pageSize; ++n) std::tie(pos, first) = nextListed(pos + 1);
    page["nextPageToken"] = MakePageToken(folder, pos);
  } else if (child != nullptr) {
    page["nextPageToken"] = MakePageToken(folder, at);
  }
  page["files"] = std::move(files);
  json out = sel->all ? page : json::object();
  if (!sel->all) {
    for (const auto& [name, sub] : sel->names) {
      if (name == "files") {
        // Copied without another Select, since ItemJson has already trimmed each entry.
        out["files"] = page["files"];
      } else if (page.contains(name)) {
        out[name] = page[name];
      }
    }
  }
  SendJson(c, 200, out);
}

// The status goes into both the HTTP answer and the error body. The defaults suit most refusals;
// quota errors pass their own domain.
void Refuse(Call& c, const std::string& reason, const std::string& message, int status = 403,
            const std::string& domain = "global") {
  SendJson(c, status, ErrorBody(status, message, reason, domain));
}

// Serves both metadata and content. Visibility is checked first, then the faults in a fixed order:
// not downloadable, quota, abuse. An item with several faults reports the first one.
void FilesGet(FakeGoogle::Impl& fx, Call& c, const std::string& id) {
  const Item* item = c.sc->Find(id);
  if (!Visible(c, item)) {
    NotFound(c, id);
    return;
  }
  if (QueryParam(c.req, "alt") == "media") {
    const Faults f = EffectiveFaults(*c.sc, *item);
    if (item->IsFolder() || item->IsGoogleNative() || f.notDownloadable) {
      Refuse(c, "fileNotDownloadable",
             "Only files with binary content can be downloaded. Use Export with Docs Editors files.");
      return;
    }
    // quotaOnRange lets a plain download through and refuses only requests that carry a Range
    // header.
    if (f.quota || (f.quotaOnRange && c.req.has_header("Range"))) {
      Refuse(c, "downloadQuotaExceeded", "The download quota for this file has been exceeded.", 403,
             "usageLimits");
      return;
    }
    // Acknowledging lifts this refusal alone; the quota check above has already been made.
    if (f.abusive && QueryParam(c.req, "acknowledgeAbuse") != "true") {
      Refuse(c, "cannotDownloadAbusiveFile",
             "This file has been identified as malware or spam and cannot be downloaded.");
      return;
    }
    // Size, type and bytes all come from this one copy, so they agree with each other.
    const Item copy = fx.Current(*item, true);
    Body body;
    body.size = ContentSize(copy);
    // Captures the item by value, so filling the body doesn't depend on this function's locals.
    body.fill = [copy](int64_t off, char* out, size_t n) { FillContent(copy, off, out, n); };
    body.contentType = copy.mimeType;
    ServeBody(fx, c, copy, std::move(body));
    return;
  }
  auto sel = FieldsOf(c.req, "kind,id,name,mimeType");
  SendJson(c, 200, ItemJson(fx, *c.sc, *item, sel.get()));
}

// Unlike a media download, the target type comes from the request. The order of the checks decides
// which error is seen: a missing mimeType is reported before a file type that can't be exported.
void FilesExport(FakeGoogle::Impl& fx, Call& c, const std::string& id) {
  const Item* item = c.sc->Find(id);
  if (!Visible(c, item)) {
    NotFound(c, id);
    return;
  }
  std::string mime = QueryParam(c.req, "mimeType");
  if (mime.empty()) {
    SendJson(c, 400,
             ErrorBody(400, "Required parameter: mimeType", "required", "global", "", "", "mimeType"));
    return;
  }
  // An empty list means this kind of item has no export formats at all; an unsupported format for
  // an exportable item is caught further down by ExportBody.
  if (ExportMimes(item->mimeType).empty()) {
    Refuse(c, "fileNotExportable", "Export only supports Docs Editors files.");
    return;
  }
  const Faults f = EffectiveFaults(*c.sc, *item);
  if (f.quota) {
    Refuse(c, "downloadQuotaExceeded", "The download quota for this file has been exceeded.", 403,
           "usageLimits");
    return;
  }
  if (f.exportTooLarge) {
    Refuse(c, "exportSizeLimitExceeded", "This file is too large to be exported.");
    return;
  }
  auto text = ExportBody(*item, mime);
  // No text means the requested type isn't among those this item converts to.
  if (!text) {
    SendJson(c, 400,
             ErrorBody(400, "The requested conversion is not supported.", "badRequest", "global", "", "",
                       "convertTo"));
    return;
  }
  // The text is held by a shared pointer, so copies of the fill callable share one buffer that
  // lives as long as any of them.
  auto shared = std::make_shared<std::string>(std::move(*text));
  Body body;
  body.size = static_cast<int64_t>(shared->size());
  // string::copy stops at the end of the text, but throws if the offset lies beyond its size.
  body.fill = [shared](int64_t off, char* out, size_t n) { shared->copy(out, n, static_cast<size_t>(off)); };
  body.contentType = mime;
  // Set for exports only; media bodies keep the default.
  body.ranges = false;
  ServeBody(fx, c, *item, std::move(body));
}

}  // namespace

// Relies on the kind and itemId that ClassifyApi has put into the call, so that must run first.
void HandleApi(FakeGoogle::Impl& fx, Call& c) {
  const std::string& path = c.req.path;
  // The key is checked before the route, so an unknown path with a bad key gets the key error and
  // not the 404.
  if (!CheckKey(c)) return;
  if (c.kind == "api.list") {
    FilesList(fx, c);
    return;
  }
  if (c.kind == "api.get" || c.kind == "api.media") {
    FilesGet(fx, c, c.itemId);
    return;
  }
  if (c.kind == "api.export") {
    FilesExport(fx, c, c.itemId);
    return;
  }
  (void)path;
  // Reached by "api.other", the paths ClassifyApi didn't recognise.
  SendJson(c, 404, ErrorBody(404, "Not Found", "notFound", "global"));
}

// Classifies requests on the API host.
void ClassifyApi(Call& c) {
  // The ID part can't contain a slash, so this pattern never matches an export path.
  static const RE2 kFile(R"(^/drive/v3/files/([^/]+)$)");
  static const RE2 kExport(R"(^/drive/v3/files/([^/]+)/export$)");
  const std::string& path = c.req.path;
  std::string id;
  if (path == std::string(kApiPrefix) + "/files") {
    c.kind = "api.list";
    std::string q = QueryParam(c.req, "q");
    static const RE2 kFolder(R"('([^'\\]+)'\s+in\s+parents)");
    // Looser than the match in FilesList: it finds the folder ID anywhere in the query, so itemId
    // can be set for a query that FilesList then refuses. Without a match, itemId is left as it
    // was.
    RE2::PartialMatch(q, kFolder, &c.itemId);
  } else if (RE2::FullMatch(path, kExport, &id)) {
    c.kind = "api.export";
    c.itemId = id;
  } else if (RE2::FullMatch(path, kFile, &id)) {
    // The two kinds run the same handler, which reads alt again for itself.
    c.kind = QueryParam(c.req, "alt") == "media" ? "api.media" : "api.get";
    c.itemId = id;
  } else {
    c.kind = "api.other";
  }
}

// Answers a failure injected by a "fail" fault in the API's form.
void ApiFailure(Call& c, int status) {
  // Both 429 and 403 report a rate limit, but only 429 carries a status and an ErrorInfo detail.
  if (status == 429) {
    SendJson(c, 429,
             ErrorBody(429, "Rate Limit Exceeded", "rateLimitExceeded", "usageLimits", "RESOURCE_EXHAUSTED",
                       "RATE_LIMIT_EXCEEDED"));
  } else if (status == 403) {
    SendJson(c, 403, ErrorBody(403, "User Rate Limit Exceeded", "userRateLimitExceeded", "usageLimits"));
  } else if (status >= 500) {
    // 500 gives internalError; anything higher, such as 503, gives backendError.
    std::string reason = status == 500 ? "internalError" : "backendError";
    SendJson(c, status,
             ErrorBody(status, status == 500 ? "Internal Error" : "Backend Error", reason, "global"));
  } else {
    // Any other status keeps its own code but gets the generic wording.
    SendJson(c, status, ErrorBody(status, "Bad Request", "badRequest", "global"));
  }
}

}  // namespace solvane::fakegoogle
