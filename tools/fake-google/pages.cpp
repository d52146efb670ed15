// HTML of the public pages, shaped like Google's own.
#include <cstdio>

#include "fake-google/internal.h"

namespace solvane::fakegoogle {

namespace {

// The caller picks the separator: '?' when the key is the first parameter, '&' when others precede
// it. An item without a key yields an empty string, so callers can append the result
// unconditionally.
std::string ResourceKeyQuery(const Item& item, char sep) {
  if (item.resourceKey.empty()) return "";
  return std::string(1, sep) + "resourcekey=" + UrlEncode(item.resourceKey);
}

// The type is inserted as it stands; EmbeddedFolderView escapes the finished address for its
// attribute.
std::string IconUrl(const Item& item) {
  return "https://drive-thirdparty.googleusercontent.com/16/type/" + item.mimeType;
}

// Follows a shortcut one step only, so a shortcut to a shortcut ends at the second one. An empty
// or unknown target yields the item itself, so the result is never null. The pointer refers to the
// scenario's item or to the argument and lives no longer than they do.
const Item* Resolved(const Scenario& sc, const Item& item) {
  if (item.mimeType == kShortcutMime && !item.target.empty()) {
    if (const Item* t = sc.Find(item.target)) return t;
  }
  return &item;
}

// Turns "2024-03-05T10:00:00Z" into "Mar 5, 2024": the scan stops after the day, so the time and
// zone are ignored and no zone conversion takes place. Text that doesn't begin with three such
// numbers gives an empty string.
std::string ShortDate(const std::string& rfc3339) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int y = 0;
  int m = 0;
  int d = 0;
  // The month test also keeps kMonths[m - 1] within the table. The day is passed on unchecked.
  if (std::sscanf(rfc3339.c_str(), "%d-%d-%d", &y, &m, &d) != 3 || m < 1 || m > 12) return "";
  return std::string(kMonths[m - 1]) + " " + std::to_string(d) + ", " + std::to_string(y);
}

// Leaves the head element open, so each page adds its title and closes the head itself. Being a
// string_view, it is turned into a std::string before pages append to it with +.
constexpr std::string_view kHead =
    "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">";

// The last return serves documents and also any type not listed above it.
std::string EditorSuffix(std::string_view mime) {
  if (mime == kSpreadsheetMime) return " - Google Sheets";
  if (mime == kPresentationMime) return " - Google Slides";
  if (mime == kDrawingMime) return " - Google Drawings";
  if (mime == kFormMime) return " - Google Forms";
  return " - Google Docs";
}

}  // namespace

// Folders are tested first because their address has no other parameter, which makes the resource
// key the first one: folder "abc" with key "k1" ends in "/folders/abc?resourcekey=k1". The other
// two forms already carry usp, so the key follows with '&'. The result is not HTML-escaped; a page
// that puts it in an attribute must do that.
std::string WebUrlOf(const Item& item) {
  if (item.IsFolder())
    return "https://drive.google.com/drive/folders/" + item.id + ResourceKeyQuery(item, '?');
  // Only these five types get an editor address. Shortcuts and other native types fall through to
  // the file view address.
  if (item.IsGoogleNative() && item.mimeType != kShortcutMime &&
      (item.mimeType == kDocumentMime || item.mimeType == kSpreadsheetMime ||
       item.mimeType == kPresentationMime || item.mimeType == kDrawingMime || item.mimeType == kFormMime)) {
    return "https://docs.google.com/" + DocsWordFor(item.mimeType) + "/d/" + item.id + "/edit?usp=drive_web" +
           ResourceKeyQuery(item, '&');
  }
  return "https://drive.google.com/file/d/" + item.id + "/view?usp=drive_web" + ResourceKeyQuery(item, '&');
}

std::string NotFoundPage() {
  return std::string(kHead) +
         "<title>Error 404 (Not Found)!!1</title><style>body{margin:7% auto 0;max-width:390px}</style>"
         "</head><body><a href=\"//www.google.com/\"><span id=\"logo\" aria-label=\"Google\"></span></a>"
         "<p><b>404.</b> <ins>That\u2019s an error.</ins><p>The requested URL was not found on this server. "
         "<ins>That\u2019s all we know.</ins></body></html>";
}

