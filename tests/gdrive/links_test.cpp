/*
 * Checks how pasted text becomes Drive links. ParseLink turns one link or bare ID into an ID,
 * kind, resource key and document type, or an error; ParseLinks splits a longer text, keeps the
 * good links and remembers the first error. The tests are mostly tables of input and wanted
 * result, with the input set as trace so that a failure names its row. Messages are compared word
 * for word, so rewording one in the parser means changing it here as well.
 */
#include "gdrive/links.h"

#include <gtest/gtest.h>

namespace solvane::gdrive {
namespace {

constexpr const char* kID = "1AbCdEfGhIjKlMnOpQrStUvWxYz012345";  // 33 characters

// One accepted input and the fields ParseLink must fill from it. Rows that leave out key and mime
// still check them: both must then come back empty.
struct LinkCase {
  std::string input;
  std::string id;
  LinkKind kind;
  std::string key = "";
  std::string mime = "";
};

// The kind depends on host and path together: "uc?id=" is a file on drive.google.com but unknown
// on docs.google.com, and "open?id=" stays unknown because the ID alone doesn't tell a file from a
// folder. Of two resource keys the first counts, so "0-abc" wins over "0-def". In the last row
// "%31" decodes to "1", which gives kID again, and "0-a%2Bb" becomes "0-a+b".
TEST(ParseLink, Forms) {
  const std::string id = kID;
  const LinkCase cases[] = {
      {id, id, LinkUnknown},
      {"  " + id + "\n", id, LinkUnknown},
      {"https://drive.google.com/drive/folders/" + id, id, LinkFolder},
      {"https://drive.google.com/drive/folders/" + id + "?usp=sharing", id, LinkFolder},
      {"https://drive.google.com/drive/u/1/folders/" + id, id, LinkFolder},
      {"https://drive.google.com/drive/mobile/folders/" + id + "?resourcekey=0-abc&resourcekey=0-def", id,
       LinkFolder, "0-abc"},
      {"https://drive.google.com/file/d/" + id + "/view?usp=drive_link", id, LinkFile},
      {"https://drive.google.com/file/u/2/d/" + id + "/edit", id, LinkFile},
      {"https://drive.google.com/uc?id=" + id + "&export=download", id, LinkFile},
      {"https://drive.usercontent.google.com/download?id=" + id, id, LinkFile},
      {"https://drive.usercontent.google.com/drive/folders/" + id, id, LinkFolder},
      {"https://drive.google.com/open?id=" + id, id, LinkUnknown},
      {"https://drive.google.com/open/?id=" + id, id, LinkUnknown},
      {"https://docs.google.com/open/?id=" + id, id, LinkUnknown},
      {"https://docs.google.com/uc?id=" + id, id, LinkUnknown},
      {"https://drive.google.com/?id=" + id, id, LinkUnknown},
      {"https://drive.google.com/folderview?id=" + id, id, LinkFolder},
      {"https://drive.google.com/embeddedfolderview?id=" + id + "#grid", id, LinkFolder},
      {"https://docs.google.com/spreadsheets/d/" + id + "/edit#gid=0", id, LinkGoogleDoc, "",
       "application/vnd.google-apps.spreadsheet"},
      {"https://docs.google.com/document/u/0/d/" + id + "/edit", id, LinkGoogleDoc, "",
       "application/vnd.google-apps.document"},
      {"https://docs.google.com/drawings/d/" + id, id, LinkGoogleDoc, "",
       "application/vnd.google-apps.drawing"},
      // Scheme-less, "www.", upper-case hosts and ports.
      {"drive.google.com/drive/folders/" + id, id, LinkFolder},
      {"www.drive.google.com/file/d/" + id, id, LinkFile},
      {"HTTPS://WWW.Docs.Google.COM/presentation/d/" + id + "/edit", id, LinkGoogleDoc, "",
       "application/vnd.google-apps.presentation"},
      {"https://drive.google.com:443/drive/folders/" + id, id, LinkFolder},
      // Escapes in the path are decoded before matching; the query's resource key too.
      {"https://drive.google.com/drive/folders/%31AbCdEfGhIjKlMnOpQrStUvWxYz012345?resourcekey=0-a%2Bb", id,
       LinkFolder, "0-a+b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto link = ParseLink(c.input);
    // Must be an ASSERT, since the lines below dereference link, which holds no value after an
    // error.
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(link->ID, c.id);
    EXPECT_EQ(link->Kind, c.kind);
    EXPECT_EQ(link->ResourceKey, c.key);
    EXPECT_EQ(link->Mime, c.mime);
  }
}

TEST(ParseLink, RawIsTrimmedInput) {
  // Raw loses the white space at both ends but is otherwise kept as pasted.
  auto link = ParseLink("\t https://drive.google.com/file/d/" + std::string(kID) + " \n");
  ASSERT_TRUE(link);
  EXPECT_EQ(link->Raw, "https://drive.google.com/file/d/" + std::string(kID));
}

// The host has to match as a whole, so "drive.google.com.evil.test" is refused although it begins
// with a Drive host. A Google host with no usable ID gets a different message from a foreign host,
// and "id=short" counts as having none. A bad escape ("%zz"), a port that is no number (":http")
// or a missing scheme before "://" makes the link invalid.
TEST(ParseLink, Failures) {
  const std::string id = kID;
  const std::pair<std::string, std::string> cases[] = {
      {"shortword", "not a Google Drive link: shortword"},
      {"https://example.com/drive/folders/" + id,
       "not a Google Drive link: https://example.com/drive/folders/" + id},
      {"https://drive.google.com.evil.test/drive/folders/" + id,
       "not a Google Drive link: https://drive.google.com.evil.test/drive/folders/" + id},
      {"https://docs.google.com/document/d/e/" + id + "/pub",
       "\"published to the web\" links are not supported; use the normal share link instead"},
      {"https://docs.google.com/forms/d/" + id + "/viewform", "Google Forms can't be downloaded"},
      {"https://drive.google.com/drive/my-drive",
       "couldn't find a file or folder ID in: https://drive.google.com/drive/my-drive"},
      {"https://drive.google.com/open?id=short",
       "couldn't find a file or folder ID in: https://drive.google.com/open?id=short"},
      {"https://drive.google.com/view?id=" + id,
       "couldn't find a file or folder ID in: https://drive.google.com/view?id=" + id},
      {"https://docs.google.com/", "couldn't find a file or folder ID in: https://docs.google.com/"},
      {"https://drive.google.com/file/d/%zz", "not a valid link: https://drive.google.com/file/d/%zz"},
      {"https://drive.google.com:http/x", "not a valid link: https://drive.google.com:http/x"},
      {"://drive.google.com", "not a valid link: ://drive.google.com"},
  };
  for (const auto& [input, message] : cases) {
    SCOPED_TRACE(input);
    auto link = ParseLink(input);
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), message);
  }
}

TEST(ParseLinks, SplitsUnwrapsAndDeduplicates) {
  const std::string id = kID;
  // Holds "_" and "-" and is 22 characters long against 33 for kID, so splitting must not break
  // inside an ID and no single length may be required.
  const std::string id2 = "0B_other-ID_1234567890";
  const std::string folder = "https://drive.google.com/drive/folders/" + id;
  const std::string file = "https://drive.google.com/file/d/" + id2 + "/view";
  // Each text must give the same two links. The last two name the folder twice, once with
  // "?usp=sharing" and once as a bare ID, so duplicates are told by ID and not by their text.
  const std::string texts[] = {
      folder + ", " + file,
      folder + ";" + file,
      folder + "\r\n" + file + "\n",
      "<" + folder + "> (" + file + ")",
      "\"" + folder + "?usp=sharing\" ['" + file + "'] " + folder,
      folder + " " + id + " [" + file + "]",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    auto parsed = ParseLinks(text);
    EXPECT_FALSE(parsed.Err);
    ASSERT_EQ(parsed.Links.size(), 2u);
    EXPECT_EQ(parsed.Links[0].ID, id);
    // In the last text the bare ID alone would be LinkUnknown; the entry seen first keeps its
    // kind.
    EXPECT_EQ(parsed.Links[0].Kind, LinkFolder);
    EXPECT_EQ(parsed.Links[1].ID, id2);
  }
}

TEST(ParseLinks, FirstErrorSurvivesBesideGoodLinks) {
  const std::string good = "https://drive.google.com/drive/folders/" + std::string(kID);
  // Four entries: a good folder link, a foreign host, a form and a bare ID. Two links come back,
  // and of the two errors only the one for example.com is kept. Err can therefore be set while
  // Links has entries, and a caller has to look at both.
  auto some = ParseLinks(good + " https://example.com/a https://docs.google.com/forms/d/" + kID + " " +
                         "0B_other-ID_1234567890");
  ASSERT_EQ(some.Links.size(), 2u);
  ASSERT_TRUE(some.Err);
  EXPECT_EQ(some.Err->message(), "not a Google Drive link: https://example.com/a");

  auto none = ParseLinks("foo, bar");
  EXPECT_TRUE(none.Links.empty());
  ASSERT_TRUE(none.Err);
  EXPECT_EQ(none.Err->message(), "not a Google Drive link: foo");
}

// Separators and brackets alone leave no entry to parse, so there is no bad word to quote. Err is
// still set, with a hint instead.
TEST(ParseLinks, NothingPasted) {
  for (const char* text : {"", "   \n\t", " ,;; ", "()[]<>"}) {
    auto parsed = ParseLinks(text);
    EXPECT_TRUE(parsed.Links.empty());
    ASSERT_TRUE(parsed.Err);
    EXPECT_EQ(parsed.Err->message(), "paste a Google Drive folder or file link");
  }
}

// Plural path words give the singular type, "forms" becoming "form", while "jam" has no plural
// ending and is used unchanged.
TEST(MimeForDocsPath, KnownAndOtherWords) {
  EXPECT_EQ(mimeForDocsPath("forms"), "application/vnd.google-apps.form");
  EXPECT_EQ(mimeForDocsPath("drawings"), "application/vnd.google-apps.drawing");
  EXPECT_EQ(mimeForDocsPath("sites"), "application/vnd.google-apps.site");
  EXPECT_EQ(mimeForDocsPath("jam"), "application/vnd.google-apps.jam");
}

}  // namespace
}  // namespace solvane::gdrive
