/*
 * Parses, builds, escapes and resolves URLs and their query strings. Parsing cuts the text into
 * parts, checks them and stores the path and fragment both decoded and as written, so that
 * printing can reproduce the original escapes. The escaping helpers take a mode naming the part of
 * the URL, since a character that is plain in one part is a separator in another. Query text stays
 * raw in the URL and is decoded on demand, either into a Values collection or for a single key.
 * Resolving a reference works on escaped paths, so that an escaped slash is not mistaken for a
 * separator.
 */
#include "base/url.h"

#include <cstdint>
#include <optional>

#include "base/strings.h"

namespace solvane {
namespace {

// Which part of a URL a text is escaped for; each allows different characters.
enum class Mode { kPath, kPathSegment, kHost, kUserinfo, kQueryComponent, kFragment };

constexpr bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

constexpr bool OneOf(unsigned char c, std::string_view set) {
  return set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Gives -1 for a byte that is not a hex digit; callers test for a negative result before using the
// value.
constexpr int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decides by exclusion: a byte that no rule below lets through is escaped. That covers "%", the
// space, quotes, control bytes and the bytes of non-ASCII text in each mode.
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  // A host also allows the sub-delims, and ":" "[" "]" of an address and port.
  if (mode == Mode::kHost && OneOf(c, "!$&'()*+,;=:[]")) return false;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
      return false;
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '?':
    case '@':
      switch (mode) {
        case Mode::kPath:
          // "/" stays, as it separates the segments of a whole path, but a literal "?" would start
          // the query.
          return c == '?';
        case Mode::kPathSegment:
          // Here the text is a single segment, so a "/" in it must become "%2F" or it would split
          // the segment in two.
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserinfo:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
        case Mode::kHost:
          return false;
      }
      return true;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!':
      case '(':
      case ')':
      case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

// Works byte by byte, so a UTF-8 character gives one escape per byte: "é" becomes "%C3%A9". In a
// query component a space becomes "+" and a real "+" becomes "%2B", which lets Unescape tell them
// apart.
std::string Escape(std::string_view s, Mode mode) {
  constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else if (ShouldEscape(c, mode)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

Error EscapeError(std::string_view s, std::size_t at) {
  std::string msg = "invalid URL escape \"";
  msg.append(s.substr(at, 3)).append("\"");
  return Error(kInvalidURLEscape).WrapAs(std::move(msg));
}

// Undoes Escape for the same mode: "%2F" gives 2 * 16 + 15 = 47, the byte "/". Decoding is done
// once, so "%252F" gives "%2F". "+" turns into a space for query components and stays as it is
// elsewhere.
Result<std::string> Unescape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      // Both digits must exist: in "a%4" the "%" is at 1, and 1 + 2 reaches the size 3, so the
      // escape is cut short.
      if (i + 2 >= s.size()) return Fail(EscapeError(s, i));
      const int hi = HexValue(static_cast<unsigned char>(s[i + 1]));
      const int lo = HexValue(static_cast<unsigned char>(s[i + 2]));
      if (hi < 0 || lo < 0) return Fail(EscapeError(s, i));
      // In a host only bytes outside ASCII (and "%25" in an IPv6 zone) may be escaped.
      if (mode == Mode::kHost && hi < 8 && s.substr(i, 3) != "%25") return Fail(EscapeError(s, i));
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// True when s is already a valid escaped form for mode: only %-escapes and
// characters that need no escaping (plus the sub-delims RFC 3986 allows).
bool ValidEncoded(std::string_view s, Mode mode) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      if (i + 2 >= s.size() || HexValue(static_cast<unsigned char>(s[i + 1])) < 0 ||
          HexValue(static_cast<unsigned char>(s[i + 2])) < 0) {
        return false;
      }
      // Skips the two digits just checked; the loop's own increment passes the "%".
      i += 2;
    } else if (!OneOf(c, "!$&'()*+,;=:@[]") && ShouldEscape(c, mode)) {
      return false;
    }
  }
  return true;
}

// Makes a text fit for an error message on one line: a newline becomes \x0a, quotes and
// backslashes get a backslash, and bytes from 0x80 up pass unchanged.
std::string Quote(std::string_view s) {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) {
      out.append("\\x").push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string PathSegmentEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

// ---- Values ----

std::string Values::Get(std::string_view key) const {
  // A missing key and a key whose first value is empty both give an empty string; Has tells them
  // apart.
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

std::vector<std::string> Values::GetAll(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end()) return {};
  return it->second;
}

bool Values::Has(std::string_view key) const { return m_.find(key) != m_.end(); }

// Replaces whatever values the key had, where Add appends to them.
void Values::Set(std::string key, std::string value) {
  auto& list = m_[std::move(key)];
  list.clear();
  list.push_back(std::move(value));
}

void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

// A key with several values is written once per value, as in "a=1&a=2", in the order they were
// added. A key with an empty list writes nothing.
std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : m_) {
    const std::string k = QueryEscape(key);
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out.append(k).append("=").append(QueryEscape(v));
    }
  }
  return out;
}

