#include "engine/ranges.h"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/disk.h"

namespace solvane::engine {

namespace {

constexpr std::string_view kHeader1 = "solvane-ranges 1";
constexpr std::string_view kHeader2 = "solvane-ranges 2";
// A validator or time longer than this, or with a control character, is
// not one a server sent us: the record is not ours.
constexpr size_t kTextLimit = 1024;

bool plainText(std::string_view s) {
  return s.size() <= kTextLimit && std::all_of(s.begin(), s.end(), [](char c) {
           return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
         });
}

// Reads the rest of the line after a keyword and the line's end.
std::optional<std::string> textLine(std::string_view& s) {
  const size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  std::string out(s.substr(0, nl));
  if (!plainText(out)) return std::nullopt;
  s.remove_prefix(nl + 1);
  return out;
}

// Reads a non-negative decimal at the start of s and moves past it.
std::optional<int64_t> number(std::string_view& s) {
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end == s.data() || v < 0) return std::nullopt;
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return v;
}

bool literal(std::string_view& s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

}  // namespace

void RangeSet::Add(ByteRange r) {
  if (r.end <= r.first) return;
  // The first range that ends at or after r starts: everything from it that
  // starts at or before r ends is merged into r.
  auto it = std::lower_bound(ranges_.begin(), ranges_.end(), r.first,
                             [](const ByteRange& x, int64_t at) { return x.end < at; });
  auto last = it;
  while (last != ranges_.end() && last->first <= r.end) {
    r.first = std::min(r.first, last->first);
    r.end = std::max(r.end, last->end);
    ++last;
  }
  it = ranges_.erase(it, last);
  ranges_.insert(it, r);
}

std::vector<ByteRange> RangeSet::Missing(int64_t size) const {
  std::vector<ByteRange> out;
  int64_t at = 0;
  for (const auto& r : ranges_) {
    if (r.first >= size) break;
    if (r.first > at) out.push_back({at, r.first});
    at = std::max(at, r.end);
  }
  if (at < size) out.push_back({at, size});
  return out;
}

int64_t RangeSet::Bytes() const {
  int64_t n = 0;
  for (const auto& r : ranges_) n += r.size();
  return n;
}

void RangeSet::ClipTo(int64_t end) {
  while (!ranges_.empty() && ranges_.back().first >= end) ranges_.pop_back();
  if (!ranges_.empty()) ranges_.back().end = std::min(ranges_.back().end, end);
}

int64_t RangeSet::Prefix() const { return !ranges_.empty() && ranges_[0].first == 0 ? ranges_[0].end : 0; }

std::string EncodeRecord(const RangeRecord& record) {
  std::string out = fmt::format("{}\nsize {}\n", kHeader2, record.size);
  // A validator that can't be written back safely is left out (as if the
  // server had sent none).
  if (!record.validator.empty() && plainText(record.validator)) out += "validator " + record.validator + "\n";
  if (!record.modified.empty() && plainText(record.modified)) out += "modified " + record.modified + "\n";
  if (record.stream) {
    out += "stream\n";
    return out;
  }
  for (const auto& r : record.have.ranges())
    fmt::format_to(std::back_inserter(out), "{} {}\n", r.first, r.end);
  return out;
}

std::optional<RangeRecord> DecodeRecord(std::string_view text) {
  RangeRecord record;
  const bool v2 = literal(text, kHeader2);
  if ((!v2 && !literal(text, kHeader1)) || !literal(text, "\nsize ")) return std::nullopt;
  const auto size = number(text);
  if (!size || !literal(text, "\n")) return std::nullopt;
  record.size = *size;
  if (v2) {
    if (literal(text, "validator ")) {
      auto v = textLine(text);
      if (!v || v->empty()) return std::nullopt;
      record.validator = std::move(*v);
    }
    if (literal(text, "modified ")) {
      auto m = textLine(text);
      if (!m || m->empty()) return std::nullopt;
      record.modified = std::move(*m);
    }
    if (literal(text, "stream\n")) {
      if (!text.empty()) return std::nullopt;
      record.stream = true;
      return record;
    }
  }
  int64_t prevEnd = -1;
  while (!text.empty()) {
    const auto first = number(text);
    if (!first || !literal(text, " ")) return std::nullopt;
    const auto end = number(text);
    if (!end || !literal(text, "\n")) return std::nullopt;
    // In order, apart, non-empty and within the file: what Encode writes.
    if (*first <= prevEnd || *end <= *first || *end > record.size) return std::nullopt;
    record.have.Add({*first, *end});
    prevEnd = *end;
  }
  return record;
}

PartRecord readRecord(const Folder& dir, const std::string& partName) {
  // A record is a few lines; anything much longer is not one of ours.
  constexpr size_t kLimit = 1 << 20;
  const std::string name = RecordName(partName);
  // A record an earlier version left under its old name takes the new one
  // (unless a record under the new name is already there).
  const std::string legacy = LegacyRecordName(partName);
  AdoptEntry(dir, legacy, name);
  auto text = ReadSmallFile(dir, name, kLimit + 1);
  if (!text) return {true, std::nullopt};
  if (!*text) return {};
  if ((*text)->size() > kLimit) return {true, std::nullopt};
  return {true, DecodeRecord(**text)};
}

std::string RecordName(std::string_view partName) { return std::string(partName) + ".ranges"; }

std::string LegacyRecordName(std::string_view partName) { return std::string(partName) + ":ranges"; }

void RemoveRecord(const Folder& dir, const std::string& partName) {
  RemoveEntry(dir, RecordName(partName));
  RemoveEntry(dir, LegacyRecordName(partName));
}

}  // namespace solvane::engine
