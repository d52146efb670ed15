/*
 * Checks the parsers that make sense of Google's download answers: file names and types from
 * header values, the next address or an error text from an HTML page, and position and size from a
 * content range. They are called directly, with no client or server; pages come from testdata or
 * are written inline. Bad input is expected to give an empty string or an empty result. The page
 * tests build on each other: parseConfirmPage finds the same address in a form as
 * parseDownloadForm, and has further sources to fall back on.
 */
#include "gdrive/download_parse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace solvane::gdrive {
namespace {

// Reads in binary mode, so the bytes reach the parser unchanged. A file that can't be opened gives
// an empty string.
std::string testdata(const std::string& name) {
  std::ifstream in(std::filesystem::path(SOLVANE_TESTS_DIR) / "gdrive" / "testdata" / name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(FilenameFrom, Table) {
  // An empty result means no usable name. Names come out in UTF-8 whatever the charset: the
  // iso-8859-1 byte E9 becomes C3 A9. Numbered parts are joined in order, with the charset given
  // in the first one. A malformed header is still searched: of two different plain names the first
  // wins, and bad%zz.txt with its broken escape gives way to the plain name. Raw UTF-8 is taken
  // inside quotes but not outside them.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"attachment", ""},
      {"attachment; filename=report.pdf", "report.pdf"},
      {"attachment; filename=\"my report.pdf\"", "my report.pdf"},
      {"attachment; filename=\"a \\\"quoted\\\" name.txt\"", "a \"quoted\" name.txt"},
      {"ATTACHMENT; FILENAME=\"Upper.txt\"", "Upper.txt"},
      {"inline;filename=\"x.txt\";", "x.txt"},
      // The extended UTF-8 name wins over the plain one, whatever their order.
      {"attachment; filename=\"resume.pdf\"; filename*=UTF-8''r%C3%A9sum%C3%A9.pdf",
       "r\xc3\xa9sum\xc3\xa9.pdf"},
      {"attachment; filename*=utf-8'en'r%C3%A9sum%C3%A9.pdf; filename=\"resume.pdf\"",
       "r\xc3\xa9sum\xc3\xa9.pdf"},
      {"attachment; filename*=iso-8859-1''r%E9sum%E9.pdf", "r\xc3\xa9sum\xc3\xa9.pdf"},
      // Unknown charset: the plain name stays.
      {"attachment; filename=\"plain.txt\"; filename*=koi8-r''%C1.txt", "plain.txt"},
      // RFC 2231 continuations.
      {"attachment; filename*0=\"long \"; filename*1=\"name.txt\"", "long name.txt"},
      {"attachment; filename*0*=UTF-8''%C3%A9t%C3%A9; filename*1*=%20photo.jpg",
       "\xc3\xa9t\xc3\xa9 photo.jpg"},
      // Raw UTF-8 inside a quoted string is kept.
      {"attachment; filename=\"\xc3\xa9t\xc3\xa9.txt\"", "\xc3\xa9t\xc3\xa9.txt"},
      // Malformed headers: the fall-backs.
      {"attachment; filename*=UTF-8''na%C3%AFve%20file.txt; broken=\"", "na\xc3\xafve file.txt"},
      {"attachment; filename*=UTF-8''a+b.txt ; x=\"unterminated", "a+b.txt"},
      {"attachment; filename*=UTF-8''bad%zz.txt; filename=\"fallback.txt\"; ==", "fallback.txt"},
      {"attachment; filename=\"dup1.txt\"; filename=\"dup2.txt\"", "dup1.txt"},
      {"attachment; filename=\"same.txt\"; filename=\"same.txt\"", "same.txt"},
      {"\"not a type\"; filename=\"x.txt\"", "x.txt"},
      {"attachment; filename=r\xc3\xa9sum\xc3\xa9.pdf", ""},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(filenameFrom(value), want) << value;
}

// Stricter than filenameFrom: two different filename values make the whole header an error here,
// while filenameFrom still takes the first. Besides the empty string, the other cases lack a
// subtype, a type, a parameter's value or its name, or leave a quote open.
TEST(ParseMediaType, Errors) {
  for (const char* v : {"", "a/", "/b", "attachment; x", "attachment; filename=\"a\"; filename=\"b\"",
                        "attachment; =x", "attachment; name=\"open"}) {
    EXPECT_FALSE(parseMediaType(v)) << v;
  }
  auto ok = parseMediaType(" Text/HTML ; Charset=UTF-8 ");
  ASSERT_TRUE(ok);
  // Outer spaces go, and the type and parameter names are lowered; the value UTF-8 keeps its case.
  EXPECT_EQ(ok->Type, "text/html");
  EXPECT_EQ(ok->Params.at("charset"), "UTF-8");
}

TEST(DownloadForm, FromConfirmationPage) {
  const std::string want =
      "https://drive.usercontent.google.com/"
      "download?confirm=t&export=download&id=1BigFileAaaaBbbbCcccDddd&uuid="
      "6f1c2a7e-0b3d-4e5f-9a8b-7c6d5e4f3a2b";
  EXPECT_EQ(parseDownloadForm(
                testdata("confirm_form.html"),
                "https://drive.usercontent.google.com/download?id=1BigFileAaaaBbbbCcccDddd&export=download"),
            want);
  // This form gives the same address without the page's own URL. Its parameters are in name order:
  // confirm, export, id, uuid.
  EXPECT_EQ(parseDownloadForm(testdata("confirm_form.html"), ""), want);
  auto page = parseConfirmPage(testdata("confirm_form.html"), "");
  EXPECT_EQ(page.NextURL, want);
  EXPECT_EQ(page.Message, "");
}

TEST(DownloadForm, Rules) {
  struct Case {
    std::string body;
    std::string pageURL;
    std::string want;
  };
  // In the first case the action replaces the page's path and query. Its id=old is overwritten by
  // new and then newer, and keep=1 stays. The value a b&amp;c is decoded to a b&c and escaped
  // again as a+b%26c. An input without a type counts like a hidden one, whereas HIDDEN in capitals
  // doesn't match, so at is in the result and caps isn't. Inputs without a name are dropped.
  const Case cases[] = {
      // Relative action, own query kept and overridden; inputs before the form and non-hidden ones ignored.
      {"<input type=hidden name=early value=1>"
       "<form id=\"download-form\" action=\"/download?id=old&keep=1\">"
       "<input type=\"hidden\" name=\"id\" value=\"new\"><input name=\"at\" value=\"a b&amp;c\">"
       "<input type=\"submit\" name=\"go\" value=\"Go\"><input type=\"HIDDEN\" name=\"caps\" value=\"x\">"
       "<input type=\"hidden\" value=\"noname\"><input type=\"hidden\" name=\"id\" value=\"newer\"></form>",
       "https://drive.usercontent.google.com/uc?id=1",
       "https://drive.usercontent.google.com/download?at=a+b%26c&id=newer&keep=1"},
      // Another form's inputs do not count.
      {"<form id=\"other\" action=\"/x\"><input type=hidden name=a value=1></form>", "https://h.test/", ""},
      // No end tag: no usable form.
      {"<form id=\"download-form\" action=\"https://h.test/d\"><input type=hidden name=a value=1>", "", ""},
      // Empty or bad action.
      {"<form id=\"download-form\"><input type=hidden name=a value=1></form>", "https://h.test/", ""},
      {"<form id=\"download-form\" action=\"https://h.test/%zz\"></form>", "", ""},
      // A repeated attribute keeps its last value.
      {"<form id=\"download-form\" action=\"https://h.test/a\" action=\"https://h.test/b\">"
       "<input type=hidden name=k value=1 value=2></form>",
       "", "https://h.test/b?k=2"},
  };
  for (const auto& c : cases) EXPECT_EQ(parseDownloadForm(c.body, c.pageURL), c.want) << c.body;
}

// A confirmation page nested as no Google page is, is not parsed at all
// (which would take minutes): it has no usable form.
TEST(DownloadForm, PageNestedTooDeeply) {
  // The divs are left open, so the form ends up depth levels down in the parsed tree.
  auto nested = [](int depth) {
    std::string body;
    for (int i = 0; i < depth; ++i) body += "<div>";
    return body +
           "<form id=\"download-form\" action=\"https://h.test/d\"><input type=hidden name=a value=1></form>";
  };
  // The form itself is the same in both calls, so depth alone decides: 100000 levels are refused
  // and 200 are still parsed.
  EXPECT_EQ(parseDownloadForm(nested(100000), ""), "");
  EXPECT_EQ(parseDownloadForm(nested(200), ""), "https://h.test/d?a=1");
}

TEST(ConfirmPage, RulesInOrder) {
  struct Case {
    std::string body;
    std::string pageURL;
    // Where an address is found the message is empty; a page with neither leaves both empty.
    std::string next;
    std::string message;
  };
  const Case cases[] = {
      {testdata("confirm_link.html"), "https://drive.google.com/uc?export=download&id=1OldStyleAaaaBbbbCccc",
       "https://drive.google.com/uc?export=download&confirm=Xy9Z&id=1OldStyleAaaaBbbbCccc", ""},
      {testdata("confirm_link.html"), "",
       "https://drive.google.com/uc?export=download&confirm=Xy9Z&id=1OldStyleAaaaBbbbCccc", ""},
      {R"(<script>var d = {"downloadUrl":"https:\/\/drive.usercontent.google.com\/download?id\u003d1X\u0026confirm\u003dt"};</script>)",
       "", "https://drive.usercontent.google.com/download?id=1X&confirm=t", ""},
      {testdata("error_page.html"), "", "",
       "You need permission to access this item \xe2\x80\x94 ask the owner."},
      {testdata("quota_page.html"), "", "",
       "Too many users have viewed or downloaded this file recently. Please try accessing the file again "
       "later. "
       "If the file you are trying to access is particularly large or is shared with many people, it may "
       "take up "
       "to 24 hours to be able to view or download the file. If you still can't access a file after 24 "
       "hours, "
       "contact your domain administrator."},
      {"<p class=\"uc-error-subcaption\">line one\n<br/>line two</p>", "", "", "line one\nline two"},
      {"<html><body>Nothing here</body></html>", "", "", ""},
      // A form beats a link, a link beats an error text.
      {"<p class=\"uc-error-subcaption\">err</p><a href=\"/uc?export=download&amp;id=1\">x</a>", "",
       "https://drive.google.com/uc?export=download&id=1", ""},
  };
  for (const auto& c : cases) {
    // Some bodies are whole pages, so a failure shows just their first 200 characters.
    SCOPED_TRACE(c.body.substr(0, 200));
    auto page = parseConfirmPage(c.body, c.pageURL);
    EXPECT_EQ(page.NextURL, c.next);
    EXPECT_EQ(page.Message, c.message);
  }
}

TEST(QuotaPage, Table) {
  EXPECT_TRUE(quotaPage(testdata("quota_page.html")));
  EXPECT_TRUE(quotaPage("<p>Download Quota reached</p>"));
  EXPECT_TRUE(quotaPage("QUOTA EXCEEDED"));
  // The two bytes C4 B0 are lowered to a single i, which makes the word read viewed. The literal
  // is split after them because the e that follows is a hex digit and would become part of the
  // escape.
  EXPECT_TRUE(
      quotaPage("Too many users have v\xc4\xb0"
                "ewed or downloaded this file"));  // "İ" lowers to "i"
  // A missing permission and an ordinary confirmation page must not be taken for a used-up quota.
  EXPECT_FALSE(quotaPage(testdata("error_page.html")));
  EXPECT_FALSE(quotaPage(testdata("confirm_form.html")));
}

TEST(DownloadPage, ContentTypeAndRange) {
  EXPECT_TRUE(isDownloadPage("text/html; charset=utf-8", false));
  // With the second argument true, even text/html isn't treated as a page. The next line shows
  // that the type is compared with its case.
  EXPECT_FALSE(isDownloadPage("text/html", true));
  EXPECT_FALSE(isDownloadPage("Text/HTML", false));
  EXPECT_FALSE(isDownloadPage("text/htm", false));
  EXPECT_FALSE(isDownloadPage("application/pdf", false));

  auto r = parseContentRange("bytes 1000-4999/5000");
  ASSERT_TRUE(r);
  // First is the offset of the first byte sent and Total the full size, 5000 here, not the 4000
  // bytes in the range.
  EXPECT_EQ(r->First, 1000);
  EXPECT_EQ(r->Total, 5000);
  auto star = parseContentRange("bytes 0-9/*");
  ASSERT_TRUE(star);
  // A * means that the server doesn't state the full size, which is kept as -1 to differ from an
  // empty file.
  EXPECT_EQ(star->Total, -1);
  // Refused are a missing total, a missing range, a trailing space, a unit other than bytes, a
  // negative start, and a start of twenty nines, which is too large for 64 bits.
  for (const char* bad : {"bytes 1-2", "bytes */5000", "bytes 1-2/3 ", "items 1-2/3", "bytes -1-2/3",
                          "bytes 99999999999999999999-1/2"}) {
    EXPECT_FALSE(parseContentRange(bad)) << bad;
  }
}

}  // namespace
}  // namespace solvane::gdrive