namespace {

// Parses raw into out; returns the first malformed pair's error, if any.
std::optional<Error> ParseQueryInto(std::string_view raw, Values& out) {
  // A bad pair is skipped and the rest is still read: "a=1&b=%zz&c=3" stores a and c and returns
  // the error for b. ParseQuery ignores that error, while ParseQueryStrict fails on it and gives
  // up the values.
  std::optional<Error> first;
  auto note = [&first](Error e) {
    if (!first) first = std::move(e);
  };
  while (!raw.empty()) {
    std::string_view pair = raw;
    const std::size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
      raw = {};
    } else {
      pair = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    if (pair.find(';') != std::string_view::npos) {
      note(Error("invalid semicolon separator in query"));
      continue;
    }
    // Empty pairs, as in "a=1&&b=2", are neither stored nor errors.
    if (pair.empty()) continue;
    std::string_view rawKey = pair;
    std::string_view rawValue;
    // Splits at the first "=", so "a=b=c" has the value "b=c". Without "=" the whole pair is the
    // key and its value is empty.
    if (const std::size_t eq = pair.find('='); eq != std::string_view::npos) {
      rawKey = pair.substr(0, eq);
      rawValue = pair.substr(eq + 1);
    }
    auto key = QueryUnescape(rawKey);
    if (!key) {
      note(key.error());
      continue;
    }
    auto value = QueryUnescape(rawValue);
    if (!value) {
      note(value.error());
      continue;
    }
    out.Add(std::move(*key), std::move(*value));
  }
  return first;
}

}  // namespace

Values ParseQuery(std::string_view raw) {
  Values v;
  ParseQueryInto(raw, v);
  return v;
}

Result<Values> ParseQueryStrict(std::string_view raw) {
  Values v;
  if (auto err = ParseQueryInto(raw, v)) return Fail(*err);
  return v;
}

// ---- URL ----

std::string URL::HostPort() const {
  // host is held without brackets. A ":" in it marks an IPv6 address, which needs them back so
  // that its colons are not read as the start of a port. A zone's "%" is written as "%25" again by
  // Escape.
  std::string out;
  const std::string escaped = Escape(host, Mode::kHost);
  if (host.find(':') != std::string::npos) {
    out.append("[").append(escaped).append("]");
  } else {
    out.append(escaped);
  }
  if (!port.empty()) out.append(":").append(port);
  return out;
}

std::string URL::EscapedPath() const {
  // rawPath is used only while it is a valid encoding of path, so code that changes path alone
  // gets a fresh escape instead of the old text. Keeping it matters for "/a%2Fb": path is "/a/b",
  // and escaping that again would lose the difference.
  if (!rawPath.empty() && ValidEncoded(rawPath, Mode::kPath)) {
    auto p = Unescape(rawPath, Mode::kPath);
    if (p && *p == path) return rawPath;
  }
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!rawFragment.empty() && ValidEncoded(rawFragment, Mode::kFragment)) {
    auto f = Unescape(rawFragment, Mode::kFragment);
    if (f && *f == fragment) return rawFragment;
  }
  return Escape(fragment, Mode::kFragment);
}

Values URL::Query() const { return ParseQuery(rawQuery); }

std::string URL::QueryValue(std::string_view key) const { return QueryValueOf(rawQuery, key); }

