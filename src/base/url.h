// URLs (RFC 3986): parsing, reference resolution, percent-escaping and
// "application/x-www-form-urlencoded" query strings.
//
// The parser is lenient where browsers and users are (spaces and non-ASCII
// bytes in a path are kept and escaped again on output) and strict where a
// wrong reading would be dangerous (control characters, bad %-escapes, bad
// ports, malformed hosts are errors).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace solvane {

// A "%" not followed by two hexadecimal digits.
inline constexpr ErrorTag kInvalidURLEscape{"invalid URL escape"};

// Escapes s for use as one path segment: everything but letters, digits and
// "-_.~$&+:=@" is %-escaped, "/" included (as %2F).
std::string PathSegmentEscape(std::string_view s);
// Escapes s for use as a query key or value: everything but letters, digits
// and "-_.~" is %-escaped, and a space becomes "+".
std::string QueryEscape(std::string_view s);
// Reverse of the escapes above. PathUnescape leaves "+" alone; QueryUnescape
// turns it into a space. A bad %-escape is an error (kInvalidURLEscape).
Result<std::string> PathUnescape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

// Query parameters: each key holds a list of values, kept in the order added.
// Keys are kept sorted (byte order).
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>, std::less<>>;

  // The first value of key, or "" when there is none.
  [[nodiscard]] std::string Get(std::string_view key) const;
  // Every value of key, in order; empty when there is none.
  [[nodiscard]] std::vector<std::string> GetAll(std::string_view key) const;
  [[nodiscard]] bool Has(std::string_view key) const;
  // Replaces every value of key by one value.
  void Set(std::string key, std::string value);
  // Appends a value to key.
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  [[nodiscard]] bool Empty() const { return m_.empty(); }

  // "a=1&a=2&b=x+y": keys in sorted order, each value in the order added,
  // keys and values escaped with QueryEscape. Empty when there are no values.
  [[nodiscard]] std::string Encode() const;

  [[nodiscard]] const Map& All() const { return m_; }
  [[nodiscard]] Map::const_iterator begin() const { return m_.begin(); }
  [[nodiscard]] Map::const_iterator end() const { return m_.end(); }

  friend bool operator==(const Values&, const Values&) = default;

 private:
  Map m_;
};

// Reads "a=1&b=2". Pairs are separated by "&"; a pair without "=" has an empty
// value; empty pairs are skipped. Malformed pairs (a bad %-escape, or a ";" in
// the pair) are left out and the rest is kept.
Values ParseQuery(std::string_view raw);
// As ParseQuery, but the first malformed pair is an error.
Result<Values> ParseQueryStrict(std::string_view raw);

// One parsed URL or relative reference. Components are kept as written where
// escaping matters (raw*), decoded where callers compare them (path, fragment).
struct URL {
  std::string scheme;         // lower-cased; empty for a relative reference
  std::string user;           // userinfo as written (still escaped), no "@"
  std::string host;           // decoded; no brackets around an IPv6 address, no port
  std::string port;           // decimal digits, or empty
  bool hasAuthority = false;  // "//" was present (also with an empty host: "file:///x")
  std::string path;           // decoded
  std::string rawPath;        // path as written; preferred on output while it still matches path
  std::string rawQuery;       // without the "?"
  bool forceQuery = false;    // a "?" with nothing after it
  std::string fragment;       // decoded, without the "#"
  std::string rawFragment;    // fragment as written

  [[nodiscard]] bool IsAbs() const { return !scheme.empty(); }
  // host and port as they stand in the authority: "example.com:8080", "[::1]:80".
  [[nodiscard]] std::string HostPort() const;
  [[nodiscard]] std::string EscapedPath() const;
  [[nodiscard]] std::string EscapedFragment() const;
  // The parameters of rawQuery (ParseQuery: malformed pairs left out).
  [[nodiscard]] Values Query() const;
  // Query().Get(key) without building the whole set: for a page of many links.
  [[nodiscard]] std::string QueryValue(std::string_view key) const;
  // path (escaped) + "?" + rawQuery, "/" when the path is empty.
  [[nodiscard]] std::string RequestURI() const;
  // The URL text; ParseURL(String()) gives the same URL back.
  [[nodiscard]] std::string String() const;

  // Sets path and keeps rawPath in step (escaped form of p).
  void SetPath(std::string p);
};

// Parses an absolute URL or a relative reference. Errors name the input:
// `parse "https://x/%zz": invalid URL escape "%zz"`.
Result<URL> ParseURL(std::string_view raw);

// A plain absolute URL read in place: "http" or "https", a host of letters,
// digits, dots and hyphens, a path with no escapes and no dots, no fragment,
// printable ASCII throughout. For such text ParseURL gives these same parts
// (path and rawPath alike, no user or port); anything else is nullopt and
// needs ParseURL. For pages of many links, where most are plain.
struct PlainURL {
  std::string_view scheme;
  std::string_view host;
  std::string_view path;
  std::string_view rawQuery;
};
std::optional<PlainURL> SplitPlainURL(std::string_view raw);

// URL::QueryValue of a raw query.
std::string QueryValueOf(std::string_view rawQuery, std::string_view key);
// The host of an absolute URL; empty when it has none or doesn't parse.
std::string HostOf(std::string_view raw);

// The target of ref seen from base (RFC 3986 section 5.2), dot segments removed.
URL ResolveReference(const URL& base, const URL& ref);
Result<URL> ResolveReference(const URL& base, std::string_view ref);

}  // namespace solvane
