#include "base/json.h"

#include <algorithm>
#include <exception>

#include "base/json_text.h"
#include "base/utf8.h"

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

void AppendJSONString(std::string& out, std::string_view s) {
  // The tree's replacement of invalid UTF-8 is easiest matched by using it;
  // names from Drive are valid, so this path is rare.
  if (!ValidUTF8(s)) {
    out += WriteJSON(Json(s));
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t plain = 0;  // start of the bytes not yet copied
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"':
        esc = "\\\"";
        break;
      case '\\':
        esc = "\\\\";
        break;
      case '\b':
        esc = "\\b";
        break;
      case '\f':
        esc = "\\f";
        break;
      case '\n':
        esc = "\\n";
        break;
      case '\r':
        esc = "\\r";
        break;
      case '\t':
        esc = "\\t";
        break;
      case '<':
        esc = "\\u003c";
        break;
      case '>':
        esc = "\\u003e";
        break;
      case '&':
        esc = "\\u0026";
        break;
      default:
        break;
    }
    if (esc == nullptr && c >= 0x20 && c != 0xE2) continue;
    if (esc == nullptr && c == 0xE2) {
      // U+2028 and U+2029 (E2 80 A8, E2 80 A9) break scripts that embed the text.
      if (i + 2 >= s.size() || static_cast<unsigned char>(s[i + 1]) != 0x80) continue;
      const auto third = static_cast<unsigned char>(s[i + 2]);
      if (third != 0xA8 && third != 0xA9) continue;
      out.append(s.data() + plain, i - plain);
      out += third == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      plain = i + 1;
      continue;
    }
    out.append(s.data() + plain, i - plain);
    if (esc != nullptr) {
      out += esc;
    } else {
      const char u[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, sizeof u);
    }
    plain = i + 1;
  }
  out.append(s.data() + plain, s.size() - plain);
  out.push_back('"');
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
