/*
 * Opens a node's bytes as a stream, through the Drive API when there is a key and through Google's
 * public pages without one or as a fallback. Open picks the way; openAPI, openWeb, openWebExport
 * and OpenRange each build a request, set its download headers, send it and sort the answer.
 * Accepted answers go through streamFrom, which checks the range and takes over the body; refused
 * ones have their body closed before the error is returned. The three web paths look at the final
 * address first, since a redirect to sign-in means the file isn't shared.
 */
#include "gdrive/download.h"

#include <utility>

#include "base/strings.h"
#include "base/url.h"
#include "gdrive/client.h"
#include "gdrive/download_parse.h"
#include "gdrive/errors.h"
#include "gdrive/web.h"

namespace solvane::gdrive {
namespace {

// The file is on its way, not a page about it.
bool isPage(const net::Response& r) {
  // True for HTML without a Content-Disposition. A stored .html file sent as an attachment has
  // that header, so it counts as the file and not as a page.
  return isDownloadPage(r.headers.Get("Content-Type").value_or(""), r.headers.Has("Content-Disposition"));
}

// Ends a response that is not handed on: nothing more of it is read.
void discard(net::Response& r) { r.body.Close(); }

}  // namespace

void setDownloadHeaders(net::Request& request, int64_t offset, int64_t last, std::string_view ifRange) {
  // Offsets and sizes count stored bytes, so a compressed answer would make them meaningless.
  request.headers.Set("Accept-Encoding", "identity");
  bool ranged = true;
  // A given last forces a Range even from 0: offset 0 with last 99 asks for "bytes=0-99", offset
  // 500 without last for "bytes=500-". Offset 0 without last sends no Range, so the whole file is
  // asked for.
  if (last >= 0) {
    request.headers.Set("Range", "bytes=" + std::to_string(offset) + "-" + std::to_string(last));
  } else if (offset >= 1) {
    request.headers.Set("Range", "bytes=" + std::to_string(offset) + "-");
  } else {
    ranged = false;
  }
  // If-Range has a meaning only beside a Range, so it is left out of a plain request.
  if (ranged && !ifRange.empty()) request.headers.Set("If-Range", std::string(ifRange));
}

std::string validatorOf(const net::Response& response) {
  // A weak ETag can't ask for a range (If-Range compares strongly).
  if (auto etag = response.headers.Get("ETag"); etag && !etag->empty() && !etag->starts_with("W/")) {
    return *etag;
  }
  return response.headers.Get("Last-Modified").value_or("");
}

solvane::Result<Stream> streamFrom(net::Response response, int64_t offset) {
  Stream s;
  s.URL = response.url;
  s.Validator = validatorOf(response);
  s.Filename = filenameFrom(response.headers.Get("Content-Disposition").value_or(""));
  const auto encoding = response.headers.Get("Content-Encoding");
  const bool unencoded = !encoding || EqualFoldASCII(*encoding, "identity");
  // Asked from 500, "bytes 500-999/1000" gives Offset 500 and Total 1000, while "bytes 0-999/1000"
  // is refused: appending it would corrupt the caller's copy.
  if (response.status == 206) {
    const auto range = parseContentRange(response.headers.Get("Content-Range").value_or(""));
    if (!range || range->First != offset || !unencoded) {
      discard(response);
      return Fail(newErr(ErrResumeRefused, 206, "Server answered with the wrong part of the file"));
    }
    s.Offset = range->First;
    s.Total = range->Total;
  } else {
    // A whole answer starts at 0 whatever offset was asked for, so callers must go by Offset. The
    // content length is the file's size only when the body isn't encoded.
    s.Offset = 0;
    if (unencoded && response.contentLength) s.Total = *response.contentLength;
  }
  s.Body = std::move(response.body);
  return s;
}

solvane::Result<Stream> Client::Open(const Context& ctx, const Node& node, int64_t offset,
                                     const OpenOptions& options) const {
  if (!node.NoDownload.empty()) return Fail(newErr(ErrNotDownloadable, 0, node.NoDownload));
  const std::string filePath = "/files/" + PathSegmentEscape(node.ID);
  // An export is fetched from its start: offset and options are not passed on. Any API failure but
  // a used-up quota or an ended context leads to the public export.
  if (node.Export) {
    if (HasAPIKey()) {
      Values q;
      q.Set("mimeType", node.Export->Mime);
      auto s = openAPI(ctx, filePath + "/export", q, node, 0);
      if (s || ctx.Done() || KindOf(s.error()) == ErrQuotaExceeded) return s;
    }
    return openWebExport(ctx, node);
  }
  if (HasAPIKey()) {
    Values q;
    q.Set("alt", "media");
    auto s = openAPI(ctx, filePath, q, node, offset, options);
    if (s || ctx.Done()) return s;
    // Only refusals that may come from the key or the API's view of the file lead to the public
    // download; every other kind goes back to the caller as it is.
    switch (KindOf(s.error())) {
      case ErrNotShared:
      case ErrNotDownloadable:
      case ErrBadAPIKey:
      case ErrDrivePageChanged:
        break;  // the public download may still work
      default:
        return s;
    }
  }
  return openWeb(ctx, node, offset, options);
}

solvane::Result<Stream> Client::openAPI(const Context& ctx, std::string_view path, const Values& query,
                                        const Node& node, int64_t offset, const OpenOptions& options) const {
  const std::string pairs[] = {node.ID, node.ResourceKey};
  auto req = apiRequest(path, query, pairs);
  if (!req) return Fail(req.error());
  setDownloadHeaders(*req, offset, options.last, options.ifRange);
  auto resp = send(ctx, *req);
  if (!resp) return Fail(resp.error());
  // The body moves into the stream here; below, the answer is an error whose body is read for its
  // reason before it is closed. If that read fails, the error is built from the status alone.
  if (resp->status == 200 || resp->status == 206) return streamFrom(std::move(*resp), offset);
  auto body = resp->body.ReadAll(kAPIErrorLimit);
  discard(*resp);
  if (resp->status == 416) return Fail(statusErr(416));
  return Fail(apiErr(resp->status, body ? std::string_view(*body) : std::string_view()));
}

solvane::Result<Stream> Client::openWeb(const Context& ctx, const Node& node, int64_t offset,
                                        const OpenOptions& options) const {
  Values q;
  q.Set("id", node.ID);
  q.Set("export", "download");
  q.Set("confirm", "t");
  if (!node.ResourceKey.empty()) q.Set("resourcekey", node.ResourceKey);
  std::string url = UserContentBase + "/download?" + q.Encode();
  bool fallback = false;
  // Each pass either ends the call or sets url for the next one. The range headers are set anew
  // each time because any pass may be the one that delivers the file.
  for (int pass = 0; pass < kDownloadPasses; ++pass) {
    auto req = newRequest(url);
    if (!req) return Fail(req.error());
    setDownloadHeaders(*req, offset, options.last, options.ifRange);
    auto resp = send(ctx, *req);
    if (!resp) return Fail(resp.error());
    if (isSignInURL(resp->url)) {
      discard(*resp);
      return Fail(errNotShared(resp->status));
    }
    const bool page = isPage(*resp);
    if (!page && (resp->status == 200 || resp->status == 206)) return streamFrom(std::move(*resp), offset);
    auto body = resp->body.ReadAll(kWebPageLimit);
    discard(*resp);
    if (!page) return Fail(statusErr(resp->status));
    if (!body) return Fail(body.error());
    // The order matters: a way onward wins over any text on the page, and quota wording is looked
    // for before the caption, so a page with both is reported as a quota error.
    auto [next, message] = parseConfirmPage(*body, resp->url);
    if (!next.empty()) {
      url = std::move(next);
    } else if (quotaPage(*body)) {
      return Fail(errQuotaExceeded(resp->status));
    } else if (!message.empty()) {
      return Fail(newErr(ErrNotShared, resp->status, "Google: {}", message));
    } else if (resp->status == 404) {
      return Fail(errNotFound(404));
    } else if (fallback) {
      if (resp->status == 429 || resp->status >= 500) return Fail(statusErr(resp->status));
      return Fail(
          newErr(ErrNotShared, resp->status,
                 "Google didn't allow the download. Check the file is shared as \"Anyone with the link\"."));
    } else {
      // With nothing usable on the page, the older "/uc" address is tried once. It uses up one of
      // the passes, and fallback makes a second such page final.
      url = DriveBase + "/uc?export=download&id=" + QueryEscape(node.ID);
      if (!node.ResourceKey.empty()) url += "&resourcekey=" + QueryEscape(node.ResourceKey);
      fallback = true;
    }
  }
  return Fail(newErr(ErrDrivePageChanged, 0, "Couldn't get past Google's download confirmation page"));
}

solvane::Result<Stream> Client::OpenRange(const Context& ctx, const std::string& url, int64_t first,
                                          int64_t last, std::string_view ifRange) const {
  auto req = newRequest(url);
  if (!req) return Fail(req.error());
  setDownloadHeaders(*req, first, last, ifRange);
  auto resp = send(ctx, *req);
  if (!resp) return Fail(resp.error());
  if (isSignInURL(resp->url)) {
    discard(*resp);
    return Fail(errNotShared(resp->status));
  }
  const bool page = isPage(*resp);
  if (!page && resp->status == 206) return streamFrom(std::move(*resp), first);
  if (!page && resp->status == 200) {
    // With If-Range, a whole file of another version means the file changed.
    const bool changed = !ifRange.empty() && validatorOf(*resp) != ifRange;
    discard(*resp);
    if (changed) return Fail(errVersionChanged);
    return Fail(newErr(ErrResumeRefused, 200, "Server sent the whole file instead of a part of it"));
  }
  // The address may be the API's, whose errors are JSON and name a reason; 416 keeps its plain
  // status error, as in openAPI.
  const bool json = resp->headers.Get("Content-Type").value_or("").find("json") != std::string::npos;
  auto body = resp->body.ReadAll(page ? kWebPageLimit : kAPIErrorLimit);
  discard(*resp);
  if (page && body && quotaPage(*body)) return Fail(errQuotaExceeded(resp->status));
  if (json && resp->status >= 400 && resp->status != 416) {
    return Fail(apiErr(resp->status, body ? std::string_view(*body) : std::string_view()));
  }
  return Fail(statusErr(resp->status));
}

solvane::Result<Stream> Client::openWebExport(const Context& ctx, const Node& node) const {
  // Export must be set; Open checks it before calling.
  const auto& ex = *node.Export;
  std::string url;
  if (ex.WebPath == "drawings") {
    url = DocsBase + "/drawings/d/" + PathSegmentEscape(node.ID) + "/export/" + ex.Format;
  } else {
    url = DocsBase + "/" + ex.WebPath + "/d/" + PathSegmentEscape(node.ID) + "/export?format=" + ex.Format;
  }
  if (!node.ResourceKey.empty()) {
    // The drawings address has no query yet, so the key starts one with "?"; the other form
    // already has "?format=", so it takes "&".
    url += Contains(url, "?") ? "&" : "?";
    url += "resourcekey=" + QueryEscape(node.ResourceKey);
  }
  auto req = newRequest(url);
  if (!req) return Fail(req.error());
  setDownloadHeaders(*req, 0);
  auto resp = send(ctx, *req);
  if (!resp) return Fail(resp.error());
  if (isSignInURL(resp->url)) {
    discard(*resp);
    return Fail(errNotShared(resp->status));
  }
  if (resp->status == 200) {
    const auto type = resp->headers.Get("Content-Type").value_or("");
    // HTML without a Content-Disposition is a page refusing the export, even with status 200; with
    // the header it is a document exported as HTML.
    if (!type.starts_with("text/html") || resp->headers.Has("Content-Disposition")) {
      return streamFrom(std::move(*resp), 0);
    }
    discard(*resp);
    return Fail(newErr(
        ErrNotShared, 200,
        "Google didn't allow exporting this document. Check it is shared as \"Anyone with the link\"."));
  }
  const int status = resp->status;
  discard(*resp);
  return Fail(statusErr(status));
}

}  // namespace solvane::gdrive
