// The outbox file's decoder on arbitrary bytes: never crashes, and an outbox
// it accepts is written back in a form that reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "feedback/feedback.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto events = solvane::feedback::DecodeEvents(text);
  if (!events) return 0;
  auto written = solvane::feedback::EncodeEvents(*events);
  if (!written) return 0;
  auto back = solvane::feedback::DecodeEvents(*written);
  if (!back || back->size() != events->size()) std::abort();
  auto rewritten = solvane::feedback::EncodeEvents(*back);
  if (!rewritten || *rewritten != *written) std::abort();
  return 0;
}
