#include "gdrive/web.h"

#include <algorithm>
#include <span>
#include <utility>

#include "base/strings.h"
#include "base/url.h"
#include "gdrive/client.h"
#include "gdrive/errors.h"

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

solvane::Result<Client::Page> Client::fetchPage(const Context& ctx, std::string_view url,
                                                size_t limit) const {
  auto [pageCtx, cancel] = WithTimeout(ctx, kPageTimeLimit);
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } guard{cancel};
  auto req = newRequest(url);
  if (!req) return Fail(req.error());
  auto resp = send(pageCtx, *req);
  if (!resp) return Fail(resp.error());
  // One byte more than the limit tells a page that ends there from one cut
  // off. The declared length sizes the buffer once: a listing of tens of
  // megabytes grown piece by piece would be copied and faulted in again and again.
  const size_t want = limit + 1;
  std::string body;
  if (resp->contentLength && *resp->contentLength > 0) {
    body.reserve(std::min(static_cast<size_t>(*resp->contentLength) + 1, want));
  }
  constexpr size_t kPiece = 64 << 10;
  while (body.size() < want) {
    const size_t old = body.size();
    const size_t piece = std::min(kPiece, want - old);
    if (body.capacity() < old + piece)
      body.reserve(std::max(old + piece, std::min(2 * body.capacity(), want)));
    body.resize(old + piece);
    auto n = resp->body.Read(std::span<char>(body.data() + old, piece));
    if (!n) {
      resp->body.Close();
      return Fail(n.error());
    }
    body.resize(old + *n);
    if (*n == 0) break;
  }
  resp->body.Close();
  const bool cut = body.size() > limit;
  if (cut) body.resize(limit);
  return Page{std::move(body), std::move(*resp), cut};
}

solvane::Result<Item> Client::webResolve(const Context& ctx, const Link& link) const {
  return withRetry(
      ctx,
      [&](const Context& c) -> solvane::Result<Item> {
        Values q = pageQuery(link.ResourceKey);
        std::string url;
        switch (link.Kind) {
          case LinkFolder: {
            // The listing names the folder later; nothing to fetch now.
            Item it;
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
  auto page = fetchPage(ctx, DriveBase + "/embeddedfolderview?" + q.Encode(), kListingPageLimit);
  if (!page) return Fail(page.error());
  SOLVANE_TRY(checkPageResponse(page->response));
  if (page->cut) return Fail(errFolderUnreadable());
  auto parsed = parseEmbeddedFolderView(page->body, page->response.url);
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
          if (k == ErrNotShared || k == ErrNotFound || c.Done()) return Fail(listing.error());
          auto second = webFolderPage(c, folderID, resourceKey);
          if (!second) return Fail(listing.error());
          listing = std::move(second);
        }
        Listing out;
        out.title = std::move(listing->Title);
        out.items.reserve(listing->Entries.size());
        for (auto& e : listing->Entries) {
          Item it;
          it.ID = std::move(e.ID);
          it.ResourceKey = std::move(e.ResourceKey);
          it.Name = std::move(e.Name);
          it.MimeType = std::move(e.Mime);
          out.items.push_back(std::move(it));
        }
        return out;
      },
      retry_);
}

}  // namespace solvane::gdrive
