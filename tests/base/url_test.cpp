#include "base/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace solvane {
namespace {

using Strings = std::vector<std::string>;

// ---- escaping ----

TEST(URLEscape, PathSegmentAndQuery) {
  struct Case {
    std::string in, segment, query;
  };
  const Case cases[] = {
      {"", "", ""},
      {"1AbC_-x.y~Z", "1AbC_-x.y~Z", "1AbC_-x.y~Z"},  // Drive IDs stay as they are
      {"a b", "a%20b", "a+b"},
      {"a+b", "a+b", "a%2Bb"},
      {"a/b", "a%2Fb", "a%2Fb"},
      {"a?b#c", "a%3Fb%23c", "a%3Fb%23c"},
      {"100%", "100%25", "100%25"},
      {"$&+:=@", "$&+:=@", "%24%26%2B%3A%3D%40"},
      {";,", "%3B%2C", "%3B%2C"},
      {"!*'()", "%21%2A%27%28%29", "%21%2A%27%28%29"},
      {"caf\xC3\xA9", "caf%C3%A9", "caf%C3%A9"},
      {"\xF0\x9F\x98\x80", "%F0%9F%98%80", "%F0%9F%98%80"},
      {"'x' in parents", "%27x%27%20in%20parents", "%27x%27+in+parents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathSegmentEscape(c.in), c.segment);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(PathUnescape(c.segment).value(), c.in);
    EXPECT_EQ(QueryUnescape(c.query).value(), c.in);
  }
}

TEST(URLEscape, EveryByteRoundTrips) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(PathUnescape(PathSegmentEscape(all)).value(), all);
  EXPECT_EQ(QueryUnescape(QueryEscape(all)).value(), all);
  EXPECT_EQ(PathSegmentEscape(all).find('/'), std::string::npos);
  EXPECT_EQ(QueryEscape(all).find_first_of(" &=#?"), std::string::npos);
}

TEST(URLEscape, Unescape) {
  EXPECT_EQ(PathUnescape("a+b%20c").value(), "a+b c");  // "+" is only a space in queries
  EXPECT_EQ(QueryUnescape("a+b%20c").value(), "a b c");
  EXPECT_EQ(QueryUnescape("%c3%A9").value(), "\xC3\xA9");  // either case of hex
  EXPECT_EQ(QueryUnescape("%00").value(), std::string(1, '\0'));
  for (std::string bad : {"%", "%4", "a%zz", "%g0", "%%41"}) {
    SCOPED_TRACE(bad);
    auto p = PathUnescape(bad);
    ASSERT_FALSE(p);
    EXPECT_TRUE(p.error().Is(kInvalidURLEscape));
    EXPECT_FALSE(QueryUnescape(bad));
  }
  EXPECT_EQ(QueryUnescape("a%zz").error().message(), "invalid URL escape \"%zz\"");
  EXPECT_EQ(QueryUnescape("ab%4").error().message(), "invalid URL escape \"%4\"");
}

// ---- query strings ----

TEST(Values, GetSetAddDel) {
  Values v;
  EXPECT_EQ(v.Get("a"), "");
  EXPECT_FALSE(v.Has("a"));
  v.Add("a", "1");
  v.Add("a", "2");
  EXPECT_EQ(v.Get("a"), "1");
  EXPECT_EQ(v.GetAll("a"), (Strings{"1", "2"}));
  v.Set("a", "3");
  EXPECT_EQ(v.GetAll("a"), Strings{"3"});
  v.Set("empty", "");
  EXPECT_TRUE(v.Has("empty"));
  EXPECT_EQ(v.Get("empty"), "");
  v.Del("a");
  v.Del("missing");
  EXPECT_FALSE(v.Has("a"));
  EXPECT_FALSE(v.Empty());
}

TEST(Values, EncodeSortsKeysAndKeepsValueOrder) {
  Values v;
  v.Add("q", "'0Bx' in parents and trashed = false");
  v.Set("key", "AIza k");
  v.Add("fields", "nextPageToken,files(id,name)");
  v.Add("pageSize", "1000");
  v.Add("b", "2");
  v.Add("b", "1");
  v.Add("Z", "upper sorts first");
  v.Add("r\xC3\xA9", "\xC3\xA9");
  EXPECT_EQ(v.Encode(),
            "Z=upper+sorts+first&b=2&b=1&fields=nextPageToken%2Cfiles%28id%2Cname%29&key=AIza+k&pageSize=1000"
            "&q=%270Bx%27+in+parents+and+trashed+%3D+false&r%C3%A9=%C3%A9");
  EXPECT_EQ(ParseQuery(v.Encode()), v);
  EXPECT_EQ(Values().Encode(), "");

  Values open;
  open.Set("resourcekey", "0-ab/c+d");
  open.Set("id", "1AbC");
  open.Set("hl", "en");
  EXPECT_EQ(open.Encode(), "hl=en&id=1AbC&resourcekey=0-ab%2Fc%2Bd");
}

TEST(Values, ParseQuery) {
  struct Case {
    std::string raw;
    std::vector<std::pair<std::string, Strings>> want;
    bool strictOk;
  };
  const Case cases[] = {
      {"", {}, true},
      {"a=1&b=2&a=3", {{"a", {"1", "3"}}, {"b", {"2"}}}, true},
      {"a", {{"a", {""}}}, true},
      {"a=&=b", {{"", {"b"}}, {"a", {""}}}, true},
      {"&&a=1&", {{"a", {"1"}}}, true},
      {"a=1=2", {{"a", {"1=2"}}}, true},
      {"q=a+b%2Bc", {{"q", {"a b+c"}}}, true},
      {"resourcekey=0-abc%2Fdef&usp=sharing", {{"resourcekey", {"0-abc/def"}}, {"usp", {"sharing"}}}, true},
      {"x=%zz&y=1", {{"y", {"1"}}}, false},  // bad escape: that pair only
      {"%zz=1&y=1", {{"y", {"1"}}}, false},
      {"a=1;b=2&c=3", {{"c", {"3"}}}, false},  // ";" is no separator
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    Values want;
    for (const auto& [k, vals] : c.want) {
      for (const auto& val : vals) want.Add(k, val);
    }
    EXPECT_EQ(ParseQuery(c.raw), want);
    auto strict = ParseQueryStrict(c.raw);
    EXPECT_EQ(static_cast<bool>(strict), c.strictOk);
    if (strict) {
      EXPECT_EQ(*strict, want);
    }
    // One key looked up alone reads the pairs as the whole parse does.
    URL u;
    u.rawQuery = c.raw;
    for (const char* key : {"a", "b", "", "q", "x", "y", "c", "resourcekey", "missing"}) {
      EXPECT_EQ(u.QueryValue(key), want.Get(key)) << key;
    }
  }
  URL escapedKey;
  escapedKey.rawQuery = "%72esourcekey=first&resourcekey=second&id=%zz&id=1Ab";
  EXPECT_EQ(escapedKey.QueryValue("resourcekey"), "first");
  EXPECT_EQ(escapedKey.QueryValue("id"), "1Ab");
}

// ---- parsing ----

TEST(URLParse, Components) {
  struct Case {
    std::string in;
    std::string scheme, user, host, port, path, rawQuery, fragment;
    std::string out;  // String()
  };
  const Case cases[] = {
      {"https://Drive.Google.com:443/drive/folders/1AbC?usp=sharing#frag", "https", "", "Drive.Google.com",
       "443", "/drive/folders/1AbC", "usp=sharing", "frag",
       "https://Drive.Google.com:443/drive/folders/1AbC?usp=sharing#frag"},
      {"HTTPS://drive.google.com", "https", "", "drive.google.com", "", "", "", "",
       "https://drive.google.com"},
      {"https://drive.google.com/open?id=1AbC&resourcekey=0-x", "https", "", "drive.google.com", "", "/open",
       "id=1AbC&resourcekey=0-x", "", "https://drive.google.com/open?id=1AbC&resourcekey=0-x"},
      {"https://[::1]:8443/a", "https", "", "::1", "8443", "/a", "", "", "https://[::1]:8443/a"},
      {"https://[fe80::1%25eth0]/", "https", "", "fe80::1%eth0", "", "/", "", "",
       "https://[fe80::1%25eth0]/"},
      {"https://user:p%40ss@host/", "https", "user:p%40ss", "host", "", "/", "", "",
       "https://user:p%40ss@host/"},
      {"https://x/a%2Fb/c", "https", "", "x", "", "/a/b/c", "", "", "https://x/a%2Fb/c"},  // escaped "/" kept
      {"https://x/a b", "https", "", "x", "", "/a b", "", "", "https://x/a%20b"},
      {"https://x/caf\xC3\xA9", "https", "", "x", "", "/caf\xC3\xA9", "", "", "https://x/caf%C3%A9"},
      {"https://x/a?q=%zz#f%20g", "https", "", "x", "", "/a", "q=%zz", "f g", "https://x/a?q=%zz#f%20g"},
      {"https://x/p?", "https", "", "x", "", "/p", "", "", "https://x/p?"},
      {"https://b\xC3\xBC"
       "cher.de/",
       "https", "",
       "b\xC3\xBC"
       "cher.de",
       "", "/", "", "", "https://b%C3%BCcher.de/"},
      {"/drive/folders/x?hl=en", "", "", "", "", "/drive/folders/x", "hl=en", "", "/drive/folders/x?hl=en"},
      {"../up", "", "", "", "", "../up", "", "", "../up"},
      {"#only", "", "", "", "", "", "", "only", "#only"},
      {"", "", "", "", "", "", "", "", ""},
      {"mailto:someone@example.com", "mailto", "", "", "", "someone@example.com", "", "",
       "mailto:someone@example.com"},
      {"file:///etc/hosts", "file", "", "", "", "/etc/hosts", "", "", "file:///etc/hosts"},
      {"drive.google.com/drive/folders/x", "", "", "", "", "drive.google.com/drive/folders/x", "", "",
       "drive.google.com/drive/folders/x"},
      {"x:8080/a", "x", "", "", "", "8080/a", "", "", "x:8080/a"},  // reads as a scheme, as RFC 3986 says
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->user, c.user);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->rawQuery, c.rawQuery);
    EXPECT_EQ(u->fragment, c.fragment);
    EXPECT_EQ(u->String(), c.out);
    // Printing is stable: what String() gives parses to the same text again.
    auto again = ParseURL(u->String());
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->String(), c.out);
  }
}

