// Escaping helpers for pages, addresses and script strings.
#include <cstdio>

#include "fake-google/internal.h"

namespace solvane::fakegoogle {

// Looks at each character once, so text that is already escaped gets escaped again: "&amp;" comes
// out as "&amp;amp;". Both quote characters are covered, which lets the result stand inside a
// quoted attribute, as Redirect uses it for its link.
std::string HtmlEscape(std::string_view s) {
  std::string out;
  // A lower bound only, since each replaced character grows to four to six.
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

// Percent-encodes every byte outside letters, digits and "-_.~", so a whole address can be nested
// as one query value: "/" becomes "%2F" and "&" becomes "%26". A space becomes "%20", not "+".
std::string UrlEncode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned because the high half is used as an index into kHex. Byte 0xE9
  // gives 14 and 9, hence "%E9"; as a negative char the shift would index before the table.
  for (unsigned char ch : s) {
    if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' ||
        ch == '_' || ch == '.' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += kHex[ch >> 4];
      out += kHex[ch & 15];
    }
  }
  return out;
}

namespace {

void AppendU(std::string& out, unsigned v) {
  char buf[8];
  // The mask limits the value to four hex digits, so the text is six characters plus the NUL and
  // fits the buffer.
  std::snprintf(buf, sizeof buf, "\\u%04x", v & 0xFFFFu);
  out += buf;
}

}  // namespace

// Escapes like Google's page scripts: quotes, brackets and markup characters
// as \xNN, "/" as "\/", everything outside ASCII as \uXXXX (surrogate pairs
// above the basic plane). Invalid UTF-8 bytes become U+FFFD.
std::string JsEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 4);
  for (size_t i = 0; i < s.size();) {
    auto ch = static_cast<unsigned char>(s[i]);
    if (ch < 0x80) {
      switch (ch) {
        case '"':
          out += "\\x22";
          break;
        case '\'':
          out += "\\x27";
          break;
        case '[':
          out += "\\x5b";
          break;
        case ']':
          out += "\\x5d";
          break;
        case '{':
          out += "\\x7b";
          break;
        case '}':
          out += "\\x7d";
          break;
        case '<':
          out += "\\x3c";
          break;
        case '>':
          out += "\\x3e";
          break;
        case '&':
          out += "\\x26";
          break;
        case '=':
          out += "\\x3d";
          break;
        case '/':
          out += "\\/";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          // Control characters without a short form of their own land here, for example 0x01 as
          // "\x01".
          if (ch < 0x20 || ch == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", ch);
            out += buf;
          } else {
            out += static_cast<char>(ch);
          }
      }
      ++i;
      continue;
    }
    // The lead byte gives the sequence length. Zero marks a continuation byte (0x80 to 0xBF) found
    // where a character should start.
    int len = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC0 ? 2 : 0;
    unsigned cp = len == 4 ? (ch & 0x07u) : len == 3 ? (ch & 0x0Fu) : (ch & 0x1Fu);
    // The length is tested before the loop reads ahead, so a sequence cut off at the end of the
    // input is never read past it.
    bool ok = len != 0 && i + static_cast<size_t>(len) <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    if (!ok || cp > 0x10FFFF) {
      AppendU(out, 0xFFFD);
      // Steps over one byte only, so a valid character right after a broken lead is still decoded.
      // A lone E2 82 at the end therefore gives two replacement characters.
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      AppendU(out, 0xD800 + (cp >> 10));
      AppendU(out, 0xDC00 + (cp & 0x3FF));
    } else {
      AppendU(out, cp);
    }
    i += static_cast<size_t>(len);
  }
  return out;
}

namespace {

// Returns -1 for a non-digit, which FormDecode tests before it combines two digits.
int HexValue(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, %XX a byte; a malformed escape stays as it is.
std::string FormDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// The first value of a query parameter, read from the request target itself
// (standard form encoding, as browsers and the API clients send it).
std::string QueryParam(const httplib::Request& req, const std::string& key) {
  std::string_view target = req.target;
  auto q = target.find('?');
  // An absent parameter, one without "=" and one with an empty value all return an empty string,
  // so callers can't tell them apart.
  if (q == std::string_view::npos) return "";
  std::string_view query = target.substr(q + 1);
  auto hash = query.find('#');
  if (hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    // Names are decoded before the comparison, so an escaped spelling of the key matches too. When
    // there is no "=", eq is npos and the whole pair is taken as the name.
    if (FormDecode(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? "" : FormDecode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  return "";
}

// Gives the name twice: a plain ASCII form and an exact percent-encoded UTF-8 form. Replacement is
// per byte, so a two-byte letter such as "é" turns into two underscores in the first and "%C3%A9"
// in the second. Quotes, backslashes and control characters are replaced because they would break
// the quoted string or the header line.
std::string DispositionFor(std::string_view filename) {
  std::string plain;
  for (char ch : filename) {
    auto u = static_cast<unsigned char>(ch);
    plain += (ch == '"' || ch == '\\' || u < 0x20 || u >= 0x80) ? '_' : ch;
  }
  return "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + UrlEncode(filename);
}

std::string SignInUrl(const Call& c) {
  // The full target, query included, is encoded as one value. Without that, its own "&" would end
  // the "continue" parameter early.
  std::string back = UrlEncode("https://" + c.host + c.req.target);
  return "https://accounts.google.com/ServiceLogin?service=wise&passive=1209600&osid=1&continue=" + back +
         "&followup=" + back + "&hl=en";
}

}  // namespace solvane::fakegoogle
