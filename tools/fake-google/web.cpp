// The public web hosts: Drive pages, Docs editors and exports, the
// user-content download host with its confirmation pages, and sign-in.
#include <re2/re2.h>

#include "fake-google/internal.h"

namespace solvane::fakegoogle {

namespace {

void SendHtml(Call& c, int status, const std::string& html) {
  c.res.status = status;
  c.res.set_content(html, "text/html; charset=utf-8");
}

// The Location header gets the address as it is, while the copy in the body is HTML-escaped
// because it sits inside an attribute and usually holds "&".
void Redirect(Call& c, const std::string& to, int status = 302) {
  c.res.status = status;
  c.res.set_header("Location", to);
  c.res.set_content(
      "<HTML><HEAD><TITLE>Moved Temporarily</TITLE></HEAD><BODY>The document has moved <A HREF=\"" +
          HtmlEscape(to) + "\">here</A>.</BODY></HTML>",
      "text/html; charset=UTF-8");
}

void SignIn(Call& c) { Redirect(c, SignInUrl(c)); }

void NotFound(Call& c) { SendHtml(c, 404, NotFoundPage()); }

// The outcome of AccessOf. Open turns the two refusals into a response, so the page handlers only
// go on with kOk.
enum class Access { kOk, kMissing, kSignIn };

// Whether a signed-out browser may open the item with this request's
// "resourcekey": unknown or gone items are missing, unshared ones (or a
// missing or wrong key) send the browser to sign in.
Access AccessOf(const Call& c, const Item* item) {
  // Tested first because item may be null, and so that a gone item gives a 404 whether or not it
  // is shared.
  if (item == nullptr || item->missing) return Access::kMissing;
  if (!item->shared) return Access::kSignIn;
  // An item with an empty key needs none. For the others, a request without the parameter yields
  // an empty string, which can't equal the key and so counts as a wrong one.
  if (!item->resourceKey.empty() && QueryParam(c.req, "resourcekey") != item->resourceKey)
    return Access::kSignIn;
  return Access::kOk;
}

// Applies AccessOf; answers and returns nullptr when the item can't be shown.
const Item* Open(Call& c) {
  const Item* item = c.sc->Find(c.itemId);
  switch (AccessOf(c, item)) {
    case Access::kMissing:
      NotFound(c);
      return nullptr;
    case Access::kSignIn:
      SignIn(c);
      return nullptr;
    case Access::kOk:
      break;
  }
  return item;
}

// The types that have an editor page under the docs host. Folders and shortcuts don't count, and
// DocsExport additionally turns forms away.
bool IsEditorType(const Item& item) {
  return item.mimeType == kDocumentMime || item.mimeType == kSpreadsheetMime ||
         item.mimeType == kPresentationMime || item.mimeType == kDrawingMime || item.mimeType == kFormMime;
}

std::string WithKey(std::string url, const Item& item) {
  if (!item.resourceKey.empty()) {
    // Picks the separator by whether the address already has a query: "/view" gains
    // "?resourcekey=...", while "/download?id=x" gains "&resourcekey=...".
    url += (url.find('?') == std::string::npos ? "?" : "&");
    url += "resourcekey=" + UrlEncode(item.resourceKey);
  }
  return url;
}

// The one address at which an item is really shown, used as the redirect target by the handlers
// below. It carries the item's resource key, since the browser's next request goes through
// AccessOf again and would be sent to sign in without it. Types that are neither folder nor editor
// document, shortcuts included, get the file view address.
std::string CanonicalUrl(const Item& item) {
  if (item.IsFolder()) return WithKey("https://drive.google.com/drive/folders/" + item.id, item);
  if (IsEditorType(item)) {
    return WithKey("https://docs.google.com/" + DocsWordFor(item.mimeType) + "/d/" + item.id + "/edit", item);
  }
  return WithKey("https://drive.google.com/file/d/" + item.id + "/view", item);
}

void ViewFile(Call& c) {
  const Item* item = Open(c);
  if (item == nullptr) return;
  if (item->IsFolder() || IsEditorType(*item)) {
    Redirect(c, CanonicalUrl(*item));
    return;
  }
  SendHtml(c, 200, ViewPage(*item, EffectiveFaults(*c.sc, *item).viewNoTitle));
}

// Never shows a page itself; it redirects to the canonical address of the item or of the
// shortcut's target.
void OpenLink(Call& c) {
  const Item* item = Open(c);
  if (item == nullptr) return;
  const Item* shown = item;
  // Follows one shortcut step only. Open has checked the shortcut, not its target; the target gets
  // its own check when the browser requests the address it is sent to. A shortcut with no target
  // falls through to its own view page.
  if (item->mimeType == kShortcutMime && !item->target.empty()) {
    shown = c.sc->Find(item->target);
    if (shown == nullptr) {
      NotFound(c);
      return;
    }
  }
  Redirect(c, CanonicalUrl(*shown));
}

void EmbeddedView(Call& c) {
  const Item* item = Open(c);
  if (item == nullptr) return;
  // Unlike FolderView, which redirects other items to their canonical address, this view answers
  // them with a 404.
  if (!item->IsFolder()) {
    NotFound(c);
    return;
  }
  const Faults f = EffectiveFaults(*c.sc, *item);
  // The consent page replaces the listing altogether, so the two listing faults below have no
  // effect while this one is set.
  if (f.embeddedInterstitial) {
    SendHtml(c, 200, ConsentInterstitial("https://drive.google.com/embeddedfolderview?id=" + item->id));
    return;
  }
  bool split = f.embeddedSplit;
  bool noTitle = f.embeddedNoTitle;
  SendHtml(c, 200, EmbeddedFolderView(*c.sc, *item, noTitle, split));
}

void FolderView(Call& c) {
  const Item* item = Open(c);
  if (item == nullptr) return;
  if (!item->IsFolder()) {
    Redirect(c, CanonicalUrl(*item));
    return;
  }
  SendHtml(c, 200, FolderPage(*c.sc, *item));
}

// word is the first path segment, such as "document". A mismatch with the item's type redirects to
// CanonicalUrl, which builds its path from the same DocsWordFor, so the second request matches and
// there is no redirect loop.
void Editor(Call& c, const std::string& word) {
  const Item* item = Open(c);
  if (item == nullptr) return;
  if (!IsEditorType(*item)) {
    NotFound(c);
    return;
  }
  if (DocsWordFor(item->mimeType) != word) {
    Redirect(c, CanonicalUrl(*item));
    return;
  }
  SendHtml(c, 200, EditorPage(*item, EffectiveFaults(*c.sc, *item).viewNoTitle));
}

// The checks run in a fixed order: access, the sign-in fault, the item's type, then the format.
// Here a wrong word in the path is a 404, where Editor would redirect.
void DocsExport(FakeGoogle::Impl& fx, Call& c, const std::string& word, const std::string& pathFormat) {
  const Item* item = Open(c);
  if (item == nullptr) return;
  if (EffectiveFaults(*c.sc, *item).signIn) {
    SignIn(c);
    return;
  }
  if (!IsEditorType(*item) || item->mimeType == kFormMime || DocsWordFor(item->mimeType) != word) {
    NotFound(c);
    return;
  }
  // A format in the path ("/export/docx") wins over "?format=", and "pdf" is used when neither is
  // given.
  std::string format = pathFormat.empty() ? QueryParam(c.req, "format") : pathFormat;
  if (format.empty()) format = "pdf";
  std::string mime = MimeForFormat(item->mimeType, format);
  // An unknown format gives an empty type and skips ExportBody. That case and an export that
  // yields nothing both end in the 400 below.
  auto text = mime.empty() ? std::nullopt : ExportBody(*item, mime);
  if (!text) {
    SendHtml(c, 400, ErrorStatusPage(400));
    return;
  }
  auto shared = std::make_shared<std::string>(std::move(*text));
  Body body;
  body.size = static_cast<int64_t>(shared->size());
  // The callback owns a share of the text, so it stays valid after this function returns, and
  // copies of the callback don't duplicate the text.
  body.fill = [shared](int64_t off, char* out, size_t n) { shared->copy(out, n, static_cast<size_t>(off)); };
  body.contentType = mime;
  body.disposition = DispositionFor(item->name + "." + format);
  body.ranges = false;
  ServeBody(fx, c, *item, std::move(body));
}

// The item id is part of the name, so a cookie set for one item doesn't confirm another.
std::string CookieName(const Item& item) { return "download_warning_13058876669334088843_" + item.id; }

// Splits the Cookie header at semicolons and compares each trimmed part as a whole. A longer token
// that merely starts with the expected one therefore doesn't match.
bool CookieMatches(const Call& c, const Item& item, const std::string& token) {
  std::string want = CookieName(item) + "=" + token;
  std::string cookies = c.req.get_header_value("Cookie");
  size_t i = 0;
  while (i < cookies.size()) {
    size_t semi = cookies.find(';', i);
    // With no further semicolon the last part runs to the end, and the step past it ends the loop.
    if (semi == std::string::npos) semi = cookies.size();
    std::string part = cookies.substr(i, semi - i);
    // A part made only of spaces is emptied here; the next line then erases from position 0 (npos
    // + 1), which is harmless.
    part.erase(0, part.find_first_not_of(' '));
    part.erase(part.find_last_not_of(' ') + 1);
    if (part == want) return true;
    i = semi + 1;
  }
  return false;
}

void SetWarningCookie(Call& c, const Item& item, const std::string& token) {
  c.res.set_header("Set-Cookie",
                   CookieName(item) + "=" + token + "; Path=/; Secure; HttpOnly; SameSite=None");
}

// Refusals common to every web download path. Returns true after answering.
bool RefuseDownload(Call& c, const Item& item) {
  const Faults f = EffectiveFaults(*c.sc, item);
  if (f.signIn) {
    SignIn(c);
    return true;
  }
  if (!item.IsStoredFile()) {
    SendHtml(c, 403,
             UcErrorPage("Sorry, this file can't be downloaded.",
                         "Only files with binary content can be downloaded."));
    return true;
  }
  // With quotaOnRange a plain download goes through, while the same request with a Range header,
  // as a resumed download sends, gets the quota page.
  if (f.quota || (f.quotaOnRange && c.req.has_header("Range"))) {
    SendHtml(c, 403, QuotaPage());
    return true;
  }
  if (f.abusive) {
    SendHtml(c, 403,
             UcErrorPage("Sorry, you can't view or download this file at this time.",
                         "This file has been identified as malware or spam and cannot be downloaded."));
    return true;
  }
  if (f.notDownloadable) {
    SendHtml(c, 403,
             UcErrorPage("Sorry, you can't view or download this file at this time.",
                         "The owner has not allowed this file to be downloaded."));
    return true;
  }
  return false;
}

void SendFile(FakeGoogle::Impl& fx, Call& c, const Item& item) {
  // Size, type, name and bytes are all taken from this one copy, so they agree with each other.
  // The callback holds its own copy too and doesn't depend on the caller's item.
  const Item copy = fx.Current(item, true);
  Body body;
  body.size = ContentSize(copy);
  body.fill = [copy](int64_t off, char* out, size_t n) { FillContent(copy, off, out, n); };
  body.contentType = copy.mimeType;
  body.disposition = DispositionFor(copy.name);
  ServeBody(fx, c, copy, std::move(body));
}

// drive.usercontent.google.com/download: the file, or the confirmation page
// its style asks for until the request carries what that page handed out.
void UserContentDownload(FakeGoogle::Impl& fx, Call& c) {
  const Item* item = Open(c);
  if (item == nullptr) return;
  if (RefuseDownload(c, *item)) return;
  const bool needCookie = EffectiveFaults(*c.sc, *item).cookie;
  // Leaving the switch by break leads to SendFile; each confirmation page returns instead.
  switch (c.sc->ConfirmFor(*item)) {
    case Confirm::kNone:
      break;
    case Confirm::kForm:
    case Confirm::kDownloadUrl: {
      std::string uuid = QueryParam(c.req, "uuid");
      // Needs "confirm=t", a uuid that is valid for this item and, with the cookie fault, a
      // warning cookie holding that same uuid. If any of them fails, a new token is issued and the
      // page is shown again.
      bool ok = QueryParam(c.req, "confirm") == "t" && fx.TokenValid(item->id, uuid) &&
                (!needCookie || CookieMatches(c, *item, uuid));
      if (ok) break;
      std::string fresh = fx.IssueToken(item->id, false);
      // The cookie carries the same token as the page, because the follow-up request is compared
      // against both.
      if (needCookie) SetWarningCookie(c, *item, fresh);
      bool form = c.sc->ConfirmFor(*item) == Confirm::kForm;
      SendHtml(c, 200, form ? ConfirmFormPage(*item, "t", fresh) : DownloadUrlPage(*item, fresh));
      return;
    }
    case Confirm::kLegacy: {
      std::string code = QueryParam(c.req, "confirm");
      // In this style the code itself travels in "confirm" and there is no uuid parameter.
      bool ok = fx.TokenValid(item->id, code) && (!needCookie || CookieMatches(c, *item, code));
      if (ok) break;
      std::string fresh = fx.IssueToken(item->id, true);
      if (needCookie) SetWarningCookie(c, *item, fresh);
      SendHtml(c, 200, LegacyConfirmPage(*item, fresh));
      return;
    }
  }
  SendFile(fx, c, *item);
}

// The older "/uc?export=download&id=..." address on the Drive web host (and
// the user-content host). A valid legacy code gets the file; otherwise the
// browser is sent on to the user-content download, or shown the legacy page.
void Uc(FakeGoogle::Impl& fx, Call& c) {
  if (c.itemId.empty()) {
    NotFound(c);
    return;
  }
  const Item* item = Open(c);
  if (item == nullptr) return;
  if (RefuseDownload(c, *item)) return;
  // The legacy style is settled on this address, with UserContentDownload checking the code. For
  // the other styles the confirmation happens on the host this redirects to, but the refusals
  // above have already been answered here.
  if (c.sc->ConfirmFor(*item) == Confirm::kLegacy) {
    UserContentDownload(fx, c);
    return;
  }
  std::string to =
      "https://drive.usercontent.google.com/download?id=" + UrlEncode(item->id) + "&export=download";
  Redirect(c, WithKey(to, *item), 303);
}

}  // namespace

// Sorts a request by host and path into c.kind and, where the address names one, c.itemId. It
// writes no response; HandleWeb later picks the handler by these strings, so a kind renamed here
// must be renamed there. The patterns are anchored only at the start, so endings such as "/edit"
// or "/view" don't matter, and an account part such as "u/0/" is skipped.
void ClassifyWeb(Call& c) {
  static const RE2 kFolder(R"(^/drive/(?:u/\d+/)?(?:mobile/)?folders/([-\w]+))");
  static const RE2 kFile(R"(^/file/(?:u/\d+/)?d/([-\w]+))");
  static const RE2 kDocsExport(
      R"(^/(document|spreadsheets|presentation|drawings|forms)/(?:u/\d+/)?d/([-\w]+)/export)");
  static const RE2 kDocs(R"(^/(document|spreadsheets|presentation|drawings|forms)/(?:u/\d+/)?d/([-\w]+))");
  const std::string& path = c.req.path;
  // Drops one trailing slash, so "/uc/" is treated as "/uc". A bare "/" is left alone.
  std::string trimmed = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path;
  std::string word;
  std::string id;
  if (c.host == kSignInHost) {
    c.kind = "signin";
  } else if (c.host == kUserContentHost) {
    c.itemId = QueryParam(c.req, "id");
    c.kind = trimmed == "/download" ? "uc.download" : trimmed == "/uc" ? "uc.uc" : "uc.other";
  } else if (c.host == kDocsHost) {
    // Must be tried before kDocs, which also matches "/document/d/abc/export" and would classify
    // an export as an edit page.
    if (RE2::PartialMatch(path, kDocsExport, &word, &id)) {
      c.kind = "docs.export";
      c.itemId = id;
    } else if (RE2::PartialMatch(path, kDocs, &word, &id)) {
      c.kind = "docs.edit";
      c.itemId = id;
    } else if (trimmed == "/open" || trimmed == "/uc") {
      c.kind = trimmed == "/open" ? "web.open" : "web.uc";
      c.itemId = QueryParam(c.req, "id");
    } else {
      c.kind = "docs.other";
    }
  } else if (c.host == kDriveHost) {
    if (RE2::PartialMatch(path, kFolder, &id)) {
      c.kind = "web.folder";
      c.itemId = id;
    } else if (RE2::PartialMatch(path, kFile, &id)) {
      c.kind = "web.view";
      c.itemId = id;
    } else if (trimmed == "/embeddedfolderview") {
      c.kind = "web.embedded";
      c.itemId = QueryParam(c.req, "id");
    } else if (trimmed == "/open" || trimmed == "/folderview" || trimmed.empty() || trimmed == "/") {
      // The bare host and "/folderview" are treated like "/open": the item comes from the "id"
      // parameter, and HandleWeb answers 404 when that is empty.
      c.kind = "web.open";
      c.itemId = QueryParam(c.req, "id");
    } else if (trimmed == "/uc") {
      c.kind = "web.uc";
      c.itemId = QueryParam(c.req, "id");
    } else {
      c.kind = "web.other";
    }
  } else {
    c.kind = "other";
  }
}

// Relies on ClassifyWeb having filled in kind and itemId. Kinds without a branch, such as
// "uc.other" or "docs.other", end in the 404 at the bottom.
void HandleWeb(FakeGoogle::Impl& fx, Call& c) {
  const std::string& k = c.kind;
  if (k == "signin") {
    // The first test accepts "ServiceLogin" anywhere in the path, the second only a path that
    // begins with "/v3/signin".
    if (c.req.path.find("ServiceLogin") != std::string::npos || c.req.path.rfind("/v3/signin", 0) == 0) {
      SendHtml(c, 200, SignInPage());
    } else {
      NotFound(c);
    }
  } else if (k == "uc.download") {
    UserContentDownload(fx, c);
  } else if (k == "uc.uc" || k == "web.uc") {
    Uc(fx, c);
  } else if (k == "docs.export") {
    // The path is matched again because ClassifyWeb keeps only the id. For ".../export/docx"
    // format becomes "docx"; for ".../export?format=docx" the optional group is empty and
    // DocsExport reads the query instead.
    static const RE2 kExport(
        R"(^/(document|spreadsheets|presentation|drawings|forms)/(?:u/\d+/)?d/[-\w]+/export(?:/(\w+))?)");
    std::string word;
    std::string format;
    RE2::PartialMatch(c.req.path, kExport, &word, &format);
    DocsExport(fx, c, word, format);
  } else if (k == "docs.edit") {
    static const RE2 kWord(R"(^/(\w+)/)");
    std::string word;
    RE2::PartialMatch(c.req.path, kWord, &word);
    Editor(c, word);
  } else if (k == "web.view") {
    ViewFile(c);
  } else if (k == "web.open") {
    if (c.itemId.empty()) {
      NotFound(c);
    } else {
      OpenLink(c);
    }
  } else if (k == "web.embedded") {
    if (c.itemId.empty()) {
      NotFound(c);
    } else {
      EmbeddedView(c);
    }
  } else if (k == "web.folder") {
    FolderView(c);
  } else {
    NotFound(c);
  }
}

// Answers a failure injected by a "fail" fault as a web page.
void WebFailure(Call& c, int status) { SendHtml(c, status, ErrorStatusPage(status)); }

}  // namespace solvane::fakegoogle