TEST(URLParse, Errors) {
  struct Case {
    std::string in, message;
  };
  const Case cases[] = {
      {"https://x/%zz", "parse \"https://x/%zz\": invalid URL escape \"%zz\""},
      {"https://x/#%zz", "parse \"https://x/#%zz\": invalid URL escape \"%zz\""},
      {"https://x/a\nb", "parse \"https://x/a\\x0ab\": invalid control character in URL"},
      {"https://x/\x7F", "parse \"https://x/\\x7f\": invalid control character in URL"},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"https://x:99999/", "parse \"https://x:99999/\": invalid port \"99999\""},
      {"https://x:8a/", "parse \"https://x:8a/\": invalid port \"8a\""},
      {"https://a:b:c/", "parse \"https://a:b:c/\": invalid port \":b:c\" after host"},
      {"https://[::1/", "parse \"https://[::1/\": missing ']' in host"},
      {"https://[::1]x/", "parse \"https://[::1]x/\": invalid port \"x\" after host"},
      {"https://[nothex]/", "parse \"https://[nothex]/\": invalid IPv6 host \"nothex\""},
      {"https://exa mple.com/",
       "parse \"https://exa mple.com/\": invalid character in host name \"exa mple.com\""},
      {"https://a<b/", "parse \"https://a<b/\": invalid character in host name \"a<b\""},
      {"http://%41.com/", "parse \"http://%41.com/\": invalid URL escape \"%41\""},
      {"https://us er@x/", "parse \"https://us er@x/\": invalid userinfo"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u) << u->String();
    EXPECT_EQ(u.error().message(), c.message);
  }
  EXPECT_TRUE(ParseURL("https://x/%zz").error().Is(kInvalidURLEscape));
}

