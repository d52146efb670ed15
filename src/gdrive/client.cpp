/*
 * Reads file details and folder lists from the Google Drive API and turns them into Items.
 * apiRequest adds the API key and resource keys, apiBody sends the request under withRetry and
 * returns the raw answer, and apiJSON or apiList decodes it. A shortcut is replaced by its target
 * under the shortcut's own name. While apiList works on one page, a second thread may already be
 * fetching the next, so both use the same client at once.
 */
#include "gdrive/client.h"

#include <algorithm>
#include <exception>
#include <future>
#include <unordered_set>
#include <utility>

#include "base/decode.h"
#include "base/strings.h"

namespace solvane::gdrive {
namespace {

// What the API is asked to send for a file. kFileFields and kShortcutFields decode these names, so
// a new field has to be added here as well as there, or it stays empty.
constexpr std::string_view kItemFields =
    "id,name,mimeType,size,md5Checksum,modifiedTime,resourceKey,shortcutDetails";

// A file as the API describes it.
struct apiFile {
  // size arrives as decimal text and becomes a number in toItem.
  std::string id, name, mimeType, size, md5Checksum, modifiedTime, resourceKey;
  bool hasShortcut = false;
  std::string targetId, targetMimeType, targetResourceKey;
};

constexpr Field<apiFile> kFileFields[] = {
    {"id", &apiFile::id},
    {"name", &apiFile::name},
    {"mimeType", &apiFile::mimeType},
    {"size", &apiFile::size},
    {"md5Checksum", &apiFile::md5Checksum},
    {"modifiedTime", &apiFile::modifiedTime},
    {"resourceKey", &apiFile::resourceKey},
};

struct shortcutDetails {
  std::string targetId, targetMimeType, targetResourceKey;
};
constexpr Field<shortcutDetails> kShortcutFields[] = {
    {"targetId", &shortcutDetails::targetId},
    {"targetMimeType", &shortcutDetails::targetMimeType},
    {"targetResourceKey", &shortcutDetails::targetResourceKey},
};

// Decodes one file object the way a standard decoder would: a value of the
// wrong type is an error (the whole answer is then retried).
Status decodeFile(const Json& doc, apiFile& f) {
  SOLVANE_TRY(DecodeRecord(f, doc, std::span<const Field<apiFile>>(kFileFields)));
  // Found by a scan because the name is matched without regard to case. A null counts as absent,
  // and the first non-null match wins.
  for (const auto& [key, value] : doc.items()) {
    if (!EqualFoldASCII(key, "shortcutDetails") || value.is_null()) continue;
    shortcutDetails d;
    SOLVANE_TRY(DecodeRecord(d, value, std::span<const Field<shortcutDetails>>(kShortcutFields)));
    f.hasShortcut = true;
    f.targetId = std::move(d.targetId);
    f.targetMimeType = std::move(d.targetMimeType);
    f.targetResourceKey = std::move(d.targetResourceKey);
    break;
  }
  return Ok();
}

// Moves the strings out of f, so the caller must not read f afterwards.
Item toItem(apiFile&& f) {
  Item it;
  it.ID = std::move(f.id);
  it.ResourceKey = std::move(f.resourceKey);
  it.Name = std::move(f.name);
  it.MimeType = std::move(f.mimeType);
  it.MD5 = std::move(f.md5Checksum);
  it.Modified = std::move(f.modifiedTime);
  // Size keeps its default when the text isn't a number, and for Google-native items even if the
  // API sent a size.
  if (auto n = ParseInt64(f.size); n && !it.IsGoogleNative()) it.Size = *n;
  return it;
}

// pairs alternates file ID and resource key. An ID with an empty key is skipped, and so is an odd
// last element: {"a", "k1", "b", ""} gives "a/k1". With no keys the result is empty and apiRequest
// sends no header.
std::string joinResourceKeys(std::span<const std::string> pairs) {
  std::vector<std::string> parts;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (!pairs[i + 1].empty()) parts.push_back(pairs[i] + "/" + pairs[i + 1]);
  }
  return Join(parts, ",");
}

// A listing that leads back to a page it has already given. A fault of the
// server, not of the folder or the key: another try later may work.
Error errPageRepeated() {
  return newErr(ErrNetwork, 200,
                std::string("Google Drive sent the same page of this folder's list twice, so the folder "
                            "couldn't be listed in full. Try again later."));
}

// Resolves a shortcut's target one level deep under the shortcut's name.
solvane::Result<Item> shortcutTarget(const Client& c, const Context& ctx, const apiFile& f) {
  auto target = c.apiGet(ctx, f.targetId, f.targetResourceKey);
  if (!target) return target;
  target->Name = f.name;
  return target;
}

}  // namespace

