/*
 * Extracts Drive IDs from pasted text. ParseLinks cuts the text at separators, strips wrapping
 * characters and hands each piece to ParseLink, which accepts a bare ID directly or parses a URL
 * and chooses by host, then by path. The path matchers only cut an ID out and set no lower limit
 * on its length, so ParseLink tests the result with isBareID before returning it. The patterns are
 * function-local statics, built on first use.
 */
#include "gdrive/links.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>

#include "base/strings.h"

namespace solvane::gdrive {

namespace {

// Compiled once; RE2 objects are safe to share between threads.
const RE2& separatorRE() {
  static const RE2 re("[\\s,;]+");
  return re;
}
const RE2& bareIDRE() {
  // The whole text must be at least ten ASCII letters, digits, "_" or "-"; a URL fails on its dots
  // and slashes.
  static const RE2 re("^[-\\w]{10,}$");
  return re;
}
const RE2& folderPathRE() {
  // Anchored at the start only, so whatever follows the ID is ignored. "/drive/u/0/folders/ID" and
  // "/drive/mobile/folders/ID" both match.
  static const RE2 re("^/drive/(?:u/\\d+/)?(?:mobile/)?folders/([-\\w]+)");
  return re;
}
const RE2& filePathRE() {
  static const RE2 re("^/file/(?:u/\\d+/)?d/([-\\w]+)");
  return re;
}
const RE2& docsPathRE() {
  // The "(e/)?" group keeps a published link from matching with "e" as its ID: in
  // "/document/d/e/ID/pub" it takes "e/" and the last group takes ID.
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

}  // namespace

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
  // RE2 leaves a null data pointer for an optional group that took no part in the match.
  m.Published = e.data() != nullptr;
  return m;
}

std::string mimeForDocsPath(std::string_view word) {
  if (word == "document") return "application/vnd.google-apps.document";
  if (word == "spreadsheets") return "application/vnd.google-apps.spreadsheet";
  if (word == "presentation") return "application/vnd.google-apps.presentation";
  if (word == "drawings") return "application/vnd.google-apps.drawing";
  if (word == "forms") return "application/vnd.google-apps.form";
  // Reached by words other than the five above: "maps" would give
  // "application/vnd.google-apps.map".
  if (word.ends_with("s")) word.remove_suffix(1);
  return "application/vnd.google-apps." + std::string(word);
}

Result<Link> ParseLink(std::string_view text) {
  const std::string raw(TrimSpace(text));
  Link link;
  link.Raw = raw;
  if (isBareID(raw)) {
    link.ID = raw;
    return link;
  }
  auto parsed = ParseURL(raw.find("://") == std::string::npos ? "https://" + raw : raw);
  if (!parsed) return Fail("not a valid link: " + raw);
  const URL& u = *parsed;
  std::string host = lowerASCII(u.host);
  if (host.starts_with("www.")) host.erase(0, 4);
  const Values query = u.Query();
  link.ResourceKey = query.Get("resourcekey");
  // Drops one final slash, so "/uc/" equals "/uc" and "/" becomes empty. It is a view into u.path,
  // which lives as long as parsed.
  std::string_view trimmedPath = u.path;
  if (trimmedPath.ends_with("/")) trimmedPath.remove_suffix(1);

  if (host == kDocsHost) {
    if (auto m = matchDocsPath(u.path)) {
      if (m->Published) {
        return Fail(std::string(
            "\"published to the web\" links are not supported; use the normal share link instead"));
      }
      if (m->Word == "forms") return Fail(std::string("Google Forms can't be downloaded"));
      link.ID = m->ID;
      link.Kind = LinkGoogleDoc;
      link.Mime = mimeForDocsPath(m->Word);
    } else if (trimmedPath == "/uc" || trimmedPath == "/open") {
      // Kind stays LinkUnknown on this host, while "/uc" on the Drive hosts below means LinkFile.
      link.ID = query.Get("id");
    }
  } else if (host == kDriveHost || host == kUserContentHost) {
    if (auto folder = matchFolderPath(u.path)) {
      link.ID = *folder;
      link.Kind = LinkFolder;
    } else if (auto file = matchFilePath(u.path)) {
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
  // One check for all URL branches: the ID is empty when no path matched or "id" is missing, and
  // "/file/d/abc" yields "abc", which is too short.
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
      // Keeps the first error only and goes on, so one bad piece doesn't lose the links after it.
      if (!out.Err) out.Err = link.error();
      return;
    }
    // Compares IDs alone: a bare ID followed by a folder link to the same item stays LinkUnknown,
    // without the later link's resource key.
    const bool seen =
        std::any_of(out.Links.begin(), out.Links.end(), [&](const Link& l) { return l.ID == link->ID; });
    if (!seen) out.Links.push_back(std::move(*link));
  };
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece sep;
  size_t pos = 0;
  // For "ID1, ID2" the separator is found at 3, "ID1" is handled and pos becomes 5; the next
  // search finds none and the rest, "ID2", is handled. A separator has at least one character, so
  // pos grows each round.
  while (pos <= text.size()) {
    if (!separatorRE().Match(input, pos, text.size(), RE2::UNANCHORED, &sep, 1)) {
      handle(text.substr(pos));
      break;
    }
    // sep points into text's own buffer, which makes the pointer difference a byte offset.
    const size_t start = static_cast<size_t>(sep.data() - text.data());
    handle(text.substr(pos, start - pos));
    pos = start + sep.size();
  }
  // Only separators and wrapping characters were pasted, or nothing.
  if (out.Links.empty() && !out.Err) out.Err = Error("paste a Google Drive folder or file link");
  return out;
}

}  // namespace solvane::gdrive