std::string ErrorStatusPage(int status) {
  // The order matters: 429 has its own text, 500 and above share the temporary error, and whatever
  // is left, such as 403, reads as a permission problem.
  std::string what =
      status == 429   ? "We're sorry... but your computer or network may be sending automated queries."
      : status >= 500 ? "The server encountered a temporary error and could not complete your request."
                      : "Your client does not have permission to get this URL from this server.";
  return std::string(kHead) + "<title>Error " + std::to_string(status) + "</title></head><body><p><b>" +
         std::to_string(status) + ".</b> <ins>That\u2019s an error.</ins><p>" + HtmlEscape(what) +
         " <ins>That\u2019s all we know.</ins></body></html>";
}

std::string SignInPage() {
  return std::string(kHead) +
         "<title>Sign in - Google Accounts</title></head><body><div id=\"initialView\">"
         "<h1 id=\"headingText\">Sign in</h1><div>to continue to Google Drive</div>"
         "<form method=\"post\" action=\"/v3/signin/_/AccountsSignInUi/data\">"
         "<input type=\"email\" name=\"identifier\" autocomplete=\"username\"></form></div></body></html>";
}

// With noTitle the name is withheld from all the places that would carry it: og:title, the title
// element and viewerData. The id and the download link stay, so the page still identifies the file
// without naming it.
std::string ViewPage(const Item& item, bool noTitle) {
  std::string name = HtmlEscape(item.name);
  std::string head(kHead);
  if (noTitle) {
    head += "<title>Google Drive</title>";
  } else {
    head += "<meta property=\"og:title\" content=\"" + name +
            "\"><meta property=\"og:type\" content=\"article\"><meta property=\"og:site_name\" "
            "content=\"Google Docs\"><title>" +
            name + " - Google Drive</title>";
  }
  // The download address is assembled first and escaped as a whole, because its '&' separators sit
  // inside an HTML attribute. The id and title in viewerData go through JsEscape instead, since
  // they stand in a JavaScript string where HTML escaping would not be undone.
  return head +
         "<link rel=\"icon\" "
         "href=\"https://ssl.gstatic.com/images/branding/product/1x/drive_2020q4_32dp.png\">"
         "</head><body><div class=\"ndfHFb-c4YZDc-Wrql6b\"><div class=\"ndfHFb-c4YZDc-i5oIFb\">"
         "<a class=\"ndfHFb-c4YZDc-to915-LgbsSe\" role=\"button\" aria-label=\"Download\" href=\"" +
         HtmlEscape("https://drive.usercontent.google.com/download?id=" + item.id + "&export=download" +
                    ResourceKeyQuery(item, '&')) +
         "\">Download</a></div></div><script nonce=\"n0nc3\">window.viewerData = {config: {id: '" +
         JsEscape(item.id) + "', title: '" + JsEscape(noTitle ? "" : item.name) +
         "'}};</script></body></html>";
}

// The name normally appears in og:title, the title element and the editor's title label. noTitle
// must clear all three, or a client could still pick the name up from the label.
std::string EditorPage(const Item& item, bool noTitle) {
  std::string name = HtmlEscape(item.name);
  std::string head(kHead);
  if (noTitle) {
    head += "<title>Google Drive</title>";
  } else {
    head += "<meta property=\"og:title\" content=\"" + name +
            "\"><meta property=\"og:type\" content=\"article\">" + "<title>" + name +
            HtmlEscape(EditorSuffix(item.mimeType)) + "</title>";
  }
  return head +
         "</head><body><div id=\"docs-editor-container\"><div class=\"docs-title-input-label-inner\">" +
         (noTitle ? "" : name) + "</div></div></body></html>";
}

