// The one object for all Google traffic: the HTTP client with its cookie jar,
// the user's API key and the bases of Google's endpoints. Shared by the scan,
// the public page client and the download engine; never changed after it is
// built, so any number of threads may use it at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/url.h"
#include "gdrive/download.h"
#include "gdrive/errors.h"
#include "gdrive/links.h"
#include "gdrive/scan.h"
#include "gdrive/types.h"
#include "gdrive/web.h"
#include "net/client.h"

namespace solvane::gdrive {

// Google's endpoints. Tests reach a fake of them through the loopback seam
// (ClientOptions or the environment), never by changing these.
inline constexpr std::string_view kDriveBase = "https://drive.google.com";
inline constexpr std::string_view kUserContentBase = "https://drive.usercontent.google.com";
inline constexpr std::string_view kDocsBase = "https://docs.google.com";
inline constexpr std::string_view kAPIBase = "https://www.googleapis.com/drive/v3";

// Sent with every request, so Google answers as it would a signed-out browser.
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/129.0.0.0 Safari/537.36";
inline constexpr std::string_view kAcceptLanguage = "en-US,en;q=0.9";

// API answers are read whole, up to this size.
inline constexpr size_t kAPIBodyLimit = 64 << 20;

// Settings for tests and tools; production code leaves them at their defaults.
struct ClientOptions {
  // Loopback seam for this client (see net::Options); empty uses the
  // environment's.
  std::vector<std::string> connectTo;
  std::string caFile;
  // Pauses between the attempts of withRetry.
  RetryTiming retry;
};

// Called from the walking threads, without any lock held; must be quick.
using ProgressFunc = std::function<void(const ScanProgress&)>;

class Client {
 public:
  explicit Client(std::string_view apiKey, const ClientOptions& options = {});

  // The bases every request URL is built on, no trailing "/".
  const std::string DriveBase;
  const std::string UserContentBase;
  const std::string DocsBase;
  const std::string APIBase;

  [[nodiscard]] bool HasAPIKey() const { return !apiKey_.empty(); }

  // Success when the Drive API accepts the key (an unknown file is refused as
  // missing, not for the key).
  [[nodiscard]] Status TestKey(const Context& ctx) const;

  // Resolves the links and walks their folders into a flat pre-order list
  // with local names (scan.cpp).
  [[nodiscard]] solvane::Result<ScanOutput> Scan(const Context& ctx, std::span<const Link> links,
                                                 const DocsFormat& docsFormat,
                                                 const ProgressFunc& progress) const;

  // A byte stream of one node from `offset` on where the server allows it
  // (download.cpp). The caller owns the stream and closes its Body.
  [[nodiscard]] solvane::Result<Stream> Open(const Context& ctx, const Node& node, int64_t offset,
                                             const OpenOptions& options = {}) const;
  // Bytes first..last (inclusive) of a file already opened once, from the
  // address that stream came from (Stream::URL). Only a 206 for exactly that
  // start is a stream; a 200 (the range ignored) fails with ErrResumeRefused,
  // or with errVersionChanged when ifRange was given and the whole file sent
  // is another version.
  [[nodiscard]] solvane::Result<Stream> OpenRange(const Context& ctx, const std::string& url, int64_t first,
                                                  int64_t last, std::string_view ifRange = {}) const;

  // ---- building blocks, public for the package and its tests ----

  // A GET request for url with the browser-like headers; fails only for a
  // malformed URL.
  [[nodiscard]] solvane::Result<net::Request> newRequest(std::string_view url) const;
  // Sends a request on the shared HTTP client, bounded by ctx.
  [[nodiscard]] solvane::Result<net::Response> send(const Context& ctx, const net::Request& request) const;

