#include "gdrive/sanitize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>
#include <vector>

#include "base/strings.h"

namespace solvane::gdrive {
namespace {

// Runs of white space (any Unicode space) become one space, the ends none:
// the same as joining the fields with single spaces.
TEST(CollapseSpace, JoinsTheFields) {
  const std::string cases[] = {
      "",
      "   ",
      "a",
      "  two\t\twords \n",
      "no\u00a0break\u3000ideographic\u2003em",
      "x \xff y\xc3",
      "\u0085lead and trail\u00a0",
  };
  for (const auto& c : cases) EXPECT_EQ(collapseSpace(c), Join(Fields(c), " ")) << c;
  EXPECT_EQ(collapseSpace("  two\t\twords \n"), "two words");
}

TEST(SanitizeName, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"report.pdf", "report.pdf"},
      {"  a/b:c?.  ", "a_b_c_"},
      {"...", "_"},
      {"", "_"},
      {" . . ", "_"},
      {"a<b>c\"d|e*f\\g", "a_b_c_d_e_f_g"},
      {"tab\there\x01\x1f", "tab_here__"},
      {std::string("nul\0x", 5), "nul_x"},
      {"\xff\xfe bad", "_ bad"},                  // one run of invalid bytes, one "_"
      {"caf\xc3\xa9 \xe2\x82", "caf\xc3\xa9 _"},  // truncated sequence at the end
      {"\xed\xa0\x80x", "_x"},                    // an encoded surrogate is invalid
      {"\xc2\xa0name\xc2\xa0", "name"},           // Unicode white space trimmed
      {"name.\xc2\xa0.", "name.\xc2\xa0"},        // only "." and " " go at the end
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"LPT\xc2\xb9", "_LPT\xc2\xb9"},
      {"CONIN$", "_CONIN$"},
      {"conout$.log", "_conout$.log"},
      {"nul .txt", "_nul .txt"},
      {"aux.", "_aux"},
      {"CONSOLE", "CONSOLE"},
      {"con2", "con2"},
      {"COM10", "COM10"},
      {"x.CON", "x.CON"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SanitizeName(in), want) << in;
}

TEST(SanitizeName, LongNamesKeepShortExtensions) {
  // 300 bytes ending in ".pdf": 196 bytes of name plus the extension.
  std::string name = std::string(296, 'a') + ".pdf";
  EXPECT_EQ(SanitizeName(name), std::string(196, 'a') + ".pdf");

  // A 30-byte ending is no extension: cut to 200 bytes.
  name = std::string(250, 'b') + "." + std::string(29, 'c');
  EXPECT_EQ(SanitizeName(name), std::string(200, 'b'));

  // Never split a character: "é" is two bytes, the cut falls in the middle of one.
  name = "x";
  for (int i = 0; i < 150; ++i) name += "\xc3\xa9";
  name += ".txt";
  std::string got = SanitizeName(name);
  EXPECT_EQ(got.size(), 195u + 4u);  // 1 + 97 * 2 bytes, then ".txt"
  EXPECT_TRUE(got.ends_with("\xc3\xa9.txt"));

  // Dots and spaces left at the cut go too.
  name = std::string(190, 'd') + std::string(10, ' ') + std::string(100, 'e') + ".md";
  EXPECT_EQ(SanitizeName(name), std::string(190, 'd') + ".md");
}

TEST(SanitizeName, CutNeverLeavesDeviceNameOrNothing) {
  // The part kept after the cut is checked again.
  std::string name = "CON" + std::string(250, ' ') + "x.txt";
  EXPECT_EQ(SanitizeName(name), "_CON.txt");
  name = std::string(220, '.') + "x." + std::string(30, 'y');
  EXPECT_EQ(SanitizeName(name), "_");
}