// The embedded view. Every entry is a "flip-entry" block; its anchor wraps
// the icon and the "flip-entry-title", or, in the split layout, the icon and
// the title sit in two anchors with the same address.
std::string EmbeddedFolderView(const Scenario& sc, const Item& folder, bool noTitle, bool split) {
  std::string out(kHead);
  if (!noTitle) out += "<title>" + HtmlEscape(folder.name) + "</title>";
  out +=
      "<link rel=\"stylesheet\" href=\"https://ssl.gstatic.com/docs/folderview/embeddedfolderview.css\">"
      "</head><body><div class=\"flip-view\"><div id=\"folder-view\" class=\"flip-list-view\">"
      "<div class=\"flip-entries\">";
  for (const auto& cid : folder.children) {
    const Item* child = sc.Find(cid);
    // Unknown ids and trashed children are passed over without an error, so a page can show fewer
    // entries than the folder has children.
    if (child == nullptr || child->trashed) continue;
    // A shortcut's entry mixes two items: address and icon come from the target, while entry id,
    // title and date come from the shortcut. Shortcut "s1" to document "d1" gives "entry-s1" with
    // a link to d1.
    const Item* shown = Resolved(sc, *child);
    std::string href = HtmlEscape(WebUrlOf(*shown));
    std::string icon = "<div class=\"flip-entry-list-icon\"><img src=\"" + HtmlEscape(IconUrl(*shown)) +
                       "\" alt=\"\" width=\"16\" height=\"16\"></div>";
    std::string title = "<div class=\"flip-entry-title\">" + HtmlEscape(child->name) + "</div>";
    std::string modified = child->modified.empty() ? sc.defaultModified : child->modified;
    out += "<div class=\"flip-entry\" id=\"entry-" + HtmlEscape(child->id) +
           "\" tabindex=\"0\" role=\"link\"><div class=\"flip-entry-info\">";
    // In the split layout the first anchor holds only the icon and no text, so the name can be
    // read from the second anchor alone.
    if (split) {
      out += "<a href=\"" + href + "\" target=\"_blank\">" + icon + "</a><a href=\"" + href +
             "\" target=\"_blank\">" + title + "</a>";
    } else {
      out += "<a href=\"" + href + "\" target=\"_blank\">" + icon + title + "</a>";
    }
    // The first closing tag ends flip-entry-info and the last one ends the flip-entry block. A
    // date that ShortDate can't read leaves the inner div empty but keeps the structure.
    out += "</div><div class=\"flip-entry-last-modified\"><div>" + ShortDate(modified) + "</div></div></div>";
  }
  out += "</div></div></div></body></html>";
  return out;
}

// What Google may serve in place of a page: a titled consent page whose
// buttons lead back to continueUrl. No Drive item is linked from it.
std::string ConsentInterstitial(const std::string& continueUrl) {
  // The address goes into a quoted attribute, where a raw quote would end the value early.
  std::string cont = HtmlEscape(continueUrl);
  return std::string(kHead) +
         "<title>Before you continue to Google Drive</title></head><body><div class=\"consent-bump\">"
         "<h1>Before you continue to Google</h1><p>We use cookies and data to deliver and maintain "
         "Google services.</p><form action=\"https://consent.google.com/save\" method=\"post\">"
         "<input type=\"hidden\" name=\"continue\" value=\"" +
         cont +
         "\"><input type=\"hidden\" name=\"set_eom\" value=\"true\"><button type=\"submit\" "
         "name=\"set_eom\" value=\"true\">Reject all</button><button type=\"submit\" name=\"set_eom\" "
         "value=\"false\">Accept all</button></form><a href=\"https://policies.google.com/privacy?hl=en\">"
         "Privacy Policy</a> <a href=\"https://policies.google.com/terms?hl=en\">Terms of Service</a>"
         "</div></body></html>";
}

