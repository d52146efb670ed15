/*
 * Tests the functions that turn Drive's pages and addresses into titles, entries, items and
 * errors. They work on strings alone, given inline or loaded from the testdata folder, so no
 * server or client is involved. The small steps come first: undoing JavaScript escapes, finding a
 * title and classifying a link. The two folder parsers follow, one for the embedded view's anchors
 * and one for the script data of the full folder page, and both report an unreadable page with the
 * same error. The last tests cover sign-in detection, response status and building an item from a
 * view page.
 */
#include "gdrive/web_parse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "gdrive/errors.h"

namespace solvane::gdrive {
namespace {

// Reads in binary mode so that line endings reach the parser unchanged on every platform. A file
// that cannot be opened gives an empty string, so a missing fixture shows up as a failed check in
// the calling test, not here.
std::string testdata(const std::string& name) {
  std::ifstream in(std::filesystem::path(SOLVANE_TESTS_DIR) / "gdrive" / "testdata" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Compared word for word with the errors of both folder parsers, so a change to the wording there
// has to be made here as well.
const char* kUnreadable =
    "Couldn't read this folder. Check it is shared as \"Anyone with the link\". If it is, adding a free API "
    "key "
    "in Settings will work around this.";

TEST(JSUnescape, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"\\x5b\\x22a\\x22\\x5d", "[\"a\"]"},
      {"plain", "plain"},
      {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"},
      {"\\ud83d", "\xef\xbf\xbd"},
      {"\\ud83dx", "\xef\xbf\xbdx"},
      {"\\ude00", "\xef\xbf\xbd"},
      {"\\ud83d\\u0041",
       "\xef\xbf\xbd"
       "A"},  // a high surrogate before a non-low: both written alone
      {"\\u{1F600}", "\xf0\x9f\x98\x80"},
      {"\\u{41}\\u00e9", "A\xc3\xa9"},
      {"\\u{110000}", "\xef\xbf\xbd"},
      {"\\xe9", "\xc3\xa9"},
      {"\\/\\'\\\"\\\\", "/'\"\\"},
      {"a\\\nb", "ab"},
      {"\\b\\f\\n\\r\\t\\v", "\b\f\n\r\t\v"},
      {"\\0", std::string(1, '\0')},
      {"\\q\\%", "q%"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& [in, want] : cases) {
    auto got = jsUnescape(in);
    ASSERT_TRUE(got) << in << ": " << got.error().message();
    EXPECT_EQ(*got, want) << in;
  }
}

TEST(JSUnescape, Errors) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc\\", "dangling escape"},
      {"\\x4", "short \\x escape"},
      {"\\u12", "short \\u escape"},
      {"\\u{41", "bad \\u{} escape"},
      {"\\xzz", "parsing \"zz\": invalid syntax"},
      {"\\u12g4", "parsing \"12g4\": invalid syntax"},
      {"\\u{}", "parsing \"\": invalid syntax"},
      {"\\u{123456789}", "parsing \"123456789\": value out of range"},
  };
  for (const auto& [in, msg] : cases) {
    auto got = jsUnescape(in);
    ASSERT_FALSE(got) << in;
    EXPECT_EQ(got.error().message(), msg) << in;
  }
}

// og:title wins over the title element unless it is blank. Product endings are cut from the title,
// so "Deck - Google Slides - Google Drive" loses both and leaves "Deck". A title that only names
// the product counts as none and gives an empty string. Entities are decoded before that check:
// &#71; is "G", so "&#71;oogle Drive" is dropped too.
TEST(PageTitle, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(<meta property="og:title" content="Tax &amp; Fees 2024"><title>x</title>)", "Tax & Fees 2024"},
      {R"(<META Name="x" PROPERTY="og:title" CONTENT="  Spaced  ">)", "Spaced"},
      {R"(<meta property="og:title" content=" "><title>Fallback - Google Drive</title>)", "Fallback"},
      {"<title>Report.pdf - Google Drive</title>", "Report.pdf"},
      {"<title>Report.pdf \xe2\x80\x93 Google Drive</title>", "Report.pdf"},
      {"<title>Budget - Google Sheets</title>", "Budget"},
      {"<title>Deck - Google Slides - Google Drive</title>", "Deck"},
      {"<title>Notes - Google Docs - Google Sheets</title>",
       "Notes - Google Docs"},  // each ending once, in order
      {"<TITLE lang=en>\n  Line\nbreak  \n</TITLE>", "Line\nbreak"},
      {"<title>Google Drive</title>", ""},
      {"<title>Google Drive - Google Drive</title>", ""},
      {"<title>Meet Google Drive \xe2\x80\x93 One place for all your files</title>", ""},
      {"<title>&#71;oogle Drive</title>", ""},
      {"<title>Caf&eacute; &lt;menu&gt;</title>", "Caf\xc3\xa9 <menu>"},
      {"<p>no title here</p>", ""},
      {"<title>unterminated", ""},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(pageTitle(body), want) << body;
}

// A link counts as an entry only if both its host and its path have a known form; the type follows
// from the path, and the key from the resourcekey parameter. Spaces around the address, capitals
// in the host and an explicit port 443 do no harm. Published documents (/d/e/), open?id= and
// download addresses are refused, although they carry a full id.
TEST(ClassifyHref, Table) {
  struct Case {
    std::string href;
    std::string base;
    bool ok;
    // These defaults let a refused row stop after ok, and a row without a key leave it out.
    std::string id = "";
    std::string mime = "";
    std::string key = "";
  };
  const std::string id = "1AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  const Case cases[] = {
      {"https://drive.google.com/drive/folders/" + id, "", true, id, "application/vnd.google-apps.folder"},
      {" https://drive.google.com/file/d/" + id + "/view?resourcekey=0-k ", "", true, id,
       "application/octet-stream", "0-k"},
      {"/file/d/" + id + "/view", "https://drive.google.com/embeddedfolderview?id=x", true, id,
       "application/octet-stream"},
      {"/file/d/" + id + "/view", "", false},  // relative without a base: no host
      {"https://drive.google.com/a/folderview?id=" + id, "", true, id, "application/vnd.google-apps.folder"},
      {"https://docs.google.com/forms/d/" + id + "/viewform", "", true, id,
       "application/vnd.google-apps.form"},
      {"https://docs.google.com/document/d/e/" + id + "/pub", "", false},
      {"https://www.drive.google.com/file/d/" + id, "", false},  // no "www." handling here
      {"https://drive.usercontent.google.com/download?id=" + id, "", false},
      {"https://drive.google.com/open?id=" + id, "", false},
      {"https://drive.google.com/file/d/short/view", "", false},
      {"https://drive.google.com/file/d/%zz", "", false},
      {"https://DRIVE.google.com:443/drive/folders/" + id, "", true, id,
       "application/vnd.google-apps.folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    auto e = classifyHref(c.href, c.base);
    ASSERT_EQ(e.has_value(), c.ok);
    // A refused link has no value, so the field checks below must not run for it.
    if (!e) continue;
    EXPECT_EQ(e->ID, c.id);
    EXPECT_EQ(e->Mime, c.mime);
    EXPECT_EQ(e->ResourceKey, c.key);
    // The address holds no name; parseEmbeddedFolderView takes it from the anchor's text.
    EXPECT_EQ(e->Name, "");
  }
}

TEST(EmbeddedFolderView, ReadsEntries) {
  auto page = parseEmbeddedFolderView(testdata("embedded_folder.html"),
                                      "https://drive.google.com/embeddedfolderview?id=1Parent&hl=en");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Title, "Holiday Photos & Videos");
  // The fields are id, resource key, name and type. The vectors are compared whole, so entries
  // must also keep the order of the page.
  const std::vector<WebEntry> want = {
      {"1AbCdEfGhIjKlMnOpQrStUvWxYz012345", "", "2023 Summer Trip", "application/vnd.google-apps.folder"},
      {"1ZyXwVuTsRqPoNmLkJiHgFeDcBa987654", "0-kEyAbC", "beach.jpg", "application/octet-stream"},
      {"1DocDocDocDocDocDocDocDocDocDoc12", "", "Packing list", "application/vnd.google-apps.document"},
      // The first anchor wraps only the icon; the second one names the file.
      {"1IconOnlyThenNameIconOnlyThenName", "", "sunset.mp4", "application/octet-stream"},
  };
  EXPECT_EQ(page->Entries, want);
}

// A page without entries is an empty folder only when it is the folder view
// (a title and the entries container); anything else Google may send in its
// place (a consent or loading page with a title) is unreadable.
TEST(EmbeddedFolderView, EmptyFolderOrSomeOtherPage) {
  auto empty = parseEmbeddedFolderView(testdata("embedded_folder_empty.html"), "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->Title, "Empty folder");
  EXPECT_TRUE(empty->Entries.empty());

  struct Case {
    std::string body;
    bool empty;  // an empty folder, else unreadable
  };
  // The container is recognised by flip-entries as a whole word in the class list, with any white
  // space between words. So " list\tflip-entries x" matches, while "flip-entries-wrap", an id of
  // that name and a container inside a comment do not. Tag and attribute case and missing quotes
  // make no difference.
  const Case cases[] = {
      {"<title>T</title><div class=\"flip-entries\"></div>", true},
      {"<title>T</title><div class=\" list\tflip-entries x\"></div>", true},
      {"<title>T</title><DIV CLASS=flip-entries />", true},
      {"<title>Loading...</title><div class=\"flip-view\"></div>", false},
      {"<title>T</title><div class=\"flip-entries-wrap\"></div><div id=\"flip-entries\"></div>", false},
      {"<title>T</title><!-- <div class=\"flip-entries\"></div> -->", false},
      {"<title>Before you continue to Google Drive</title><form action=\"https://consent.google.com/save\">"
       "<button>Accept all</button></form><a href=\"https://policies.google.com/privacy\">Privacy</a>",
       false},
      // No title, with or without entries.
      {"<html><body><a href=\"https://drive.google.com/file/d/1AbCdEfGhIjK\">x</a></body></html>", false},
      {"<title>  </title><div class=\"flip-entries\"></div>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto page = parseEmbeddedFolderView(c.body, "");
    ASSERT_EQ(page.has_value(), c.empty);
    if (page) {
      EXPECT_TRUE(page->Entries.empty());
      continue;
    }
    EXPECT_EQ(KindOf(page.error()), ErrDrivePageChanged);
    EXPECT_EQ(page.error().message(), kUnreadable);
    // Status 0 marks an error about the page's content, not one drawn from an HTTP status.
    EXPECT_EQ(page.error().As<DriveError>()->Status, 0);
  }
}

// The view is read token by token, with no tree: a page nested as no Google
// page is still reads its entries, in time that grows with its length only.
TEST(EmbeddedFolderView, ReadsPagesNestedDeeply) {
  // The div elements are never closed, so the anchor sits below all of them at the full depth.
  auto nested = [](int depth) {
    std::string body = "<title>Deep</title><div class=\"flip-entries\">";
    for (int i = 0; i < depth; ++i) body += "<div>";
    return body + "<a href=\"https://drive.google.com/file/d/1AbCdEfGhIjKlMnOp\">f.txt</a>";
  };
  // 200 is deep but still plausible. At 100000, a parser that recursed once per level would risk
  // running out of stack.
  for (int depth : {200, 100000}) {
    auto page = parseEmbeddedFolderView(nested(depth), "");
    ASSERT_TRUE(page) << depth << ": " << page.error().message();
    ASSERT_EQ(page->Entries.size(), 1u);
    EXPECT_EQ(page->Entries[0].Name, "f.txt");
  }
}

// When an id appears twice, the first name stays and no second entry is added. The text of nested
// tags is joined, so "first <b>name</b>" reads as "first name".
TEST(EmbeddedFolderView, KeepsFirstNamedEntryAndLastHref) {
  // Entries are read wherever their anchors are; the container only tells an
  // empty folder from another page.
  const std::string body =
      "<title>T</title>"
      "<a href=\"https://drive.google.com/file/d/1FirstFirstFirst\">first <b>name</b></a>"
      "<a href=\"https://drive.google.com/file/d/1FirstFirstFirst\">second name</a>"
      "<a href=\"https://example.com/\" HREF=\"https://drive.google.com/file/d/1RepeatedHref\">repeated</a>";
  auto page = parseEmbeddedFolderView(body, "");
  ASSERT_TRUE(page);
  // Three anchors give two entries. The repeated href takes its last value; if example.com counted
  // instead, the third anchor would be no entry and the size would be 1.
  ASSERT_EQ(page->Entries.size(), 2u);
  EXPECT_EQ(page->Entries[0].Name, "first name");
  EXPECT_EQ(page->Entries[1].ID, "1RepeatedHref");
}

TEST(FolderPage, ReadsEntries) {
  auto page = parseFolderPage(testdata("folder_page.html"));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->Title, "Project \"Atlas\" files");
  // The second name must come out with both its accents and its quotes restored. The third row has
  // no type in the page and gets the general binary one.
  const std::vector<WebEntry> want = {
      {"1FolderAaaaBbbbCccc", "", "Scans 2021", "application/vnd.google-apps.folder"},
      {"1FileAaaaBbbbCcccDddd", "", "R\xc3\xa9sum\xc3\xa9 \"final\".pdf", "application/pdf"},
      {"1NoMimeAaaaBbbbCccc", "", "notes.txt", "application/octet-stream"},
  };
  EXPECT_EQ(page->Entries, want);
}

TEST(FolderPage, ShapesOfData) {
  // Puts js inside a single-quoted script string, the way the page carries its data. It has to be
  // escaped already: \x5b and \x5d are square brackets, \x22 a double quote, \x7b and \x7d braces.
  auto wrap = [](const std::string& js) { return "<script>window['_DRIVE_ivd'] = '" + js + "';</script>"; };
  struct Case {
    std::string body;
    bool ok;
    size_t entries = 0;
  };
  // The string is unescaped first and must then be a JSON array, whose element 0 holds the rows.
  // The third case decodes to [[["id1",0,"n",7]]]: one row with the id at 0, the name at 2 and the
  // type at 3. An element 0 that is not an array means no entries, not an error. Spaces around the
  // equals sign are optional, but the window._DRIVE_ivd spelling is not recognised.
  const Case cases[] = {
      {wrap("\\x5b\\x5d"), true, 0},        // []
      {wrap("\\x5bnull,1\\x5d"), true, 0},  // element 0 not an array
      {wrap("\\x5b\\x5b\\x5b\\x22id1\\x22,0,\\x22n\\x22,7\\x5d\\x5d\\x5d"), true, 1},  // mime not a string
      {"<script>window['_DRIVE_ivd']='\\x5b\\x5d'</script>", true, 0},
      {wrap("\\x7b\\x7d"), false},    // an object
      {wrap("\\x5b"), false},         // not JSON
      {wrap("\\x5b\\x5d\\"), false},  // cannot match: the escape swallows the quote
      {wrap("\\u{zz}"), false},       // undecodable
      {"<script>window._DRIVE_ivd = '[]';</script>", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto page = parseFolderPage(c.body);
    ASSERT_EQ(page.has_value(), c.ok);
    if (page) {
      EXPECT_EQ(page->Entries.size(), c.entries);
    } else {
      EXPECT_EQ(KindOf(page.error()), ErrDrivePageChanged);
      EXPECT_EQ(page.error().message(), kUnreadable);
    }
  }
  // The table only counts entries, so the type given to the row with 7 in its place is checked
  // separately.
  auto one = parseFolderPage(wrap("\\x5b\\x5b\\x5b\\x22id1\\x22,0,\\x22n\\x22,7\\x5d\\x5d\\x5d"));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Entries[0].Mime, "application/octet-stream");
}

// The sign-in host has to match in full, so a longer host that merely begins with
// accounts.google.com does not count. On another Google host, ServiceLogin counts in the path but
// not in the query.
TEST(SignInAndPageResponse, Table) {
  EXPECT_FALSE(isSignInURL(""));
  EXPECT_TRUE(isSignInURL("https://accounts.google.com/v3/signin/identifier?continue=x"));
  EXPECT_TRUE(isSignInURL("https://www.google.com/a/x/ServiceLogin?continue=y"));
  EXPECT_FALSE(isSignInURL("https://drive.google.com/file/d/x/view?ServiceLogin"));
  EXPECT_FALSE(isSignInURL("https://accounts.google.com.evil.test/"));

  EXPECT_TRUE(checkPageResponse(200, "https://drive.google.com/drive/folders/x"));
  // Status 200 is not enough: ending up on the sign-in page means the item is not shared. The
  // error still carries the 200 that was received.
  auto signIn = checkPageResponse(200, "https://accounts.google.com/ServiceLogin");
  ASSERT_FALSE(signIn);
  EXPECT_EQ(KindOf(signIn.error()), ErrNotShared);
  EXPECT_EQ(signIn.error().As<DriveError>()->Status, 200);
  // With no final address to go by, the status alone decides: 404 means not found, and 500 a
  // network error.
  EXPECT_EQ(KindOf(checkPageResponse(404, "").error()), ErrNotFound);
  EXPECT_EQ(KindOf(checkPageResponse(500, "").error()), ErrNetwork);
}

TEST(ItemFromViewPage, TypeFromLandingURLAndNameFromTitle) {
  const std::string id = "1AbCdEfGhIjKlMnOpQrStUvWxYz012345";
  // The fields are Raw, ID, ResourceKey, Kind and Mime. With an unknown kind and no type, only the
  // landing address can tell what the item is.
  Link unknown{id, id, "0-key", LinkUnknown, ""};

  Item folder = itemFromViewPage(unknown, "https://drive.google.com/drive/folders/" + id + "?hl=en",
                                 "<title>Shared stuff - Google Drive</title>");
  EXPECT_EQ(folder.MimeType, "application/vnd.google-apps.folder");
  // A folder's title is left out on purpose of this check: "Shared stuff" stands in the page, yet
  // the name must stay empty.
  EXPECT_EQ(folder.Name, "");
  EXPECT_EQ(folder.ResourceKey, "0-key");

  Item file = itemFromViewPage(unknown, "https://drive.google.com/file/d/" + id + "/view",
                               testdata("view_page.html"));
  EXPECT_EQ(file.MimeType, "application/octet-stream");
  EXPECT_EQ(file.Name, "Quarterly report Q3.pdf");
  EXPECT_FALSE(file.NameFromResponse);
  EXPECT_EQ(file.Size, -1);

  // A title that is only the product's name counts as missing, so the id becomes the name and the
  // flag is set, unlike for the file above.
  Item nameless = itemFromViewPage(unknown, "https://drive.google.com/file/d/" + id + "/view",
                                   "<title>Google Drive</title>");
  EXPECT_EQ(nameless.Name, id);
  EXPECT_TRUE(nameless.NameFromResponse);

  // Raw differs from the id here, so using the wrong one of the two would show.
  Link doc{"x", id, "", LinkGoogleDoc, "application/vnd.google-apps.spreadsheet"};
  Item sheet = itemFromViewPage(doc, "https://docs.google.com/spreadsheets/d/" + id + "/edit?hl=en",
                                "<title>Budget - Google Sheets</title>");
  EXPECT_EQ(sheet.MimeType, "application/vnd.google-apps.spreadsheet");
  EXPECT_EQ(sheet.Name, "Budget");
  // A landing page of another item does not decide the type.
  Item moved =
      itemFromViewPage(doc, "https://drive.google.com/drive/folders/1OtherOtherOther", "<title>B</title>");
  EXPECT_EQ(moved.MimeType, "application/vnd.google-apps.spreadsheet");
}

// The result is the path word used in docs.google.com addresses, which does not follow the type's
// spelling: "drawing" and "spreadsheet" gain an s, "presentation" does not. A type without its own
// word, such as a form, gives "document".
TEST(DocsKindForMime, Table) {
  EXPECT_EQ(docsKindForMime("application/vnd.google-apps.drawing"), "drawings");
  EXPECT_EQ(docsKindForMime("application/vnd.google-apps.spreadsheet"), "spreadsheets");
  EXPECT_EQ(docsKindForMime("application/vnd.google-apps.presentation"), "presentation");
  EXPECT_EQ(docsKindForMime("application/vnd.google-apps.document"), "document");
  EXPECT_EQ(docsKindForMime("application/vnd.google-apps.form"), "document");
}

}  // namespace
}  // namespace solvane::gdrive
