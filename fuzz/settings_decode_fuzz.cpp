// Load's decoding step on arbitrary bytes: decode over the defaults, then
// repair. Nothing touches the disk per input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const solvane::settings::Settings base = solvane::settings::Defaults();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto s = solvane::settings::Decode(text, base).Normalize();
  // A repaired record is within its ranges and survives its own encoding.
  if (s.Parallel < 1 || s.Parallel > 8 || s.SpeedLimitKB < 0 || s.Retries < 0 || s.Retries > 10)
    __builtin_trap();
  if (s.RecentLinks && s.RecentLinks->size() > solvane::settings::kMaxRecent) __builtin_trap();
  // Empty notice lists are left out of the file, so they read back as absent.
  auto want = s;
  if (want.SeenNotices && want.SeenNotices->empty()) want.SeenNotices.reset();
  if (want.DismissedNotices && want.DismissedNotices->empty()) want.DismissedNotices.reset();
  if (solvane::settings::Decode(solvane::settings::Encode(s), solvane::settings::Settings{}) != want)
    __builtin_trap();
  return 0;
}
