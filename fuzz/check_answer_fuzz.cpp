// The update check's answer decoder on arbitrary bytes: never crashes, and
// what it accepts survives a trip through its JSON form unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto r = solvane::cloud::DecodeCheckResult(text);
  if (!r) return 0;
  for (const auto& a : r->Announcements) (void)a.Title.size();
  const auto json = solvane::cloud::ToJSON(*r);
  auto again = solvane::cloud::DecodeCheckResult(
      json.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace));
  if (!again) std::abort();
  if (solvane::cloud::ToJSON(*again) != json) std::abort();
  return 0;
}
