// Which bytes of a file fetched over several connections are already in its
// part: a set of byte ranges, and the small record kept beside the part so
// that a later run (after a stop, a crash or a power cut) fetches only the rest.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace solvane::engine {

// Bytes [first, end).
struct ByteRange {
  int64_t first = 0;
  int64_t end = 0;
  [[nodiscard]] int64_t size() const { return end - first; }
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// Sorted, disjoint ranges; touching ranges are merged.
class RangeSet {
 public:
  void Add(ByteRange r);
  [[nodiscard]] const std::vector<ByteRange>& ranges() const { return ranges_; }
  // The parts of [0, size) not in the set, in order.
  [[nodiscard]] std::vector<ByteRange> Missing(int64_t size) const;
  // Bytes in the set.
  [[nodiscard]] int64_t Bytes() const;
  // Drops everything at or past end.
  void ClipTo(int64_t end);
  // Where the first gap starts: the length of the contiguous start.
  [[nodiscard]] int64_t Prefix() const;

 private:
  std::vector<ByteRange> ranges_;
};

// The record of one part: the file's full size and the bytes in the part.
struct RangeRecord {
  int64_t size = 0;
  RangeSet have;
};

// The record's text form. Decode takes only what Encode writes (a size, then
// ranges in order within it); anything else is nullopt.
std::string EncodeRecord(const RangeRecord& record);
std::optional<RangeRecord> DecodeRecord(std::string_view text);

class Folder;

// The record beside a part in dir, as found: present is false when there is
// none; a present record that can't be read or decoded has no record.
struct PartRecord {
  bool present = false;
  std::optional<RangeRecord> record;
};
PartRecord readRecord(const Folder& dir, const std::string& partName);

// The record's name beside the part: "<part>:ranges". Local names never hold
// ':', so no Drive item can be given it.
std::string RecordName(std::string_view partName);

}  // namespace solvane::engine