TEST(WithExt, AddsUnlessPresent) {
  EXPECT_EQ(WithExt("Notes", ".docx"), "Notes.docx");
  EXPECT_EQ(WithExt("Notes.DOCX", ".docx"), "Notes.DOCX");
  EXPECT_EQ(WithExt("Notes", ""), "Notes");
  EXPECT_EQ(WithExt("\xc3\x89T\xc3\x89.PDF", ".pdf"), "\xc3\x89T\xc3\x89.PDF");
  EXPECT_EQ(WithExt("plan.docx.pdf", ".docx"), "plan.docx.pdf.docx");
}

TEST(NameDeduper, CaseInsensitiveAndSharedBetweenFilesAndFolders) {
  NameDeduper d;
  const std::tuple<const char*, bool, const char*> steps[] = {
      {"Report.pdf", false, "Report.pdf"},
      {"report.PDF", false, "report (2).PDF"},
      {"Report.pdf", false, "Report (3).pdf"},
      {"Photos", true, "Photos"},
      {"Photos", true, "Photos (2)"},
      {"Photos (2)", false, "Photos (2) (2)"},
      {"Release 1.2", true, "Release 1.2"},
      {"Release 1.2", true, "Release 1.2 (2)"},
      {".bashrc", false, ".bashrc"},
      {".BASHRC", false, " (2).BASHRC"},
      {"\xc3\x89t\xc3\xa9", false, "\xc3\x89t\xc3\xa9"},
      {"\xc3\xa9T\xc3\x89", false, "\xc3\xa9T\xc3\x89 (2)"},
  };
  for (const auto& [name, folder, want] : steps) EXPECT_EQ(d.Unique(name, folder), want) << name;
}

// A name never equals a sibling's partial download ("<file>.part"), in
// either order and any letter case; folders are held to it too.
TEST(NameDeduper, NeverASiblingsPartName) {
  struct Case {
    std::vector<std::tuple<const char*, bool>> in;
    std::vector<const char*> want;
  };
  const Case cases[] = {
      {{{"movie.mkv", false}, {"movie.mkv.part", false}}, {"movie.mkv", "movie.mkv (2).part"}},
      {{{"movie.mkv.part", false}, {"movie.mkv", false}}, {"movie.mkv.part", "movie (2).mkv"}},
      {{{"Movie.MKV", false}, {"movie.mkv.PART", false}}, {"Movie.MKV", "movie.mkv (2).PART"}},
      {{{"a", false}, {"a.part", true}}, {"a", "a.part (2)"}},
      {{{"a.part", true}, {"a", false}}, {"a.part", "a (2)"}},
      {{{"a", true}, {"a.part", false}}, {"a", "a.part"}},
      // The renamed duplicate's own part is checked too.
      {{{"x (2).bin.part", false}, {"x.bin", false}, {"x.bin", false}},
       {"x (2).bin.part", "x.bin", "x (3).bin"}},
      // Nor a sibling's range record or the record's replacement, whichever
      // comes first, files and folders alike.
      {{{"big.iso", false}, {"big.iso.part.ranges", false}}, {"big.iso", "big.iso.part (2).ranges"}},
      {{{"big.iso", false}, {"Big.ISO.part.ranges~", true}}, {"big.iso", "Big.ISO.part.ranges~ (2)"}},
      {{{"big.iso.part.ranges", false}, {"big.iso", false}}, {"big.iso.part.ranges", "big (2).iso"}},
      {{{"big.iso.part.ranges~", true}, {"big.iso", false}}, {"big.iso.part.ranges~", "big (2).iso"}},
      // A folder has no part, so nothing is kept off its record's names.
      {{{"data", true}, {"data.part.ranges", false}}, {"data", "data.part.ranges"}},
  };
  for (const auto& c : cases) {
    NameDeduper d;
    for (size_t i = 0; i < c.in.size(); ++i) {
      const auto& [name, folder] = c.in[i];
      EXPECT_EQ(d.Unique(name, folder), c.want[i]) << name;
    }
  }
  // Names already on siblings are held as they are.
  NameDeduper d;
  d.Reserve("clip.mp4", false);
  EXPECT_EQ(d.Unique("clip.mp4.part", false), "clip.mp4 (2).part");
}