// The full folder page: the listing sits in window['_DRIVE_ivd'] as a JSON
// array inside a single-quoted JavaScript string, escaped as Google does.
std::string FolderPage(const Scenario& sc, const Item& folder) {
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& cid : folder.children) {
    const Item* child = sc.Find(cid);
    // The same rule as in EmbeddedFolderView, so both views of a folder list the same children.
    if (child == nullptr || child->trashed) continue;
    std::string modified = child->modified.empty() ? sc.defaultModified : child->modified;
    // Entries are read by position: 0 id, 1 parent ids, 2 name, 3 type, 9 modified time, 10 size.
    // The fillers at 4 to 8 must stay, or the later fields shift.
    nlohmann::json e = nlohmann::json::array();
    e.push_back(child->id);
    e.push_back(nlohmann::json::array({folder.id}));
    e.push_back(child->name);
    // Shortcuts are not resolved here, unlike in the embedded view: the entry shows the shortcut's
    // own id and type.
    e.push_back(child->mimeType);
    e.push_back(0);
    e.push_back(nullptr);
    e.push_back(nullptr);
    e.push_back(nullptr);
    e.push_back(nullptr);
    e.push_back(modified);
    if (child->IsStoredFile()) {
      // The size is a decimal string, not a number. Items without stored content push null
      // instead, so each entry has eleven elements.
      e.push_back(std::to_string(ContentSize(*child)));
    } else {
      e.push_back(nullptr);
    }
    entries.push_back(std::move(e));
  }
  // The entries come first in the outer array; an empty folder gives [[],null,0,[]].
  nlohmann::json data = nlohmann::json::array({entries, nullptr, 0, nlohmann::json::array()});
  std::string name = HtmlEscape(folder.name);
  // Two layers of escaping are applied, JSON by dump() and then the JavaScript string by JsEscape.
  // A reader has to undo them in reverse: decode the string, then parse the JSON. dump() throws on
  // invalid UTF-8, so names must be valid.
  return std::string(kHead) + "<meta property=\"og:title\" content=\"" + name + "\"><title>" + name +
         " - Google Drive</title></head><body><div id=\"drive_main_page\"></div>"
         "<script nonce=\"n0nc3\">window['_DRIVE_ivd'] = '" +
         JsEscape(data.dump()) +
         "';if (window['_DRIVE_ivdc']) {window['_DRIVE_ivdc']();}</script></body></html>";
}

// Submitting a GET form builds the query from its named inputs, so each parameter the download
// needs has to be an input here. The submit button has no name and adds nothing to the query.
std::string ConfirmFormPage(const Item& item, const std::string& confirm, const std::string& uuid) {
  std::string name = HtmlEscape(item.name);
  std::string out(kHead);
  // The shift by 20 gives whole mebibytes, rounded down: 157286400 bytes show as "150M", and
  // anything below 1048576 bytes as "0M".
  out +=
      "<title>Google Drive - Virus scan warning</title></head><body><div class=\"uc-main\">"
      "<div id=\"uc-text\"><p class=\"uc-warning-caption\">Google Drive can't scan this file for viruses.</p>"
      "<p class=\"uc-warning-subcaption\"><span class=\"uc-name-size\"><a href=\"/open?id=" +
      HtmlEscape(item.id) + "\">" + name + "</a> (" + std::to_string(ContentSize(item) >> 20) +
      "M)</span> is too large for Google to scan for viruses. Would you still like to download this file?</p>"
      "<form id=\"download-form\" action=\"https://drive.usercontent.google.com/download\" method=\"get\">"
      "<input type=\"submit\" id=\"uc-download-link\" class=\"goog-inline-block jfk-button "
      "jfk-button-action\" "
      "value=\"Download anyway\"/>"
      "<input type=\"hidden\" name=\"id\" value=\"" +
      HtmlEscape(item.id) +
      "\"><input type=\"hidden\" name=\"export\" value=\"download\">"
      "<input type=\"hidden\" name=\"confirm\" value=\"" +
      HtmlEscape(confirm) + "\"><input type=\"hidden\" name=\"uuid\" value=\"" + HtmlEscape(uuid) + "\">";
  // Left out when the item has no key, so the form doesn't send an empty resourcekey.
  if (!item.resourceKey.empty()) {
    out += "<input type=\"hidden\" name=\"resourcekey\" value=\"" + HtmlEscape(item.resourceKey) + "\">";
  }
  out += "</form></div></div></body></html>";
  return out;
}

