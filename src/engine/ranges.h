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

// The record of one part: the file's full size and the bytes in the part,
// and what names the version of the file those bytes are of.
struct RangeRecord {
  int64_t size = 0;
  RangeSet have;
  // The first answer's validator (its ETag or Last-Modified), sent as
  // If-Range with every later range; empty when the server sent none.
  std::string validator = {};
  // The modification time the listing gave when the part was begun (API
  // scans); empty when unknown.
  std::string modified = {};
  // The part was fetched over one connection: its contiguous start, as long
  // as the part is, holds the file's first bytes; have is not used.
  bool stream = false;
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

// The record's name beside the part: "<part>.ranges" (and "~" after it while
// it is replaced). Only characters every file system takes (FAT, exFAT,
// NTFS, SMB shares); the naming rules keep Drive items off these names.
std::string RecordName(std::string_view partName);
// The name earlier versions gave the record ("<part>:ranges"); a record
// found under it is taken over under the new name.
std::string LegacyRecordName(std::string_view partName);
// Removes the record beside a part, under either name.
void RemoveRecord(const Folder& dir, const std::string& partName);

}  // namespace solvane::engine
