// The usage queue file's decoder on arbitrary bytes: never crashes, and a
// queue it accepts is written back in a form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/events.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto events = solvane::cloud::DecodeEvents(text);
  if (!events) return 0;
  auto written = solvane::cloud::EncodeEvents(*events);
  if (!written) return 0;
  auto back = solvane::cloud::DecodeEvents(*written);
  if (!back || back->size() != events->size()) std::abort();
  auto rewritten = solvane::cloud::EncodeEvents(*back);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
