#include "base/json.h"

#include <algorithm>
#include <exception>

namespace solvane {

namespace {

// The dump escapes only what JSON requires, so <, >, & and U+2028/U+2029 can
// only appear inside strings; replacing them anywhere is therefore safe.
std::string htmlSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size() + text.size() / 16);
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (c) {
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      default:
        break;
    }
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() &&
        static_cast<unsigned char>(text[i + 1]) == 0x80) {
      const auto third = static_cast<unsigned char>(text[i + 2]);
      if (third == 0xA8 || third == 0xA9) {
        out += third == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
        continue;
      }
    }
    out += c;
  }
  return out;
}

// Deepest nesting of arrays and objects in text, counting only brackets
// outside strings; stops counting once past limit.
size_t nestingDepth(std::string_view text, size_t limit) {
  size_t depth = 0, deepest = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size() && deepest <= limit; ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

}  // namespace

std::string WriteJSON(const Json& value, int indent) {
  // With the replace handler dump cannot fail on content; only running out of
  // memory remains, which is left to terminate as everywhere else.
  return htmlSafe(value.dump(indent, ' ', false, Json::error_handler_t::replace));
}

Result<Json> ParseJSON(std::string_view text) {
  // Copying and printing a document recurse once per level; refuse nesting
  // that could exhaust the stack long before it meets any real document.
  if (nestingDepth(text, kMaxJSONDepth) > kMaxJSONDepth) return Fail("invalid JSON: nested too deeply");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return Fail(std::string("invalid JSON: ") + e.what());
  } catch (const std::exception& e) {
    return Fail(std::string("reading JSON: ") + e.what());
  }
}

}  // namespace solvane
