/*
 * Reads what Google sends around a download: the file name and range from headers, and the way
 * onward or the refusal from HTML pages. filenameFrom parses the header strictly through
 * parseMediaType and falls back to looser searches. parseConfirmPage tries a page's download form,
 * then a link, then an address in its script, and last the error caption. The functions work on
 * the text they are given and share nothing but the compiled patterns, each built at its first use
 * and constant from then on. Input that doesn't parse gives an empty result or an error.
 */
#include "gdrive/download_parse.h"

#include <charconv>

#include <re2/re2.h>

#include "base/html.h"
#include "base/strings.h"
#include "base/url.h"
#include "base/utf8.h"
#include "gdrive/links.h"
#include "gdrive/sanitize.h"
#include "gdrive/web_parse.h"

namespace solvane::gdrive {

namespace {

// Latin-1 makes RE2 match byte by byte, so pages and headers that aren't valid UTF-8 can still be
// searched.
RE2::Options bytewise() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

const RE2& plainFilenameRE() {
  static const RE2 re("filename=\"([^\"]*)\"", bytewise());
  return re;
}
const RE2& ucHrefRE() {
  static const RE2 re("href=\"(/uc\\?export=download[^\"]+)\"", bytewise());
  return re;
}
const RE2& downloadURLRE() {
  static const RE2 re("\"downloadUrl\":\"([^\"]+)\"", bytewise());
  return re;
}
const RE2& subcaptionRE() {
  static const RE2 re("(?s)<p class=\"uc-error-subcaption\">(.*?)</p>", bytewise());
  return re;
}
const RE2& tagRE() {
  static const RE2 re("<[^>]+>", bytewise());
  return re;
}
const RE2& contentRangeRE() {
  static const RE2 re("^bytes (\\d+)-(\\d+)/(\\d+|\\*)$");
  return re;
}

// Characters that end a token, and the only ones a backslash escapes in a quoted string. The star,
// the percent sign and the single quote are not among them, so keys like "name*0*" and values like
// UTF-8''a%20b are read as plain tokens.
constexpr std::string_view kTSpecials = "()<>@,;:\\\"/[]?=";

bool isTokenChar(char c) {
  // A plain char may be signed; the cast keeps bytes from 0x80 up out of the token range.
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b < 0x7F && kTSpecials.find(c) == std::string_view::npos;
}

bool isMIMESpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trimLeftMIME(std::string_view s) {
  while (!s.empty() && isMIMESpace(s.front())) s.remove_prefix(1);
  return s;
}

// Cuts the longest token off the front of v and returns a view into the same text; empty, with v
// unchanged, when v doesn't start with one.
std::string_view consumeToken(std::string_view& v) {
  size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  std::string_view tok = v.substr(0, n);
  v.remove_prefix(n);
  return tok;
}

// A token or a quoted string; nullopt when neither stands at the start of v.
std::optional<std::string> consumeValue(std::string_view& v) {
  if (v.empty()) return std::nullopt;
  if (v[0] != '"') {
    std::string_view tok = consumeToken(v);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  // On success v is left just after the closing quote, where the caller looks for the next ";".
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      v.remove_prefix(i + 1);
      return out;
    }
    // A backslash before any other character is kept, so "C:\dir\a.txt" in quotes keeps its
    // backslashes, while \" becomes a quote.
    if (c == '\\' && i + 1 < v.size() && kTSpecials.find(v[i + 1]) != std::string_view::npos) {
      out.push_back(v[++i]);
      continue;
    }
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;  // unterminated
}

Result<std::string> percentHexUnescape(std::string_view s) { return PathUnescape(s); }

// charset'language'percent-encoded text -> UTF-8.
std::optional<std::string> decode2231(std::string_view v) {
  // UTF-8'en'%C3%A4.txt gives "ä.txt": the character set is read, the language is skipped. A
  // missing quote or an empty text gives nullopt.
  const size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  const size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset(v.substr(0, q1));
  for (char& c : charset) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view encoded = v.substr(q2 + 1);
  if (encoded.empty()) return std::nullopt;
  auto bytes = percentHexUnescape(encoded);
  if (!bytes) return std::nullopt;
  if (charset == "utf-8" || charset == "us-ascii") return *bytes;
  if (charset == "iso-8859-1") {
    std::string out;
    // A Latin-1 byte is its own code point: 0xE9 becomes U+00E9, two bytes in UTF-8. Without the
    // cast a signed char would turn negative.
    for (char c : *bytes) AppendRune(out, static_cast<unsigned char>(c));
    return out;
  }
  return std::nullopt;  // other character sets are not decoded
}

bool validMediaType(std::string_view t) {
  // The part after "/" is optional, because Content-Disposition has a single word such as
  // "attachment" there.
  std::string_view rest = t;
  if (consumeToken(rest).empty()) return false;
  if (rest.empty()) return true;
  if (rest[0] != '/') return false;
  rest.remove_prefix(1);
  return !consumeToken(rest).empty() && rest.empty();
}

std::optional<int64_t> parseDecimal(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be a number that fits int64_t; 9223372036854775808 is one too many and
  // gives nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<MediaType> parseMediaType(std::string_view value) {
  MediaType mt;
  const size_t semi = value.find(';');
  std::string type(TrimSpace(value.substr(0, semi)));
  for (char& c : type) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (!validMediaType(type)) return Fail("mime: invalid media type");
  mt.Type = std::move(type);

  // name -> (full key -> value) for RFC 2231 keys ("name*", "name*0", "name*1*").
  std::map<std::string, std::map<std::string, std::string>> continued;
  // At each turn v starts at the ";" before the next parameter, perhaps after white space; without
  // parameters it is empty and the loop is skipped.
  std::string_view v = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  while (!v.empty()) {
    std::string_view rest = trimLeftMIME(v);
    if (rest.empty()) break;
    if (rest[0] != ';') return Fail("mime: invalid media parameter");
    rest = trimLeftMIME(rest.substr(1));
    std::string_view probe = rest;
    std::string key(consumeToken(probe));
    for (char& c : key) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (key.empty()) {
      if (TrimSpace(rest).empty()) break;  // a trailing ";"
      return Fail("mime: invalid media parameter");
    }
    probe = trimLeftMIME(probe);
    if (probe.empty() || probe[0] != '=') return Fail("mime: invalid media parameter");
    probe = trimLeftMIME(probe.substr(1));
    auto val = consumeValue(probe);
    if (!val) return Fail("mime: invalid media parameter");
    v = probe;

    std::map<std::string, std::string>* target = &mt.Params;
    // Keys with a star wait under their base name until all are read, since their pieces may come
    // in any order.
    if (const size_t star = key.find('*'); star != std::string::npos)
      target = &continued[key.substr(0, star)];
    // A repeated key is accepted with the same value and fails with another. Keys are in lower
    // case by now, so "Filename" and "filename" are the same key.
    if (auto it = target->find(key); it != target->end() && it->second != *val) {
      return Fail("mime: duplicate parameter name");
    }
    (*target)[key] = std::move(*val);
  }

  for (const auto& [name, pieces] : continued) {
    // The one-piece form wins over numbered pieces and, when it decodes, replaces a plain
    // parameter of that name. When it doesn't decode, the plain one stays.
    if (auto single = pieces.find(name + "*"); single != pieces.end()) {
      if (auto decoded = decode2231(single->second)) mt.Params[name] = std::move(*decoded);
      continue;
    }
    std::string joined;
    bool any = false;
    // Pieces are joined from 0 up to the first gap: with 0, 1 and 3 present, 3 is dropped.
    for (int n = 0;; ++n) {
      const std::string plain = name + "*" + std::to_string(n);
      if (auto it = pieces.find(plain); it != pieces.end()) {
        any = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(plain + "*");
      if (it == pieces.end()) break;
      any = true;
      // Only piece 0 carries the character set and language: filename*0*=UTF-8''a%20 and
      // filename*1=b.txt join to "a b.txt".
      if (n == 0) {
        if (auto decoded = decode2231(it->second)) joined += *decoded;
      } else if (auto decoded = percentHexUnescape(it->second)) {
        joined += *decoded;
      }
    }
    if (any) mt.Params[name] = std::move(joined);
  }
  return mt;
}

std::string filenameFrom(std::string_view value) {
  if (value.empty()) return {};
  if (auto mt = parseMediaType(value)) {
    if (auto it = mt->Params.find("filename"); it != mt->Params.end()) return it->second;
  }
  // Reached when the header doesn't parse or has no filename parameter; one stray word after a
  // quoted name is enough to fail the strict parse.
  static constexpr std::string_view kExtended = "filename*=UTF-8''";
  if (const size_t at = value.find(kExtended); at != std::string_view::npos) {
    std::string_view rest = value.substr(at + kExtended.size());
    rest = TrimSpace(rest.substr(0, rest.find(';')));
    if (auto decoded = PathUnescape(rest)) return *decoded;
  }
  std::string name;
  if (RE2::PartialMatch(value, plainFilenameRE(), &name)) return name;
  return {};
}

namespace {

// True when an end tag "</form" follows offset in the source.
bool formEndTagAfter(std::string_view source, size_t offset) {
  if (offset == std::string_view::npos) return false;
  for (size_t at = source.find("</", offset); at != std::string_view::npos; at = source.find("</", at + 2)) {
    std::string_view name = source.substr(at + 2, 4);
    // With fewer than four characters left, no later end tag can match either.
    if (name.size() < 4) return false;
    bool match = true;
    for (size_t i = 0; i < 4; ++i) {
      char c = name[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != "form"[i]) match = false;
    }
    // The character after the name must end it, so "</formula>" doesn't count; a source that stops
    // right after "</form" does.
    const char after = at + 6 < source.size() ? source[at + 6] : '>';
    if (match && (after == '>' || after == '/' || after == ' ' || after == '\t' || after == '\n' ||
                  after == '\r' || after == '\f')) {
      return true;
    }
  }
  return false;
}

// Collects the action and the hidden inputs of the form with the id "download-form". It keeps a
// view of the source, which must outlive it.
class DownloadFormWalker : public html::Visitor {
 public:
  explicit DownloadFormWalker(std::string_view source) : source_(source) {}

  bool Start(const html::Element& e) override {
    const std::string tag = e.Tag();
    if (tag == "form" && e.Attr("id") == std::optional<std::string>("download-form")) {
      inForm_ = true;
      action_ = e.Attr("action").value_or("");
      // The parser closes a form the page never closed; such a form is incomplete.
      closed_ = formEndTagAfter(source_, e.SourceOffset());
    } else if (tag == "input" && inForm_) {
      const std::string name = e.Attr("name").value_or("");
      const std::string type = e.Attr("type").value_or("");
      // Inputs without a type count as hidden; buttons and other types are left out. A repeated
      // name keeps its last value.
      if (!name.empty() && (type.empty() || type == "hidden")) params_[name] = e.Attr("value").value_or("");
    }
    return true;
  }

  bool End(const html::Element& e) override {
    if (!inForm_ || e.Tag() != "form") return true;
    complete_ = closed_;
    return false;
  }

  bool inForm_ = false;
  bool complete_ = false;
  bool closed_ = false;
  std::string_view source_;
  std::string action_;
  std::map<std::string, std::string> params_;
};

}  // namespace

std::string parseDownloadForm(std::string_view body, std::string_view pageURL) {
  // Too deep to parse in reasonable time: no Google page is, so no form.
  if (html::NestingDepth(body, kMaxPageDepth) > kMaxPageDepth) return {};
  html::Document doc(body);
  DownloadFormWalker walker(doc.Source());
  doc.Walk(walker);
  if (!walker.complete_ || walker.action_.empty()) return {};
  auto action = ParseURL(walker.action_);
  if (!action) return {};
  URL target = *action;
  // A relative action such as "/download" needs the page's address to become a full URL; without a
  // usable one the action stays as written.
  if (!pageURL.empty()) {
    if (auto page = ParseURL(pageURL)) target = ResolveReference(*page, *action);
  }
  // The action's own query is kept and the form's inputs are set over it, as a browser's GET form
  // would need them sent.
  Values query = target.Query();
  for (const auto& [name, value] : walker.params_) query.Set(name, value);
  target.rawQuery = query.Encode();
  target.forceQuery = false;
  return target.String();
}

// At most one of the two results is filled, the next address or the message; both are empty when
// the page offers neither.
ConfirmPage parseConfirmPage(std::string_view body, std::string_view pageURL) {
  if (std::string next = parseDownloadForm(body, pageURL); !next.empty()) return {std::move(next), {}};

  std::string href;
  if (RE2::PartialMatch(body, ucHrefRE(), &href)) {
    // The attribute is raw HTML, where "&amp;id=" stands for "&id="; undecoded, the parameters
    // after the first would get wrong names.
    if (href.find('&') != std::string::npos) href = html::DecodeEntities(href);
    if (auto ref = ParseURL(href)) {
      std::optional<URL> base;
      if (!pageURL.empty()) {
        if (auto page = ParseURL(pageURL)) base = std::move(*page);
      }
      if (!base) base = *ParseURL("https://" + std::string(kDriveHost) + "/");
      return {ResolveReference(*base, *ref).String(), {}};
    }
  }

  std::string escaped;
  if (RE2::PartialMatch(body, downloadURLRE(), &escaped)) {
    // A value that can't be unescaped is passed over, and the caption is tried instead.
    if (auto url = jsUnescape(escaped)) return {std::move(*url), {}};
  }

  std::string caption;
  if (RE2::PartialMatch(body, subcaptionRE(), &caption)) {
    // Tags go before entities are decoded, so a "&lt;" in the text can't turn into something that
    // looks like a tag and be removed.
    RE2::GlobalReplace(&caption, tagRE(), "");
    if (caption.find('&') != std::string::npos) caption = html::DecodeEntities(caption);
    return {{}, std::string(TrimSpace(caption))};
  }
  return {};
}

bool quotaPage(std::string_view body) {
  // The body is put in lower case first, so the phrases here must be in lower case too. They are
  // searched for anywhere in it, so this is meant for pages, not for a file's content.
  const std::string lower = lowerText(body);
  for (std::string_view needle :
       {"too many users have viewed or downloaded this file", "download quota", "quota exceeded"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

bool isDownloadPage(std::string_view contentType, bool hasContentDisposition) {
  // Only the start is compared, so "text/html; charset=utf-8" matches as well.
  return contentType.starts_with("text/html") && !hasContentDisposition;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
  std::string first;
  std::string last;
  std::string total;
  if (!RE2::FullMatch(value, contentRangeRE(), &first, &last, &total)) return std::nullopt;
  auto f = parseDecimal(first);
  auto l = parseDecimal(last);
  if (!f || !l) return std::nullopt;
  ContentRange r{*f, *l, -1};
  if (total != "*") {
    auto t = parseDecimal(total);
    if (!t) return std::nullopt;
    r.Total = *t;
  }
  return r;
}

}  // namespace solvane::gdrive
