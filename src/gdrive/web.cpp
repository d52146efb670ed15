/*
 * Reads Drive and Docs web pages to resolve links and list folders without the API. Both fetchPage
 * forms run through one bounded read loop that hands pieces to a PageReader, which either keeps
 * the body or parses it on arrival. Callers check the response first, then whether a listing was
 * cut off, and only then use the parsed result. webResolve and webListFolder wrap their work in
 * withRetry, and a listing tries the embedded view before the folder page.
 */
#include "gdrive/web.h"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "gdrive/client.h"
#include "gdrive/errors.h"
#include "gdrive/web_parse.h"

namespace solvane::gdrive {
namespace {

Values pageQuery(std::string_view resourceKey) {
  Values q;
  q.Set("hl", "en");
  if (!resourceKey.empty()) q.Set("resourcekey", std::string(resourceKey));
  return q;
}

}  // namespace

Status checkPageResponse(const net::Response& response) {
  return checkPageResponse(response.status, response.url);
}

namespace {

// Keeps the whole body, sized once from the declared length: a listing of
// tens of megabytes grown piece by piece would be copied and faulted in again
// and again.
class BodyKeeper : public Client::PageReader {
 public:
  explicit BodyKeeper(size_t want) : want_(want) {}
  void Begin(const net::Response& response) override {
    if (response.contentLength && *response.contentLength > 0) {
      // The declared length is only a hint: capping it at want_ keeps a huge value from reserving
      // more than the page limit plus one byte.
      body.reserve(std::min(static_cast<size_t>(*response.contentLength) + 1, want_));
    }
  }
  void Piece(std::string_view piece) override {
    if (body.capacity() < body.size() + piece.size()) {
      // Growth doubles but stops at want_, unless the piece itself needs more. With want_ 101 and
      // capacity 40, a need of 60 asks for 80, and a later need of 90 asks for 101, not 160.
      body.reserve(std::max(body.size() + piece.size(), std::min(2 * body.capacity(), want_)));
    }
    body.append(piece);
  }
  std::string body;

