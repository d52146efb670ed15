// The record of which bytes a split file's part holds: the range arithmetic,
// what the text form accepts, and how it is put beside the part.
#include "engine/ranges.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/disk.h"

namespace solvane::engine {
namespace {

namespace fs = std::filesystem;

RangeSet setOf(std::initializer_list<ByteRange> rs) {
  RangeSet s;
  for (const auto& r : rs) s.Add(r);
  return s;
}

TEST(RangeSet, AddMergesAndMissingIsTheComplement) {
  struct Case {
    const char* name;
    std::vector<ByteRange> add;
    std::vector<ByteRange> want;
    std::vector<ByteRange> missing;  // of [0, 100)
  };
  const Case cases[] = {
      {"empty", {}, {}, {{0, 100}}},
      {"apart, out of order", {{50, 60}, {10, 20}}, {{10, 20}, {50, 60}}, {{0, 10}, {20, 50}, {60, 100}}},
      {"touching", {{0, 10}, {10, 20}}, {{0, 20}}, {{20, 100}}},
      {"overlapping several", {{10, 20}, {30, 40}, {50, 60}, {15, 55}}, {{10, 60}}, {{0, 10}, {60, 100}}},
      {"inside another", {{0, 50}, {10, 20}}, {{0, 50}}, {{50, 100}}},
      {"empty ranges ignored", {{5, 5}, {9, 3}}, {}, {{0, 100}}},
      {"whole", {{0, 60}, {60, 100}}, {{0, 100}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RangeSet s;
    for (const auto& r : c.add) s.Add(r);
    EXPECT_EQ(s.ranges(), c.want);
    EXPECT_EQ(s.Missing(100), c.missing);
  }
}

TEST(RangeSet, PrefixBytesAndClip) {
  auto s = setOf({{0, 10}, {20, 30}, {40, 50}});
  EXPECT_EQ(s.Prefix(), 10);
  EXPECT_EQ(s.Bytes(), 30);
  s.ClipTo(25);  // the part is shorter than recorded
  EXPECT_EQ(s.ranges(), (std::vector<ByteRange>{{0, 10}, {20, 25}}));
  EXPECT_EQ(setOf({{5, 10}}).Prefix(), 0);
}

TEST(RangeRecord, TextRoundTripsAndAnythingElseIsRefused) {
  RangeRecord r{1000, setOf({{0, 100}, {500, 1000}})};
  const auto text = EncodeRecord(r);
  auto back = DecodeRecord(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, 1000);
  EXPECT_EQ(back->have.ranges(), r.have.ranges());
  EXPECT_TRUE(DecodeRecord("solvane-ranges 1\nsize 0\n"));

  // The version a part's bytes are of, and a one-connection part's record.
  RangeRecord v{2000, setOf({{0, 10}}), "\"abc-1\"", "2024-03-14T09:26:53.000Z"};
  back = DecodeRecord(EncodeRecord(v));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->validator, v.validator);
  EXPECT_EQ(back->modified, v.modified);
  EXPECT_EQ(back->have.ranges(), v.have.ranges());
  EXPECT_FALSE(back->stream);
  RangeRecord stream{2000, {}, "Thu, 14 Mar 2024 09:26:53 GMT", "", true};
  back = DecodeRecord(EncodeRecord(stream));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->stream);
  EXPECT_EQ(back->validator, stream.validator);
  EXPECT_TRUE(back->modified.empty());
  // A validator that couldn't be read back is left out, not written broken.
  back = DecodeRecord(EncodeRecord(RangeRecord{10, {}, "a\nsize 99", ""}));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->validator.empty());
  EXPECT_EQ(back->size, 10);

  const char* bad[] = {
      "",
      "solvane-ranges 3\nsize 10\n",
      "solvane-ranges 2\nsize 10\nvalidator \n",               // empty
      "solvane-ranges 2\nsize 10\nvalidator a\x01b\n",         // a control character
      "solvane-ranges 2\nsize 10\nstream\n0 4\n",              // ranges after "stream"
      "solvane-ranges 1\nsize 10\nstream\n",                   // only the second version has it
      "solvane-ranges 2\nsize 10\nmodified x\nvalidator y\n",  // out of order
      "solvane-ranges 1\nsize -1\n",
      "solvane-ranges 1\nsize 10\n0 20\n",        // past the end
      "solvane-ranges 1\nsize 10\n5 2\n",         // backwards
      "solvane-ranges 1\nsize 10\n4 6\n0 2\n",    // out of order
      "solvane-ranges 1\nsize 10\n0 4\n4 6\n",    // touching: never written so
      "solvane-ranges 1\nsize 10\n0 4",           // cut short
      "solvane-ranges 1\nsize 10\n0 4\ngarbage",  // trailing text
      "solvane-ranges 1\nsize 99999999999999999999\n",
  };
  for (const char* t : bad) EXPECT_FALSE(DecodeRecord(t)) << t;
}

TEST(RangeRecord, ReplacedInOneStepNeverThroughALink) {
  const fs::path dir = fs::temp_directory_path() / ("ranges-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::ofstream(dir / "outside.txt") << "keep me";
  auto root = OpenRoot(dir.string());
  ASSERT_TRUE(root);
  const std::string name = RecordName("movie.mkv.part");
  EXPECT_EQ(name, "movie.mkv.part.ranges");

  // A link planted at the record's name is replaced, not written through.
  fs::create_symlink(dir / "outside.txt", dir / name);
  const RangeRecord r{10, setOf({{0, 4}})};
  ASSERT_TRUE(ReplaceSmallFile(**root, name, EncodeRecord(r)));
  EXPECT_FALSE(fs::is_symlink(dir / name));
  std::stringstream outside;
  outside << std::ifstream(dir / "outside.txt").rdbuf();
  EXPECT_EQ(outside.str(), "keep me");
  auto read = readRecord(**root, "movie.mkv.part");
  EXPECT_TRUE(read.present);
  ASSERT_TRUE(read.record);
  EXPECT_EQ(read.record->have.ranges(), r.have.ranges());
  // Nothing else is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++entries;
  EXPECT_EQ(entries, 2);

  // One that doesn't decode is present but says nothing.
  std::ofstream(dir / name) << "solvane-ranges 1\nsize 10\n0 99\n";
  read = readRecord(**root, "movie.mkv.part");
  EXPECT_TRUE(read.present);
  EXPECT_FALSE(read.record);
  EXPECT_FALSE(readRecord(**root, "other.part").present);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace solvane::engine
