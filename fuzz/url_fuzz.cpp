// URL parsing, printing, resolution and escaping on arbitrary bytes: nothing
// may crash, escapes must round-trip, and printing a parsed URL must give text
// that parses to the same URL again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/url.h"
#include "base/utf8.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckStablePrint(const solvane::URL& u) {
  const std::string text = u.String();
  auto again = solvane::ParseURL(text);
  Check(static_cast<bool>(again));
  Check(again->String() == text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace solvane;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Check(PathUnescape(PathSegmentEscape(in)).value() == in);
  Check(QueryUnescape(QueryEscape(in)).value() == in);
  (void)PathUnescape(in);
  (void)QueryUnescape(in);

  const Values values = ParseQuery(in);
  Check(ParseQuery(values.Encode()) == values);

  // A URL read in place has exactly the parts the full parse finds.
  if (auto plain = SplitPlainURL(in)) {
    auto u = ParseURL(in);
    Check(u && u->scheme == plain->scheme && u->host == plain->host && u->path == plain->path &&
          u->rawPath == plain->path && u->rawQuery == plain->rawQuery && u->user.empty() && u->port.empty() &&
          u->fragment.empty());
  }

  if (auto u = ParseURL(in)) {
    CheckStablePrint(*u);
    static const URL base = ParseURL("https://drive.google.com/drive/folders/x?hl=en#top").value();
    const URL resolved = ResolveReference(base, *u);
    Check(resolved.IsAbs());
    CheckStablePrint(resolved);
    (void)u->Query();
    (void)u->RequestURI();
  }

  Check(ValidUTF8(ToValidUTF8(in)));
  return 0;
}