 private:
  size_t want_;
};

}  // namespace

solvane::Result<Client::Page> Client::fetchPage(const Context& ctx, std::string_view url,
                                                size_t limit) const {
  BodyKeeper keeper(limit + 1);
  auto page = fetchPage(ctx, url, limit, keeper);
  if (!page) return Fail(page.error());
  // The inner call leaves the page's body empty, since the pieces went to the keeper; it is filled
  // in here.
  page->body = std::move(keeper.body);
  return page;
}

solvane::Result<Client::Page> Client::fetchPage(const Context& ctx, std::string_view url, size_t limit,
                                                PageReader& reader) const {
  auto [pageCtx, cancel] = WithTimeout(ctx, kPageTimeLimit);
  struct CancelOnExit {
    CancelFunc f;
    // Cancels on every way out, early failures included, and not before the read loop is done.
    ~CancelOnExit() { f(); }
  } guard{cancel};
  auto req = newRequest(url);
  if (!req) return Fail(req.error());
  auto resp = send(pageCtx, *req);
  if (!resp) return Fail(resp.error());
  reader.Begin(*resp);
  // One byte more than the limit tells a page that ends there from one cut off.
  const size_t want = limit + 1;
  constexpr size_t kPiece = 64 << 10;
  std::vector<char> piece(kPiece);
  size_t got = 0;
  while (got < want) {
    // Never asks for more than is left of want, so got ends at limit + 1 at most.
    auto n = resp->body.Read(std::span<char>(piece.data(), std::min(kPiece, want - got)));
    if (!n) {
      resp->body.Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    // The extra byte is counted but not handed on. With limit 100 and 60 bytes read, a read of 41
    // passes on 40 and leaves got at 101, which marks the page as cut; a page of exactly 100 bytes
    // is not.
    const size_t keep = std::min(*n, limit - std::min(got, limit));
    if (keep > 0) reader.Piece(std::string_view(piece.data(), keep));
    got += *n;
  }
  resp->body.Close();
  return Page{{}, std::move(*resp), got > limit};
}

solvane::Result<Item> Client::webResolve(const Context& ctx, const Link& link) const {
  // The query and URL are built inside the lambda, so each attempt starts afresh.
  return withRetry(
      ctx,
      [&](const Context& c) -> solvane::Result<Item> {
        Values q = pageQuery(link.ResourceKey);
        std::string url;
        switch (link.Kind) {
          case LinkFolder: {
            // The listing names the folder later; nothing to fetch now.
            Item it;
            // Name stays empty, and the scan's walk fills it from the listing's title or else the
            // ID. A folder that can't be opened therefore fails when it is listed, not here.
            it.ID = link.ID;
            it.ResourceKey = link.ResourceKey;
            it.MimeType = std::string(kFolderMime);
            it.Size = -1;
            return it;
          }
          case LinkFile:
            url = DriveBase + "/file/d/" + PathSegmentEscape(link.ID) + "/view?" + q.Encode();
            break;
          case LinkGoogleDoc:
            url = DocsBase + "/" + docsKindForMime(link.Mime) + "/d/" + PathSegmentEscape(link.ID) +
                  "/edit?" + q.Encode();
            break;
          default:
            // Here the ID travels in the query, so Encode takes the place of the path escaping
            // used above.
            q.Set("id", link.ID);
            url = DriveBase + "/open?" + q.Encode();
            break;
        }
        auto page = fetchPage(c, url);
        if (!page) return Fail(page.error());
        SOLVANE_TRY(checkPageResponse(page->response));
        Item it = itemFromViewPage(link, page->response.url, page->body);
        return it;
      },
      retry_);
}

solvane::Result<FolderPage> Client::webEmbeddedView(const Context& ctx, std::string_view folderID,
                                                    std::string_view resourceKey) const {
  Values q = pageQuery(resourceKey);
  q.Set("id", std::string(folderID));
  // The view is read as it arrives: the walk overlaps the transfer, and a
  // listing of tens of megabytes is never held whole.
  struct ViewReader : PageReader {
    void Begin(const net::Response& response) override {
      view.emplace(response.url);
      if (response.contentLength && *response.contentLength > 0) {
        view->Expect(static_cast<size_t>(*response.contentLength));
      }
    }
    void Piece(std::string_view piece) override { view->Feed(piece); }
    // Empty until Begin, because the parser needs the response's URL. fetchPage calls Begin before
    // the first piece, so after a successful fetch the view is set.
    std::optional<EmbeddedViewReader> view;
  } reader;
  auto page = fetchPage(ctx, DriveBase + "/embeddedfolderview?" + q.Encode(), kListingPageLimit, reader);
  if (!page) return Fail(page.error());
  // The pieces have already been fed to the parser by now, whatever the status was; this check
  // comes before Finish so that a refused page reports its own error, not a parsing one.
  SOLVANE_TRY(checkPageResponse(page->response));
  // A cut listing fails as a whole, since returning its entries would silently drop the rest of
  // the folder.
  if (page->cut) return Fail(errFolderUnreadable());
  auto parsed = reader.view->Finish();
  if (!parsed) return Fail(parsed.error());
  return std::move(*parsed);
}

solvane::Result<FolderPage> Client::webFolderPage(const Context& ctx, std::string_view folderID,
                                                  std::string_view resourceKey) const {
  Values q = pageQuery(resourceKey);
  auto page = fetchPage(ctx, DriveBase + "/drive/folders/" + PathSegmentEscape(folderID) + "?" + q.Encode(),
                        kListingPageLimit);
  if (!page) return Fail(page.error());
  SOLVANE_TRY(checkPageResponse(page->response));
  if (page->cut) return Fail(errFolderUnreadable());
  auto parsed = parseFolderPage(page->body);
  if (!parsed) return Fail(parsed.error());
  return std::move(*parsed);
}

solvane::Result<Client::Listing> Client::webListFolder(const Context& ctx, std::string_view folderID,
                                                       std::string_view resourceKey) const {
  return withRetry(
      ctx,
      [&](const Context& c) -> solvane::Result<Listing> {
        auto listing = webEmbeddedView(c, folderID, resourceKey);
        if (!listing) {
          const ErrKind k = KindOf(listing.error());
          // These answers are final: a folder that is not shared or not found, or an ended
          // context, gets no second request.
          if (k == ErrNotShared || k == ErrNotFound || c.Done()) return Fail(listing.error());
          auto second = webFolderPage(c, folderID, resourceKey);
          // When both views fail, the first error is the one reported, and the folder page's is
          // dropped.
          if (!second) return Fail(listing.error());
          listing = std::move(second);
        }
        return Listing{std::move(listing->Title), std::move(listing->Entries)};
      },
      retry_);
}

}  // namespace solvane::gdrive
