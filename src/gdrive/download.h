// An open download: the body of Google's answer, positioned at Offset.
// Client::Open makes one attempt; retrying is the engine's business.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "net/client.h"

namespace solvane::gdrive {

// Error pages and refusals are read into memory up to these sizes.
inline constexpr size_t kWebPageLimit = 4 << 20;
inline constexpr size_t kAPIErrorLimit = 1 << 20;
// Passes through confirmation pages before giving up.
inline constexpr int kDownloadPasses = 5;

struct Stream {
  net::Body Body;        // the file from byte Offset on
  int64_t Offset = 0;    // the requested offset when the range was honoured, else 0
  int64_t Total = -1;    // full size of the file; -1 when not told
  std::string Filename;  // from "Content-Disposition"; empty when none
  // Where the bytes came from, after confirmation pages and redirects: more
  // ranges of the same file are asked for there (with the same cookies).
  std::string URL;
  // What names this version of the file: the answer's strong ETag, else its
  // Last-Modified date; empty when it sent neither. Sent back as If-Range,
  // it makes the server answer a range of another version with the whole
  // new file instead of mixing the two.
  std::string Validator;
};

// A download request's extras beside its start.
struct OpenOptions {
  int64_t last = -1;    // the range ends at byte last (inclusive); -1: at the end
  std::string ifRange;  // a Validator of an earlier answer: the range only if it still holds
};

// Asks for the bytes as stored ("identity") and, from offset 1 on, a Range;
// with last >= 0 the range ends at byte last (inclusive). A ranged request
// carries If-Range when ifRange is given.
void setDownloadHeaders(net::Request& request, int64_t offset, int64_t last = -1,
                        std::string_view ifRange = {});

// The validator of an answer (see Stream::Validator).
std::string validatorOf(const net::Response& response);

// The stream of a 200 or 206 answer for a request made from `offset`; a 206
// for another range or with an encoded body is refused (and closed).
solvane::Result<Stream> streamFrom(net::Response response, int64_t offset);

}  // namespace solvane::gdrive