// Gives what Query().Get(key) would, without building a Values. The two pair loops have to follow
// the same rules: a change to how ParseQueryInto splits or skips pairs is needed here too.
std::string QueryValueOf(std::string_view rawQuery, std::string_view key) {
  // The pairs as ParseQueryInto reads them: the first whose key decodes to
  // key, and whose key and value both decode, gives the value.
  std::string_view raw = rawQuery;
  while (!raw.empty()) {
    const std::size_t amp = raw.find('&');
    const std::string_view pair = raw.substr(0, amp);
    raw.remove_prefix(amp == std::string_view::npos ? raw.size() : amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const std::size_t eq = pair.find('=');
    const std::string_view rawKey = pair.substr(0, eq);
    const std::string_view rawValue = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A key with neither "%" nor "+" decodes to itself, so it can be compared directly without
    // creating a string.
    if (rawKey.find_first_of("%+") == std::string_view::npos) {
      if (rawKey != key) continue;
    } else if (auto k = QueryUnescape(rawKey); !k || *k != key) {
      continue;
    }
    // A value that does not decode is passed over and the search goes on, as ParseQueryInto would
    // have dropped that pair.
    if (auto value = QueryUnescape(rawValue)) return std::move(*value);
  }
  return {};
}

// Splits the simple http and https URLs that need no decoding or path clean-up. No result means
// "not of this simple form", not "invalid": an upper-case scheme, a port, user information, an
// IPv6 host or a fragment all end that way.
std::optional<PlainURL> SplitPlainURL(std::string_view raw) {
  PlainURL u;
  if (raw.starts_with("https://")) {
    u.scheme = raw.substr(0, 5);
  } else if (raw.starts_with("http://")) {
    u.scheme = raw.substr(0, 4);
  } else {
    return std::nullopt;
  }
  std::string_view rest = raw.substr(u.scheme.size() + 3);
  // The query is cut off before looking for "/", since a slash may occur inside it: in "h?x=/y"
  // the host is "h" and the path is empty.
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    u.rawQuery = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const std::size_t slash = rest.find('/');
  u.host = rest.substr(0, slash);
  u.path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (u.host.empty()) return std::nullopt;
  for (char ch : u.host) {
    if (!IsAlnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-') return std::nullopt;
  }
  const auto plain = [](std::string_view text, std::string_view refused) {
    for (char ch : text) {
      const auto c = static_cast<unsigned char>(ch);
      if (c <= ' ' || c >= 0x7F || refused.find(ch) != std::string_view::npos) return false;
    }
    return true;
  };
  // Refusing "." in the path rules out dot segments, and refusing "%" means the path is its own
  // decoded form. The query may hold escapes, as it is kept raw.
  if (!plain(u.path, "%.#") || !plain(u.rawQuery, "#")) return std::nullopt;
  return u;
}

// The path and query without the fragment. An empty path becomes "/", and forceQuery keeps a "?"
// that has nothing after it.
std::string URL::RequestURI() const {
  std::string out = EscapedPath();
  if (out.empty()) out = "/";
  if (forceQuery || !rawQuery.empty()) out.append("?").append(rawQuery);
  return out;
}

// Takes an unescaped path, so a "%" in p is a literal one: "/100%" is stored with the raw form
// "/100%25".
void URL::SetPath(std::string p) {
  path = std::move(p);
  rawPath = Escape(path, Mode::kPath);
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out.append(scheme).append(":");
  const bool authority = hasAuthority || !host.empty() || !user.empty() || !port.empty();
  if (authority) {
    out.append("//");
    if (!user.empty()) out.append(user).append("@");
    out.append(HostPort());
  }
  std::string p = EscapedPath();
  // Without the slash a relative path would run into the host: host "h" and path "x" would print
  // as "//hx".
  if (authority && !p.empty() && p.front() != '/') {
    out.push_back('/');
  } else if (!authority && p.starts_with("//")) {
    out.append("/.");  // keep "//x" a path rather than an authority
  } else if (out.empty()) {
    // A relative path whose first segment holds ":" would read as a scheme.
    const std::size_t colon = p.find(':');
    // find returns npos, the largest value, when there is no "/", so "a:b" also passes the test
    // and prints as "./a:b".
    if (colon != std::string::npos && p.find('/') > colon) out.append("./");
  }
  out.append(p);
  if (forceQuery || !rawQuery.empty()) out.append("?").append(rawQuery);
  if (!fragment.empty()) out.append("#").append(EscapedFragment());
  return out;
}

namespace {

// Splits "scheme:rest"; an empty scheme when there is none.
Result<std::pair<std::string_view, std::string_view>> SplitScheme(std::string_view raw) {
  // A scheme starts with a letter; digits, "+", "-" and "." may follow. Another character before
  // the ":" means there is no scheme, so "1a:b" and "x/a:b" come back whole, while a leading ":"
  // is an error.
  for (std::size_t i = 0; i < raw.size(); ++i) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      return std::pair{raw.substr(0, i), raw.substr(i + 1)};
    }
    break;
  }
  return std::pair{std::string_view{}, raw};
}

// "@" is allowed because ParseAuthority splits at the last one, which can leave others in the user
// part. "%" is allowed here and its digits are checked later by Unescape.
bool ValidUserinfo(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (!IsAlnum(c) && !OneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

// A reg-name or IPv4 address: unreserved, sub-delims, %-escapes and bytes
// outside ASCII (international names).
bool ValidHostChars(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80 && !IsAlnum(c) && !OneOf(c, "-._~!$&'()*+,;=%")) return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 (or IPvFuture) address with an optional
// zone after "%25".
bool ValidBracketHost(std::string_view s) {
  if (s.empty()) return false;
  // The first "%" starts the zone: "fe80::1%25eth0" has the address "fe80::1". Without a zone the
  // position is npos and addr is the whole text.
  const std::size_t zone = s.find('%');
  const std::string_view addr = s.substr(0, zone);
  for (char ch : addr) {
    const auto c = static_cast<unsigned char>(ch);
    if (HexValue(c) < 0 && c != ':' && c != '.' && c != 'v' && c != 'V') return false;
  }
  if (addr.find(':') == std::string_view::npos) return false;
  if (zone != std::string_view::npos) {
    if (!s.substr(zone).starts_with("%25") || s.size() == zone + 3) return false;
  }
  return true;
}

// Fills user, host and port from "user@host:port". The user part is stored still escaped, as
// String prints it unchanged; the host is stored decoded and without brackets.
Status ParseAuthority(std::string_view authority, URL& u) {
  std::string_view hostport = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view user = authority.substr(0, at);
    if (!ValidUserinfo(user)) return Fail("invalid userinfo");
    // Run only to reject malformed escapes; the decoded text is not kept.
    SOLVANE_TRY(Unescape(user, Mode::kUserinfo));
    u.user = std::string(user);
    hostport = authority.substr(at + 1);
  }
  std::string_view host = hostport;
  std::string_view port;
  bool hasPort = false;
  // Brackets are handled first because the colons inside them belong to the address; a port can
  // start only after the "]".
  if (hostport.starts_with('[')) {
    const std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    host = hostport.substr(1, close - 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail("invalid port " + Quote(after) + " after host");
      port = after.substr(1);
      hasPort = true;
    }
    if (!ValidBracketHost(host)) return Fail("invalid IPv6 host " + Quote(host));
  } else {
    if (const std::size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon + 1);
      hasPort = true;
      // The last ":" was taken as the start of the port, so another one means an IPv6 address
      // without brackets or a second port: "a:b:80" is refused, quoting ":b:80".
      if (host.find(':') != std::string_view::npos) {
        return Fail("invalid port " + Quote(hostport.substr(host.find(':'))) + " after host");
      }
    }
    if (!ValidHostChars(host)) return Fail("invalid character in host name " + Quote(host));
  }
  // An empty port, as in "h:", is accepted and stored as empty, so HostPort prints no colon for
  // it.
  if (hasPort && !port.empty()) {
    // Five digits give at most 99999, so n cannot overflow before the range check. Leading zeros
    // count towards the limit.
    if (port.size() > 5) return Fail("invalid port " + Quote(port));
    std::uint32_t n = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return Fail("invalid port " + Quote(port));
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n > 65535) return Fail("invalid port " + Quote(port));
  }
  // The character checks above ran on the escaped text, so decoding has to come after them.
  auto decoded = Unescape(host, Mode::kHost);
  if (!decoded) return Fail(decoded.error());
  u.host = std::move(*decoded);
  u.port = std::string(port);
  return Ok();
}