net::Options driveTransport(const ClientOptions& options) {
  net::Options o = net::DriveOptions();
  o.connectTimeout = std::chrono::seconds(20);
  o.keepAlive = std::chrono::seconds(30);
  o.responseHeaderTimeout = std::chrono::seconds(90);
  o.expectContinueTimeout = std::chrono::seconds(1);
  o.idleConnTimeout = std::chrono::seconds(90);
  o.maxIdleConns = 64;
  o.maxIdleConnsPerHost = 16;
  // No limit on the whole exchange, so a long transfer isn't cut off for its length; the timeouts
  // above still bound connecting and waiting for the headers.
  o.timeout.reset();
  o.maxRedirects = 10;
  o.cookies = true;
  o.connectTo = options.connectTo;
  o.caFile = options.caFile;
  return o;
}

// The key is trimmed, so one pasted with spaces or a line feed around it still works.
Client::Client(std::string_view apiKey, const ClientOptions& options)
    : DriveBase(kDriveBase),
      UserContentBase(kUserContentBase),
      DocsBase(kDocsBase),
      APIBase(kAPIBase),
      http_(driveTransport(options)),
      apiKey_(TrimSpace(apiKey)),
      retry_(options.retry) {}

std::shared_ptr<const Client> NewClient(std::string_view apiKey, const ClientOptions& options) {
  return std::make_shared<const Client>(apiKey, options);
}

solvane::Result<net::Request> Client::newRequest(std::string_view url) const {
  // Parsed just to reject a malformed address early; the request keeps the text as given.
  auto parsed = ParseURL(url);
  if (!parsed) return Fail(parsed.error());
  net::Request r;
  r.method = "GET";
  r.url = std::string(url);
  r.headers.Set("User-Agent", std::string(kUserAgent));
  r.headers.Set("Accept-Language", std::string(kAcceptLanguage));
  return r;
}

solvane::Result<net::Response> Client::send(const Context& ctx, const net::Request& request) const {
  return http_.Do(ctx, request);
}

// Takes query by value: the key goes into a copy, so apiBody can build each attempt from the same
// untouched query.
solvane::Result<net::Request> Client::apiRequest(std::string_view path, Values query,
                                                 std::span<const std::string> pairs) const {
  query.Set("key", apiKey_);
  query.Set("supportsAllDrives", "true");
  auto req = newRequest(APIBase + std::string(path) + "?" + query.Encode());
  if (!req) return req;
  if (auto keys = joinResourceKeys(pairs); !keys.empty())
    req->headers.Set("X-Goog-Drive-Resource-Keys", keys);
  return req;
}

// Returns the body of a 200 answer. Building, sending and reading all lie inside the retried step,
// so an attempt that breaks off in the middle of the body starts again with a new request.
solvane::Result<std::string> Client::apiBody(const Context& ctx, std::string_view path, const Values& query,
                                             std::span<const std::string> pairs) const {
  std::string out;
  SOLVANE_TRY(withRetry(
      ctx,
      [&](const Context& c) -> Status {
        auto req = apiRequest(path, query, pairs);
        if (!req) return Fail(req.error());
        auto resp = send(c, *req);
        if (!resp) return Fail(resp.error());
        auto body = resp->body.ReadAll(kAPIBodyLimit);
        resp->body.Close();
        if (!body) return Fail(body.error());
        // Checked after the read because apiErr takes the body along with the status to work out
        // the error.
        if (resp->status != 200) return Fail(apiErr(resp->status, *body));
        out = std::move(*body);
        return Ok();
      },
      retry_));
  return out;
}

// Calls decode at most once, after apiBody has finished its retries; a parse or decode error goes
// straight to the caller.
Status Client::apiJSON(const Context& ctx, std::string_view path, const Values& query,
                       const DecodeFunc& decode, std::span<const std::string> pairs) const {
  auto body = apiBody(ctx, path, query, pairs);
  if (!body) return Fail(body.error());
  auto doc = ParseForDecode(*body);
  if (!doc) return Fail(doc.error().Wrap("reading the Drive API answer"));
  return decode(*doc);
}