TEST(TopLevelName, NeverHidden) {
  EXPECT_EQ(TopLevelName(".config"), "_config");
  EXPECT_EQ(TopLevelName(".bashrc"), "_bashrc");
  EXPECT_EQ(TopLevelName("..x"), "_.x");
  EXPECT_EQ(TopLevelName("Photos.2024"), "Photos.2024");
}

TEST(ExportFor, Table) {
  auto doc = ExportFor("application/vnd.google-apps.document", "office");
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc, (Export{"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx",
                          "docx", "document"}));
  auto sheetPDF = ExportFor("application/vnd.google-apps.spreadsheet", "pdf");
  ASSERT_TRUE(sheetPDF);
  EXPECT_EQ(*sheetPDF, (Export{"application/pdf", ".pdf", "pdf", "spreadsheets"}));
  auto drawing = ExportFor("application/vnd.google-apps.drawing", "");
  ASSERT_TRUE(drawing);
  EXPECT_EQ(*drawing, (Export{"image/png", ".png", "png", "drawings"}));
  auto slides = ExportFor("application/vnd.google-apps.presentation", "PDF");  // only exactly "pdf" means PDF
  ASSERT_TRUE(slides);
  EXPECT_EQ(slides->Ext, ".pptx");
  EXPECT_FALSE(ExportFor("application/vnd.google-apps.form", "pdf"));
  EXPECT_FALSE(ExportFor("application/pdf", "office"));
  // Nodes share one entry per type and format instead of copies of it.
  EXPECT_EQ(ExportFor("application/vnd.google-apps.document", "docx").get(), doc.get());
  EXPECT_NE(ExportFor("application/vnd.google-apps.document", "pdf").get(), doc.get());
  EXPECT_EQ(ExportFor("application/vnd.google-apps.spreadsheet", "pdf").get(), sheetPDF.get());
}

TEST(NoDownloadReason, Table) {
  EXPECT_EQ(noDownloadReason("application/vnd.google-apps.form"), "Google Forms can't be downloaded");
  EXPECT_EQ(noDownloadReason("application/vnd.google-apps.shortcut"),
            "Shortcut to an item that isn't shared");
  EXPECT_EQ(noDownloadReason("application/vnd.google-apps.site"), "Google site files can't be downloaded");
  EXPECT_EQ(noDownloadReason("application/vnd.google-apps."), "Google file files can't be downloaded");
}

TEST(NaturalCompare, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"file2", "file10", -1},
      {"Part 10", "Part 2", 1},
      {"A", "a", 0},
      {"x07", "x7", 0},
      {"a", "a1", -1},
      {"1", "a", -1},  // a digit sorts before a letter
      {"a01b", "a1c", -1},
      {"img12345678901234567890", "img12345678901234567891", -1},
      {"v1.10", "v1.9", 1},
      {"", "", 0},
      {"", "a", -1},
      {"\xc3\x89"
       "cole",
       "\xc3\xa9"
       "cole",
       0},                                   // Unicode lower-case
      {"\xd9\xa3", "\xd9\xa1\xd9\xa0", -1},  // Arabic-Indic digits: 3 < 10
      {"\xc2\xb2", "1", 1},                  // "²" is no decimal digit: compared as a code point
  };
  for (const auto& c : cases) {
    EXPECT_EQ(naturalCompare(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(naturalCompare(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ChildBefore, FoldersFirstThenNaturalThenID) {
  auto item = [](std::string id, std::string name, bool folder) {
    Item it;
    it.ID = std::move(id);
    it.Name = std::move(name);
    it.MimeType = folder ? std::string(kFolderMime) : "text/plain";
    return it;
  };
  std::vector<Item> items = {item("5", "b10", false), item("4", "b2", false),  item("3", "z", true),
                             item("2", "x7", false),  item("1", "x07", false), item("0", "A", true)};
  std::stable_sort(items.begin(), items.end(), childBefore);
  std::vector<std::string> ids;
  for (const auto& it : items) ids.push_back(it.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"0", "3", "4", "5", "1", "2"}));
}

}  // namespace
}  // namespace solvane::gdrive