  // An API request: the key and "supportsAllDrives" are added to query, and
  // the resource keys of the (ID, key, ID, key, ...) pairs go into
  // "X-Goog-Drive-Resource-Keys" when any pair has one.
  [[nodiscard]] solvane::Result<net::Request> apiRequest(std::string_view path, Values query,
                                                         std::span<const std::string> pairs) const;
  // One API call with retries; decode turns the JSON answer into the
  // caller's record (a decoding failure is retried like a network failure).
  using DecodeFunc = std::function<Status(const Json&)>;
  [[nodiscard]] Status apiJSON(const Context& ctx, std::string_view path, const Values& query,
                               const DecodeFunc& decode, std::span<const std::string> pairs) const;
  // The body of a 200 answer, fetched with the usual retries.
  [[nodiscard]] solvane::Result<std::string> apiBody(const Context& ctx, std::string_view path,
                                                     const Values& query,
                                                     std::span<const std::string> pairs) const;
  // One item's metadata; a shortcut is replaced by its target under the
  // shortcut's name (one level: a shortcut to a shortcut stays as it is).
  [[nodiscard]] solvane::Result<Item> apiGet(const Context& ctx, std::string_view id,
                                             std::string_view resourceKey) const;
  // Every child of a folder, all pages; shortcuts resolved, broken ones left out.
  [[nodiscard]] solvane::Result<std::vector<Item>> apiList(const Context& ctx, std::string_view folderID,
                                                           std::string_view resourceKey) const;

  // Public pages (web.cpp).
  struct Page {
    std::string body;
    net::Response response;
    bool cut = false;  // the body went on past the limit; what is here is its start
  };
  [[nodiscard]] solvane::Result<Page> fetchPage(const Context& ctx, std::string_view url,
                                                size_t limit = kPageLimit) const;
  // Takes a page's body as it arrives, instead of keeping it whole.
  class PageReader {
   public:
    virtual ~PageReader() = default;
    // The answer's head, before any of its body.
    virtual void Begin(const net::Response& /*response*/) {}
    virtual void Piece(std::string_view piece) = 0;
  };
  // The same with the body handed to reader up to limit (Page::body stays
  // empty), so a listing is read while the rest of it is still on its way.
  [[nodiscard]] solvane::Result<Page> fetchPage(const Context& ctx, std::string_view url, size_t limit,
                                                PageReader& reader) const;
  [[nodiscard]] solvane::Result<Item> webResolve(const Context& ctx, const Link& link) const;
  struct Listing {
    std::string title;
    std::vector<WebEntry> entries;  // in the page's order
  };
  [[nodiscard]] solvane::Result<Listing> webListFolder(const Context& ctx, std::string_view folderID,
                                                       std::string_view resourceKey) const;
  [[nodiscard]] solvane::Result<FolderPage> webEmbeddedView(const Context& ctx, std::string_view folderID,
                                                            std::string_view resourceKey) const;
  [[nodiscard]] solvane::Result<FolderPage> webFolderPage(const Context& ctx, std::string_view folderID,
                                                          std::string_view resourceKey) const;

  // Download paths (download.cpp).
  [[nodiscard]] solvane::Result<Stream> openAPI(const Context& ctx, std::string_view path,
                                                const Values& query, const Node& node, int64_t offset,
                                                const OpenOptions& options = {}) const;
  [[nodiscard]] solvane::Result<Stream> openWeb(const Context& ctx, const Node& node, int64_t offset,
                                                const OpenOptions& options = {}) const;
  [[nodiscard]] solvane::Result<Stream> openWebExport(const Context& ctx, const Node& node) const;

  [[nodiscard]] const RetryTiming& retryTiming() const { return retry_; }
  [[nodiscard]] const net::Client& http() const { return http_; }

 private:
  net::Client http_;
  std::string apiKey_;
  RetryTiming retry_;
};

// A new client with the key (surrounding white space removed; blank means
// none). Shared by reference between the scan and the downloads.
std::shared_ptr<const Client> NewClient(std::string_view apiKey, const ClientOptions& options = {});

// The Drive transport: HTTP/1.1 only, 20 s to connect, 90 s for the answer's
// headers, pooled connections, a cookie jar of its own, redirects followed,
// no overall time-out (callers' contexts bound the requests).
net::Options driveTransport(const ClientOptions& options);

}  // namespace solvane::gdrive