solvane::Result<Item> Client::apiGet(const Context& ctx, std::string_view id,
                                     std::string_view resourceKey) const {
  apiFile f;
  Values q;
  q.Set("fields", std::string(kItemFields));
  const std::string pairs[] = {std::string(id), std::string(resourceKey)};
  SOLVANE_TRY(apiJSON(
      ctx, "/files/" + PathSegmentEscape(id), q,
      [&](const Json& doc) {
        f = apiFile{};
        return decodeFile(doc, f);
      },
      pairs));
  // A shortcut that came without its details has no target to ask for and is returned as itself.
  // Otherwise the result has the target's ID, size and checksum with the shortcut's name.
  if (f.mimeType == kShortcutMime && f.hasShortcut) {
    // One level only: the target of a shortcut is fetched without following
    // it again, so a loop of shortcuts can't run away.
    apiFile t;
    Values tq;
    tq.Set("fields", std::string(kItemFields));
    const std::string tpairs[] = {f.targetId, f.targetResourceKey};
    SOLVANE_TRY(apiJSON(
        ctx, "/files/" + PathSegmentEscape(f.targetId), tq,
        [&](const Json& doc) {
          t = apiFile{};
          return decodeFile(doc, t);
        },
        tpairs));
    Item target = toItem(std::move(t));
    target.Name = f.name;
    return target;
  }
  return toItem(std::move(f));
}

namespace {

// The next page's token as the answer names it, found without parsing the
// answer: the key "nextPageToken" followed by a plain string. Only a hint
// (the decoded answer has the last word), so anything unusual gives nothing.
// The key's quotes can't stand unescaped inside a string.
std::optional<std::string> peekPageToken(std::string_view body) {
  constexpr std::string_view kKey = "\"nextPageToken\"";
  const auto isSpace = [](char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; };
  for (size_t at = body.find(kKey); at != std::string_view::npos; at = body.find(kKey, at + 1)) {
    // A file name that ends in a quote and this word is sent as "a\"nextPageToken", which contains
    // the search text but isn't the key.
    if (at > 0 && body[at - 1] == '\\') continue;
    std::string_view rest = body.substr(at + kKey.size());
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    // Without a colon it is a value, such as the name of a file called nextPageToken, and the
    // search goes on.
    if (!rest.starts_with(':')) continue;
    rest.remove_prefix(1);
    while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
    if (!rest.starts_with('"')) continue;
    rest.remove_prefix(1);
    // Stops at a backslash too: a token with an escape would need real decoding, so it gives no
    // hint, as does an empty or cut-off one.
    const size_t end = rest.find_first_of("\"\\");
    if (end == std::string_view::npos || end == 0 || rest[end] != '"') return std::nullopt;
    return std::string(rest.substr(0, end));
  }
  return std::nullopt;
}

}  // namespace

