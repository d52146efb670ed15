// Local names: whatever Drive calls an item, its local name stays inside its
// folder on Windows and Linux alike.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <re2/re2.h>

#include "base/utf8.h"
#include "gdrive/sanitize.h"

namespace {

void check(const std::string& name) {
  static const RE2 device(
      "(?i)(CON|PRN|AUX|NUL|CONIN\\$|CONOUT\\$|COM[0-9\u00B9\u00B2\u00B3]|LPT[0-9\u00B9\u00B2\u00B3]) *");
  // The size is counted in bytes, not characters. Ruling out an empty name here is also what
  // allows the calls to back() below.
  if (name.empty() || name == "." || name == ".." || name.size() > 200) std::abort();
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    // The unsigned cast keeps UTF-8 bytes from 0x80 up from turning negative, where char is
    // signed, and passing for control characters.
    if (b < 0x20 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) std::abort();
  }
  if (name.back() == '.' || name.back() == ' ') std::abort();
  if (!solvane::ValidUTF8(name)) std::abort();
  // Only the part before the first dot is tested: "con.tar.gz" fails as "con", while "console"
  // passes because the whole part must match.
  if (RE2::FullMatch(name.substr(0, name.find('.')), device)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace solvane::gdrive;
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string name = SanitizeName(raw);
  check(name);
  check(SanitizeName(name));
  NameDeduper d;
  const std::string first = d.Unique(name, false);
  const std::string second = d.Unique(name, false);
  // The second name must differ even with case ignored, because Windows takes "A.txt" and "a.txt"
  // for one file.
  if (first != name || lowerText(second) == lowerText(first)) std::abort();
  const int ab = naturalCompare(raw, name);
  if (naturalCompare(name, raw) != -ab) std::abort();
  return 0;
}
