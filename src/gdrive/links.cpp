#include "gdrive/links.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "gdrive/sanitize.h"

namespace solvane::gdrive {

namespace {

// Compiled once; RE2 objects are safe to share between threads.
const RE2& separatorRE() {
  static const RE2 re("[\\s,;]+");
  return re;
}
const RE2& bareIDRE() {
  static const RE2 re("^[-\\w]{10,}$");
  return re;
}
const RE2& folderPathRE() {
  static const RE2 re("^/drive/(?:u/\\d+/)?(?:mobile/)?folders/([-\\w]+)");
  return re;
}
const RE2& filePathRE() {
  static const RE2 re("^/file/(?:u/\\d+/)?d/([-\\w]+)");
  return re;
}
const RE2& docsPathRE() {
  static const RE2 re("^/(document|spreadsheets|presentation|drawings|forms)/(?:u/\\d+/)?d/(e/)?([-\\w]+)");
  return re;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Characters a host may hold unescaped (besides bytes >= 0x80).
bool hostCharOK(char c) {
  if (isAlnum(c)) return true;
  return std::string_view("-_.~!$&'()*+,;=:[]<>\"").find(c) != std::string_view::npos;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> unescapeHost(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return Fail("invalid URL escape in host");
      }
      // Only escapes of non-ASCII bytes (and "%25") are allowed in a host.
      if (unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return Fail("invalid URL escape in host");
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80 && !hostCharOK(c)) return Fail("invalid character in host name");
    out.push_back(c);
  }
  return out;
}

Status checkHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return Fail("missing ']' in host");
    if (!validOptionalPort(host.substr(close + 1))) return Fail("invalid port after host");
    return Ok();
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return Fail("invalid port after host");
  }
  SOLVANE_TRY(unescapeHost(host));
  return Ok();
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return isAlnum(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in == "/.." ? std::string_view("/") : in.substr(3);
      const size_t slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
      if (in.empty()) break;
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      const size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      const size_t n = next == std::string_view::npos ? in.size() : next;
      out.append(in.substr(0, n));
      in.remove_prefix(n);
    }
  }
  return out;
}

// Escapes what may not stand unescaped in a path of a URL's text form.
std::string escapePathText(std::string_view raw) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : raw) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7F || std::string_view("\"<>\\^`{|}").find(c) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

// ---- query values ----

std::string QueryValues::Get(const std::string& key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

void QueryValues::Set(const std::string& key, std::string value) { values_[key] = {std::move(value)}; }

void QueryValues::Add(const std::string& key, std::string value) { values_[key].push_back(std::move(value)); }

bool QueryValues::Has(const std::string& key) const { return values_.contains(key); }

std::string QueryValues::Encode() const {
  std::string out;
  for (const auto& [key, list] : values_) {
    const std::string k = queryEscape(key);
    for (const auto& v : list) {
      if (!out.empty()) out.push_back('&');
      out.append(k).append("=").append(queryEscape(v));
    }
  }
  return out;
}

QueryValues parseQuery(std::string_view raw) {
  QueryValues q;
  while (!raw.empty()) {
    const size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    const size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    q.Add(*key, std::move(*value));
  }
  return q;
}

std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isAlnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      const auto b = static_cast<unsigned char>(c);
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  return out;
}