// Returns the folder's children from all pages or fails as a whole, so a list that broke off is
// never taken for a full one. The exception is a shortcut whose details are missing or whose
// target can't be read: it is left out.
solvane::Result<std::vector<Item>> Client::apiList(const Context& ctx, std::string_view folderID,
                                                   std::string_view resourceKey) const {
  std::vector<Item> items;
  std::string pageToken;
  // Tokens already followed: a server that hands one out again would send
  // the same pages for ever.
  std::unordered_set<std::string> followed;
  const std::string pairs[] = {std::string(folderID), std::string(resourceKey)};
  const auto pageQuery = [&](const std::string& token) {
    Values q;
    q.Set("q", "'" + std::string(folderID) + "' in parents and trashed = false");
    // nextPageToken has to be named here, or the API leaves it out and the list would end after
    // one page.
    q.Set("fields", "nextPageToken,files(" + std::string(kItemFields) + ")");
    q.Set("pageSize", "1000");
    q.Set("includeItemsFromAllDrives", "true");
    if (!token.empty()) q.Set("pageToken", token);
    return q;
  };
  // The next page is asked for as soon as this one names it, so its wait
  // overlaps the reading of this one: a folder of many pages is listed at
  // the pace of the requests alone. The request ahead is cancelled and
  // waited for whenever the list ends early.
  auto [aheadCtxValue, cancelAheadValue] = WithCancel(ctx);
  const Context& aheadCtx = aheadCtxValue;
  CancelFunc& cancelAhead = cancelAheadValue;
  std::future<solvane::Result<std::string>> ahead;
  // The token the request ahead was made for, kept to tell whether its answer is the page wanted
  // next.
  std::string aheadToken;
  // Declared after pairs, pageQuery and aheadCtx, which the task uses by reference, so it is
  // destroyed before them and the task has ended by the time they go. Cancelling before the wait
  // keeps an early return from sitting out a whole request.
  struct StopAhead {
    CancelFunc& cancel;
    std::future<solvane::Result<std::string>>& ahead;
    ~StopAhead() {
      cancel();
      if (ahead.valid()) ahead.wait();
    }
  } stopAhead{cancelAhead, ahead};
  // first lets the opening request through with its empty token; later rounds need a token from
  // the page before.
  for (bool first = true; first || !pageToken.empty(); first = false) {
    // The page asked for ahead, if it is this one (its failure too).
    std::optional<solvane::Result<std::string>> fetched;
    if (ahead.valid()) {
      // Waits for the request and empties the future, whether or not the answer is used. If the
      // peeked token was "A" but the decoded one is "B", the answer is discarded and "B" is
      // requested below.
      auto got = ahead.get();
      if (aheadToken == pageToken) fetched = std::move(got);
    }
    aheadToken.clear();
    auto body = fetched ? std::move(*fetched) : apiBody(ctx, "/files", pageQuery(pageToken), pairs);
    if (!body) return Fail(body.error());
    // A token already followed isn't fetched ahead; if decoding confirms it, the check at the end
    // of the round reports the repeat.
    if (auto next = peekPageToken(*body); next && !followed.contains(*next)) {
      aheadToken = *next;
      // launch::async starts the request now on its own thread; a deferred task would wait for
      // get() and gain nothing. The token is moved into the task because next is gone after this
      // block.
      ahead = std::async(std::launch::async, [this, &aheadCtx, &pageQuery, &pairs, token = std::move(*next)] {
        return apiBody(aheadCtx, "/files", pageQuery(token), pairs);
      });
    }
    std::vector<apiFile> files;
    std::string next;
    auto doc = ParseForDecode(*body);
    if (!doc) return Fail(doc.error().Wrap("reading the Drive API answer"));
    // Gathers files and next without touching items, so a page adds its entries only once all of
    // it has decoded. Keys match in any case, and unknown or null ones are skipped.
    const auto decode = [&]() -> Status {
      if (!doc->is_object())
        return Fail("cannot decode a JSON " + std::string(doc->type_name()) + " into a file list");
      for (const auto& [key, value] : doc->items()) {
        if (value.is_null()) continue;
        if (EqualFoldASCII(key, "nextPageToken")) {
          if (!value.is_string()) return Fail("nextPageToken: not a string");
          next = value.get<std::string>();
        } else if (EqualFoldASCII(key, "files")) {
          if (!value.is_array()) return Fail("files: not a list");
          files.reserve(value.size());
          for (const auto& v : value) {
            apiFile f;
            if (!v.is_null()) SOLVANE_TRY(decodeFile(v, f));
            files.push_back(std::move(f));
          }
        }
      }
      return Ok();
    };
    SOLVANE_TRY(decode());
    for (auto& f : files) {
      if (f.mimeType == kShortcutMime) {
        if (!f.hasShortcut) continue;
        auto target = shortcutTarget(*this, ctx, f);
        if (!target) {
          // After a cancellation the remaining targets would fail as well, and skipping them would
          // pass off a thinned list as complete, so the call ends with the context's error
          // instead.
          if (ctx.Done()) return Fail(*ctx.Err());
          continue;  // a target we can't see is left out
        }
        items.push_back(std::move(*target));
        continue;
      }
      items.push_back(toItem(std::move(f)));
    }
    // If the pages name A, B and then A again, the third insert finds A present and the call fails
    // instead of going round for ever. An empty token is the normal end.
    if (!next.empty() && !followed.insert(next).second) return Fail(errPageRepeated());
    pageToken = std::move(next);
  }
  return items;
}

// Asks for a made-up file ID. Not found or not shared means the API accepted the key and got as
// far as looking for the file, so both count as success. Other errors, such as a network failure,
// are returned unchanged and don't prove the key wrong.
Status Client::TestKey(const Context& ctx) const {
  Values q;
  q.Set("fields", "id");
  auto st = apiJSON(ctx, "/files/solvane-key-check-0000", q,
                    [](const Json& doc) {
                      apiFile f;
                      return decodeFile(doc, f);
                    },
                    {});
  if (st) return Ok();
  const ErrKind k = KindOf(st.error());
  if (k == ErrNotFound || k == ErrNotShared) return Ok();
  return st;
}

}  // namespace solvane::gdrive