TEST(URLParse, HelpersAndEditing) {
  auto u = ParseURL("https://drive.google.com/file/d/1AbC/view?usp=sharing&resourcekey=0-k").value();
  EXPECT_TRUE(u.IsAbs());
  EXPECT_EQ(u.Query().Get("resourcekey"), "0-k");
  EXPECT_EQ(u.RequestURI(), "/file/d/1AbC/view?usp=sharing&resourcekey=0-k");
  EXPECT_EQ(u.HostPort(), "drive.google.com");

  u.SetPath("/drive/folders/a b?c");
  EXPECT_EQ(u.String(), "https://drive.google.com/drive/folders/a%20b%3Fc?usp=sharing&resourcekey=0-k");
  u.path = "/changed";  // rawPath no longer matches, so path wins
  EXPECT_EQ(u.EscapedPath(), "/changed");

  URL rel;
  rel.path = "a:b";  // must not print as scheme "a"
  EXPECT_EQ(rel.String(), "./a:b");
  URL noAuthority;
  noAuthority.scheme = "x";
  noAuthority.path = "//p";  // must not print as an authority
  EXPECT_EQ(noAuthority.String(), "x:/.//p");
  EXPECT_EQ(ParseURL(noAuthority.String())->host, "");

  EXPECT_EQ(ParseURL("https://x").value().RequestURI(), "/");
}