Result<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || unhex(s[i + 1]) < 0 || unhex(s[i + 2]) < 0) {
        return Fail("invalid URL escape \"" + std::string(s.substr(i, std::min<size_t>(3, s.size() - i))) +
                    "\"");
      }
      out.push_back(static_cast<char>(unhex(s[i + 1]) * 16 + unhex(s[i + 2])));
      i += 2;
    } else if (s[i] == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ---- URLs ----

std::string WebURL::Hostname() const {
  std::string_view h = Host;
  if (const size_t colon = h.rfind(':');
      colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    h = h.substr(0, colon);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return std::string(h);
}

std::string WebURL::String() const {
  std::string out;
  if (!Scheme.empty()) out.append(Scheme).append(":");
  if (!Opaque.empty()) {
    out.append(Opaque);
  } else {
    if (HasAuthority || !Host.empty() || HasUser) {
      out.append("//");
      if (HasUser) out.append(User).append("@");
      out.append(Host);
    }
    std::string path = escapePathText(RawPath);
    if (!path.empty() && path[0] != '/' && (HasAuthority || !Host.empty())) path.insert(0, "/");
    out.append(path);
  }
  if (ForceQuery || !RawQuery.empty()) out.append("?").append(RawQuery);
  if (HasFragment) out.append("#").append(RawFragment);
  return out;
}

Result<WebURL> parseURL(std::string_view raw) {
  if (std::any_of(raw.begin(), raw.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return Fail("invalid control character in URL");
  }
  WebURL u;
  std::string_view rest = raw;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.HasFragment = true;
    u.RawFragment = std::string(rest.substr(hash + 1));
    SOLVANE_TRY(percentDecode(u.RawFragment, false));
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "."; anything else means none.
  for (size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail("missing protocol scheme");
      u.Scheme = lowerASCII(rest.substr(0, i));
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (rest.ends_with("?") && std::count(rest.begin(), rest.end(), '?') == 1) {
    u.ForceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    u.RawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    if (!u.Scheme.empty()) {
      u.Opaque = std::string(rest);
      return u;
    }
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return Fail("first path segment in URL cannot contain colon");
    }
  }
  if ((!u.Scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    authority = authority.substr(0, slash);
    u.HasAuthority = true;
    std::string_view host = authority;
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      if (!validUserinfo(authority.substr(0, at))) return Fail("invalid userinfo");
      u.HasUser = true;
      u.User = std::string(authority.substr(0, at));
      host = authority.substr(at + 1);
    }
    SOLVANE_TRY(checkHost(host));
    u.Host = std::string(host);
  }
  auto path = percentDecode(rest, false);
  if (!path) return Fail(path.error());
  u.Path = std::move(*path);
  u.RawPath = std::string(rest);
  return u;
}

WebURL resolveURL(const WebURL& base, const WebURL& ref) {
  WebURL out = ref;
  if (ref.Scheme.empty()) out.Scheme = base.Scheme;
  if (!ref.Scheme.empty() || ref.HasAuthority || ref.HasUser) {
    out.RawPath = removeDotSegments(ref.RawPath);
  } else if (!ref.Opaque.empty()) {
    return out;
  } else {
    out.HasAuthority = base.HasAuthority;
    out.Host = base.Host;
    out.HasUser = base.HasUser;
    out.User = base.User;
    out.Opaque.clear();
    if (ref.RawPath.empty()) {
      out.RawPath = base.RawPath;
      if (!ref.ForceQuery && ref.RawQuery.empty()) {
        out.RawQuery = base.RawQuery;
        out.ForceQuery = base.ForceQuery;
        if (!ref.HasFragment) {
          out.HasFragment = base.HasFragment;
          out.RawFragment = base.RawFragment;
        }
      }
    } else if (ref.RawPath[0] == '/') {
      out.RawPath = removeDotSegments(ref.RawPath);
    } else {
      std::string merged;
      if (base.HasAuthority && base.RawPath.empty()) {
        merged = "/" + ref.RawPath;
      } else {
        const size_t slash = base.RawPath.rfind('/');
        merged =
            (slash == std::string::npos ? std::string() : base.RawPath.substr(0, slash + 1)) + ref.RawPath;
      }
      out.RawPath = removeDotSegments(merged);
    }
  }
  auto decoded = percentDecode(out.RawPath, false);
  out.Path = decoded ? std::move(*decoded) : out.RawPath;
  return out;
}

// ---- links ----

bool isBareID(std::string_view s) { return RE2::FullMatch(s, bareIDRE()); }

std::optional<std::string> matchFolderPath(std::string_view path) {
  std::string id;
  if (!RE2::PartialMatch(path, folderPathRE(), &id)) return std::nullopt;
  return id;
}

std::optional<std::string> matchFilePath(std::string_view path) {
  std::string id;
  if (!RE2::PartialMatch(path, filePathRE(), &id)) return std::nullopt;
  return id;
}

std::optional<DocsPath> matchDocsPath(std::string_view path) {
  DocsPath m;
  re2::StringPiece e;
  if (!RE2::PartialMatch(path, docsPathRE(), &m.Word, &e, &m.ID)) return std::nullopt;
  m.Published = e.data() != nullptr;
  return m;
}

std::string mimeForDocsPath(std::string_view word) {
  if (word == "document") return "application/vnd.google-apps.document";
  if (word == "spreadsheets") return "application/vnd.google-apps.spreadsheet";
  if (word == "presentation") return "application/vnd.google-apps.presentation";
  if (word == "drawings") return "application/vnd.google-apps.drawing";
  if (word == "forms") return "application/vnd.google-apps.form";
  if (word.ends_with("s")) word.remove_suffix(1);
  return "application/vnd.google-apps." + std::string(word);
}

Result<Link> ParseLink(std::string_view text) {
  const std::string raw(trimSpace(text));
  Link link;
  link.Raw = raw;
  if (isBareID(raw)) {
    link.ID = raw;
    return link;
  }
  auto parsed = parseURL(raw.find("://") == std::string::npos ? "https://" + raw : raw);
  if (!parsed) return Fail("not a valid link: " + raw);
  const WebURL& u = *parsed;
  std::string host = lowerASCII(u.Hostname());
  if (host.starts_with("www.")) host.erase(0, 4);
  const QueryValues query = u.Query();
  link.ResourceKey = query.Get("resourcekey");
  std::string_view trimmedPath = u.Path;
  if (trimmedPath.ends_with("/")) trimmedPath.remove_suffix(1);

  if (host == kDocsHost) {
    if (auto m = matchDocsPath(u.Path)) {
      if (m->Published) {
        return Fail(std::string(
            "\"published to the web\" links are not supported; use the normal share link instead"));
      }
      if (m->Word == "forms") return Fail(std::string("Google Forms can't be downloaded"));
      link.ID = m->ID;
      link.Kind = LinkGoogleDoc;
      link.Mime = mimeForDocsPath(m->Word);
    } else if (trimmedPath == "/uc" || trimmedPath == "/open") {
      link.ID = query.Get("id");
    }
  } else if (host == kDriveHost || host == kUserContentHost) {
    if (auto folder = matchFolderPath(u.Path)) {
      link.ID = *folder;
      link.Kind = LinkFolder;
    } else if (auto file = matchFilePath(u.Path)) {
      link.ID = *file;
      link.Kind = LinkFile;
    } else if (trimmedPath == "/uc" || trimmedPath == "/download") {
      link.ID = query.Get("id");
      link.Kind = LinkFile;
    } else if (trimmedPath == "/folderview" || trimmedPath == "/embeddedfolderview") {
      link.ID = query.Get("id");
      link.Kind = LinkFolder;
    } else if (trimmedPath == "/open" || trimmedPath.empty()) {
      link.ID = query.Get("id");
    }
  } else {
    return Fail("not a Google Drive link: " + raw);
  }
  if (!isBareID(link.ID)) return Fail("couldn't find a file or folder ID in: " + raw);
  return link;
}

ParsedLinks ParseLinks(std::string_view text) {
  ParsedLinks out;
  static constexpr std::string_view kWrapping = "<>\"'()[]";
  auto handle = [&](std::string_view piece) {
    while (!piece.empty() && kWrapping.find(piece.front()) != std::string_view::npos) piece.remove_prefix(1);
    while (!piece.empty() && kWrapping.find(piece.back()) != std::string_view::npos) piece.remove_suffix(1);
    if (piece.empty()) return;
    auto link = ParseLink(piece);
    if (!link) {
      if (!out.Err) out.Err = link.error();
      return;
    }
    const bool seen =
        std::any_of(out.Links.begin(), out.Links.end(), [&](const Link& l) { return l.ID == link->ID; });
    if (!seen) out.Links.push_back(std::move(*link));
  };
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece sep;
  size_t pos = 0;
  while (pos <= text.size()) {
    if (!separatorRE().Match(input, pos, text.size(), RE2::UNANCHORED, &sep, 1)) {
      handle(text.substr(pos));
      break;
    }
    const size_t start = static_cast<size_t>(sep.data() - text.data());
    handle(text.substr(pos, start - pos));
    pos = start + sep.size();
  }
  if (out.Links.empty() && !out.Err) out.Err = Error("paste a Google Drive folder or file link");
  return out;
}

}  // namespace solvane::gdrive