// Takes the parts off in a fixed order: fragment, scheme, query, authority, then the path as what
// is left. Each search relies on the earlier parts being gone.
Result<URL> ParseInner(std::string_view raw) {
  for (char ch : raw) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return Fail("invalid control character in URL");
  }
  URL u;
  std::string_view rest = raw;
  // The fragment goes first because "?", "/" and ":" have no special meaning after "#".
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    const std::string_view frag = rest.substr(hash + 1);
    auto decoded = Unescape(frag, Mode::kFragment);
    if (!decoded) return Fail(decoded.error());
    u.fragment = std::move(*decoded);
    u.rawFragment = std::string(frag);
    rest = rest.substr(0, hash);
  }
  auto scheme = SplitScheme(rest);
  if (!scheme) return Fail(scheme.error());
  u.scheme = ToLowerASCII(scheme->first);
  rest = scheme->second;
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    u.rawQuery = std::string(rest.substr(q + 1));
    // Remembers a "?" with nothing after it, so that "x?" prints as it was read.
    u.forceQuery = u.rawQuery.empty();
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.hasAuthority = true;
    rest.remove_prefix(2);
    // The query is already removed, so the authority runs to the first "/" or to the end.
    const std::size_t slash = rest.find('/');
    SOLVANE_TRY(ParseAuthority(rest.substr(0, slash), u));
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  } else if (u.scheme.empty()) {
    // A colon gets this far when the text before it is no scheme, as in "1a:b". "x/a:b" is
    // accepted because its slash comes first. String adds "./" to avoid printing such a path.
    const std::size_t colon = rest.find(':');
    if (colon != std::string_view::npos && rest.find('/') > colon) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  auto path = Unescape(rest, Mode::kPath);
  if (!path) return Fail(path.error());
  u.path = std::move(*path);
  u.rawPath = std::string(rest);
  return u;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view in) {
  // Moves segments from in to out, and ".." takes the last one off again: for "/a/b/../c", out
  // grows to "/a/b", drops to "/a" and ends as "/a/c". A ".." with nothing left to remove is
  // discarded.
  std::string out;
  auto dropLastSegment = [&out] {
    const std::size_t slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./") || in.starts_with("/./")) {
      // Leaves the second "/" of "/./" in place, as it begins the next segment; the "/../" case
      // below does the same by removing three characters.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../")) {
      in.remove_prefix(3);
      dropLastSegment();
    } else if (in == "/..") {
      in = "/";
      dropLastSegment();
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const std::size_t next = in.find('/', 1);
      // A segment is moved with its leading "/" and without the one after it, which is why the
      // search starts at index 1.
      const std::size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// Sets both forms from an escaped path so that they agree and EscapedPath returns this text. If it
// does not decode, path takes the text as it stands.
void SetEscapedPath(URL& u, std::string escaped) {
  auto decoded = Unescape(escaped, Mode::kPath);
  u.path = decoded ? std::move(*decoded) : escaped;
  // Moved last, because the line above may still copy from escaped.
  u.rawPath = std::move(escaped);
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  auto u = ParseInner(raw);
  if (!u) return Fail(u.error().Wrap("parse " + Quote(raw)));
  return u;
}

// Follows RFC 3986 section 5.2: a reference with a scheme or authority replaces the base's
// authority and path, one with a path replaces path and query, and an empty one keeps the base's
// path. Neither argument is changed.
URL ResolveReference(const URL& base, const URL& ref) {
  URL t;
  const std::string refPath = ref.EscapedPath();
  if (!ref.scheme.empty() || ref.hasAuthority) {
    t = ref;
    // A reference such as "//h/x" has an authority but no scheme, and takes the base's.
    if (t.scheme.empty()) t.scheme = base.scheme;
    SetEscapedPath(t, RemoveDotSegments(refPath));
  } else {
    t.scheme = base.scheme;
    t.user = base.user;
    t.host = base.host;
    t.port = base.port;
    t.hasAuthority = base.hasAuthority;
    if (refPath.empty()) {
      t.path = base.path;
      t.rawPath = base.rawPath;
      // A bare "?" counts as a query, so it clears the base's query instead of inheriting it.
      const bool refHasQuery = ref.forceQuery || !ref.rawQuery.empty();
      t.rawQuery = refHasQuery ? ref.rawQuery : base.rawQuery;
      t.forceQuery = refHasQuery ? ref.forceQuery : base.forceQuery;
    } else {
      std::string merged;
      if (refPath.front() == '/') {
        merged = refPath;
      } else {
        const std::string basePath = base.EscapedPath();
        if (base.hasAuthority && basePath.empty()) {
          merged = "/" + refPath;
        } else {
          const std::size_t slash = basePath.rfind('/');
          // Replaces what follows the last "/" of the base: "/a/b" with "c" gives "/a/c", and
          // "/a/b/" with "c" gives "/a/b/c". A base path without a slash is dropped whole.
          merged = (slash == std::string::npos ? std::string() : basePath.substr(0, slash + 1)) + refPath;
        }
      }
      SetEscapedPath(t, RemoveDotSegments(merged));
      t.rawQuery = ref.rawQuery;
      t.forceQuery = ref.forceQuery;
    }
  }
  // The fragment comes from the reference in each case, so an empty reference removes the one in
  // the base.
  t.fragment = ref.fragment;
  t.rawFragment = ref.rawFragment;
  return t;
}

Result<URL> ResolveReference(const URL& base, std::string_view ref) {
  auto r = ParseURL(ref);
  if (!r) return Fail(r.error());
  return ResolveReference(base, *r);
}

// The host without port or brackets. Text that does not parse and a URL without a host both give
// an empty string.
std::string HostOf(std::string_view raw) {
  auto u = ParseURL(raw);
  return u ? u->host : std::string();
}

}  // namespace solvane