// Offers a link where ConfirmFormPage has a form, and carries a code but no uuid. The address is
// relative, so it leads back to whichever host served the page.
std::string LegacyConfirmPage(const Item& item, const std::string& code) {
  // Each value is percent-encoded on its own, so that a '&' within the code can't start a new
  // parameter. The finished address is then HTML-escaped once more for the attribute.
  std::string href = "/uc?export=download&confirm=" + UrlEncode(code) + "&id=" + UrlEncode(item.id);
  if (!item.resourceKey.empty()) href += "&resourcekey=" + UrlEncode(item.resourceKey);
  return std::string(kHead) +
         "<title>Google Drive - Virus scan warning</title></head><body><div class=\"uc-main\"><div "
         "id=\"uc-text\">"
         "<p class=\"uc-warning-caption\">Google Drive can't scan this file for viruses.</p>"
         "<p class=\"uc-warning-subcaption\"><span class=\"uc-name-size\"><a href=\"/open?id=" +
         HtmlEscape(item.id) + "\">" + HtmlEscape(item.name) +
         "</a></span> exceeds the maximum file size that Google can scan. Would you still like to download "
         "this "
         "file?</p><a id=\"uc-download-link\" class=\"goog-inline-block jfk-button jfk-button-action\" "
         "href=\"" +
         HtmlEscape(href) + "\">Download anyway</a></div></div></body></html>";
}

// The page has neither a link nor a form: the address exists only as downloadUrl in the script,
// and a client has to decode that string to use it. The confirm value is fixed, so the uuid is the
// part that varies between requests for one item.
std::string DownloadUrlPage(const Item& item, const std::string& uuid) {
  std::string url = "https://drive.usercontent.google.com/download?id=" + UrlEncode(item.id) +
                    "&export=download&confirm=t&uuid=" + UrlEncode(uuid);
  if (!item.resourceKey.empty()) url += "&resourcekey=" + UrlEncode(item.resourceKey);
  // The address is written the way Google's scripts do: "/" as "\/", "=" and
  // "&" as \u escapes.
  std::string escaped;
  for (char ch : url) {
    if (ch == '/') {
      escaped += "\\/";
    } else if (ch == '=') {
      escaped += "\\u003d";
    } else if (ch == '&') {
      escaped += "\\u0026";
    } else {
      escaped += ch;
    }
  }
  // sizeBytes is the exact byte count in quotes, not the rounded figure of the confirmation form.
  return std::string(kHead) + "<title>" + HtmlEscape(item.name) +
         " - Google Drive</title></head><body><div id=\"uc-dl\"></div><script nonce=\"n0nc3\">"
         "var _DRIVE_dl = {\"id\":\"" +
         item.id + "\",\"title\":\"" + JsEscape(item.name) + "\",\"downloadUrl\":\"" + escaped +
         "\",\"sizeBytes\":\"" + std::to_string(ContentSize(item)) + "\"};</script></body></html>";
}

// Both texts are escaped here, so callers pass plain text; escaping it beforehand would show the
// entities to the reader.
std::string UcErrorPage(std::string_view caption, std::string_view subcaption) {
  return std::string(kHead) +
         "<title>Google Drive - Error</title></head><body><div class=\"uc-main\"><div id=\"uc-text\">"
         "<p class=\"uc-error-caption\">" +
         HtmlEscape(caption) + "</p>\n<p class=\"uc-error-subcaption\">" + HtmlEscape(subcaption) +
         "</p></div></div></body></html>";
}

// Uses the uc-error classes, unlike the uc-warning ones of the confirmation pages, and offers
// nothing to click. This builds the markup only; the response status is up to the caller.
std::string QuotaPage() {
  return UcErrorPage(
      "Sorry, you can't view or download this file at this time.",
      "Too many users have viewed or downloaded this file recently. Please try accessing the file "
      "again later. If the file you are trying to access is particularly large or is shared with "
      "many people, it may take up to 24 hours to be able to view or download the file. If you "
      "still can't access a file after 24 hours, contact your domain administrator.");
}

}  // namespace solvane::fakegoogle