// A plain URL's parts, read in place, are ParseURL's; whatever isn't plain is
// left to ParseURL.
TEST(URLParse, PlainURLsReadInPlace) {
  struct Case {
    std::string in;
    bool plain;
  };
  const Case cases[] = {
      {"https://drive.google.com/file/d/1AbC_-9/view?usp=drive_web", true},
      {"https://drive.google.com/drive/folders/1AbC?resourcekey=0-k&usp=sharing", true},
      {"http://Docs.Google.com/document/d/1AbC/edit", true},
      {"https://drive.google.com", true},
      {"https://drive.google.com?id=1", true},
      {"https://drive.google.com/open?id=1AbC&x=%41+b", true},  // the query stays raw
      {"https://drive.google.com/a:b/[c]", true},
      {"https://x/", true},
      {"HTTPS://drive.google.com/x", false},  // ParseURL lower-cases the scheme
      {"https://drive.google.com/file/d/1%41/view", false},
      {"https://drive.google.com/./file/d/1/view", false},
      {"https://drive.google.com/file/d/1/view#top", false},
      {"https://drive.google.com/file?x#y", false},
      {"https://user@drive.google.com/", false},
      {"https://drive.google.com:443/", false},
      {"https://[::1]/", false},
      {"https:///path", false},
      {"https://drive.google.com/a b", false},
      {"https://drive.google.com/a\x01", false},
      {"https://drive.google.com/\xc3\xa9", false},
      {"https://drive.google.com/?a b", false},
      {"//drive.google.com/file/d/1/view", false},
      {"/file/d/1/view", false},
      {"mailto:x@y", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    const auto plain = SplitPlainURL(c.in);
    ASSERT_EQ(plain.has_value(), c.plain);
    if (!plain) continue;
    const auto parsed = ParseURL(c.in);
    ASSERT_TRUE(parsed) << parsed.error().message();
    EXPECT_EQ(plain->scheme, parsed->scheme);
    EXPECT_EQ(plain->host, parsed->host);
    EXPECT_EQ(plain->path, parsed->path);
    EXPECT_EQ(plain->path, parsed->rawPath);
    EXPECT_EQ(plain->rawQuery, parsed->rawQuery);
    EXPECT_TRUE(parsed->user.empty() && parsed->port.empty() && parsed->fragment.empty());
  }
}

// ---- references ----

TEST(URLResolve, RFC3986Examples) {
  const auto base = ParseURL("http://a/b/c/d;p?q").value();
  const std::pair<std::string, std::string> cases[] = {
      // normal examples
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      // abnormal examples
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http:g"},
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto got = ResolveReference(base, ref);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->String(), want);
  }
}

TEST(URLResolve, LinksOnDrivePages) {
  const auto page = ParseURL("https://drive.google.com/embeddedfolderview?id=1Root&hl=en#grid").value();
  const std::pair<std::string, std::string> cases[] = {
      {"/drive/folders/1Sub?resourcekey=0-k", "https://drive.google.com/drive/folders/1Sub?resourcekey=0-k"},
      {"https://docs.google.com/document/d/1Doc/edit", "https://docs.google.com/document/d/1Doc/edit"},
      {"//drive.google.com/file/d/1F/view", "https://drive.google.com/file/d/1F/view"},
      {"file/d/1F/view", "https://drive.google.com/file/d/1F/view"},
      {"",
       "https://drive.google.com/embeddedfolderview?id=1Root&hl=en"},  // the base's fragment is not inherited
      {"/a/%2E%2E/b%2Fc", "https://drive.google.com/a/%2E%2E/b%2Fc"},  // escaped dots are no dot segments
  };
  for (const auto& [ref, want] : cases) {
    SCOPED_TRACE(ref);
    auto got = ResolveReference(page, ref);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->String(), want);
  }
  EXPECT_EQ(ResolveReference(page, "/file/d/1F/view")->path, "/file/d/1F/view");
  EXPECT_FALSE(ResolveReference(page, "https://x/%zz"));
}

}  // namespace
}  // namespace solvane
