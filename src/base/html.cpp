#include "base/html.h"

#include <gumbo.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <initializer_list>
#include <unordered_map>
#include <utility>
#include <vector>

namespace solvane::html {

namespace {

const GumboNode* asNode(const void* p) { return static_cast<const GumboNode*>(p); }

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

bool isHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

GumboOutput* parse(const std::string& text) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;  // errors are not wanted; don't keep them
  return gumbo_parse_with_options(&options, text.data(), text.size());
}

// One attribute as written in a start tag, value not yet decoded.
struct RawAttr {
  std::string name;  // lower-cased
  std::string_view value;
};

// Calls f(name as written, raw value) for each attribute in the source text
// of a start tag ("<a x=1 y='2'>"), following the HTML tokenizer's
// attribute rules.
template <typename F>
void eachAttribute(std::string_view tag, F&& f) {
  size_t i = 0;
  if (i < tag.size() && tag[i] == '<') ++i;
  while (i < tag.size() && !isHTMLSpace(tag[i]) && tag[i] != '/' && tag[i] != '>') ++i;  // tag name
  while (i < tag.size() && tag[i] != '>') {
    if (isHTMLSpace(tag[i]) || tag[i] == '/') {
      ++i;
      continue;
    }
    const size_t nameStart = i++;  // a first "=" belongs to the name
    while (i < tag.size() && !isHTMLSpace(tag[i]) && tag[i] != '/' && tag[i] != '>' && tag[i] != '=') ++i;
    const std::string_view name = tag.substr(nameStart, i - nameStart);
    std::string_view value;
    size_t j = i;
    while (j < tag.size() && isHTMLSpace(tag[j])) ++j;
    if (j < tag.size() && tag[j] == '=') {
      i = j + 1;
      while (i < tag.size() && isHTMLSpace(tag[i])) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        const char quote = tag[i++];
        const size_t end = tag.find(quote, i);
        const size_t stop = end == std::string_view::npos ? tag.size() : end;
        value = tag.substr(i, stop - i);
        i = end == std::string_view::npos ? tag.size() : end + 1;
      } else {
        const size_t start = i;
        while (i < tag.size() && !isHTMLSpace(tag[i]) && tag[i] != '>') ++i;
        value = tag.substr(start, i - start);
      }
    }
    f(name, value);
  }
}

// The attributes of a start tag's source text, names lower-cased.
std::vector<RawAttr> scanAttributes(std::string_view tag) {
  std::vector<RawAttr> out;
  eachAttribute(tag, [&](std::string_view name, std::string_view value) {
    out.push_back(RawAttr{lowerASCII(name), value});
  });
  return out;
}

// Decodes character references of a double-quoted attribute value.
std::string decodeAttrValue(std::string_view raw) {
  std::string src = "<a x=\"";
  for (char c : raw) {
    if (c == '"') {
      src += "&quot;";
    } else {
      src += c;
    }
  }
  src += "\">";
  GumboOutput* out = parse(src);
  std::string value;
  // html > body > a
  const GumboNode* root = out->root;
  for (unsigned i = 0; i < root->v.element.children.length; ++i) {
    const auto* child = static_cast<const GumboNode*>(root->v.element.children.data[i]);
    if (child->type != GUMBO_NODE_ELEMENT || child->v.element.tag != GUMBO_TAG_BODY) continue;
    for (unsigned k = 0; k < child->v.element.children.length; ++k) {
      const auto* a = static_cast<const GumboNode*>(child->v.element.children.data[k]);
      if (a->type != GUMBO_NODE_ELEMENT) continue;
      if (const GumboAttribute* x = gumbo_get_attribute(&a->v.element.attributes, "x")) value = x->value;
    }
  }
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return value;
}

bool isTextNode(const GumboNode* n) {
  return n->type == GUMBO_NODE_TEXT || n->type == GUMBO_NODE_WHITESPACE || n->type == GUMBO_NODE_CDATA;
}

bool isElementNode(const GumboNode* n) {
  return n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE;
}

// Appends the text of every node below n (iteratively: pages may nest deeply).
void collectText(const GumboNode* n, std::string& out) {
  std::vector<const GumboNode*> stack{n};
  while (!stack.empty()) {
    const GumboNode* cur = stack.back();
    stack.pop_back();
    if (isTextNode(cur)) {
      out += cur->v.text.text;
    } else if (isElementNode(cur) || cur->type == GUMBO_NODE_DOCUMENT) {
      const GumboVector& kids =
          cur->type == GUMBO_NODE_DOCUMENT ? cur->v.document.children : cur->v.element.children;
      for (unsigned i = kids.length; i-- > 0;) stack.push_back(static_cast<const GumboNode*>(kids.data[i]));
    }
  }
}

bool isASCIIAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What NestingDepth needs to know of an element, from its name.
enum : uint32_t {
  kVoid = 1u << 0,         // never has content
  kRawText = 1u << 1,      // content is text up to its end tag (noscript is not: gumbo parses it)
  kPlaintext = 1u << 2,    // the rest of the text is its content
  kDocument = 1u << 3,     // html, head, body: opened once, never closed by an end tag
  kForeign = 1u << 4,      // svg, math: self-closing counts inside
  kTableEnd = 1u << 5,     // its end tag is looked up in table scope
  kBoundary = 1u << 6,     // a boundary of the default scope
  kTableBound = 1u << 7,   // a boundary of table scope
  kListBound = 1u << 8,    // a further boundary of list item scope (ol, ul)
  kButtonBound = 1u << 9,  // a further boundary of button scope
  // What an element is as an open sibling that some start tags close...
  kIsP = 1u << 10,
  kIsLi = 1u << 11,
  kIsDdDt = 1u << 12,
  kIsCell = 1u << 13,
  kIsRow = 1u << 14,
  kIsSection = 1u << 15,
  kIsOption = 1u << 16,
  kIsOptgroup = 1u << 17,
  kIsA = 1u << 18,
  kIsButton = 1u << 19,
  kIsHeading = 1u << 20,
  // ...and which of those its own start tag closes.
  kClosesP = 1u << 21,
  kSpecial = 1u << 22,    // stops an end tag that closes nothing in particular
  kScopedEnd = 1u << 23,  // its end tag is looked up in a scope
  kAddrDivP = 1u << 24,   // address, div, p: passed over when looking for an open li, dd or dt
  kIsTable = 1u << 25,
  kTablePart = 1u << 26,   // a start tag that means nothing outside a table
  kFormatting = 1u << 27,  // reopened by the parser when closed by another element's end
};

uint32_t classify(std::string_view name) {
  static const std::unordered_map<std::string_view, uint32_t> table = [] {
    std::unordered_map<std::string_view, uint32_t> m;
    auto add = [&](std::initializer_list<std::string_view> names, uint32_t flags) {
      for (std::string_view n : names) m[n] |= flags;
    };
    add({"area", "base", "basefont", "bgsound", "br", "col", "embed", "frame", "hr", "img", "input", "keygen",
         "link", "meta", "param", "source", "track", "wbr"},
        kVoid);
    add({"script", "style", "xmp", "iframe", "noembed", "noframes", "textarea", "title"}, kRawText);
    add({"plaintext"}, kPlaintext);
    add({"html", "head", "body"}, kDocument);
    add({"svg", "math"}, kForeign);
    add({"table", "tbody", "thead", "tfoot", "tr", "td", "th", "caption"}, kTableEnd);
    add({"applet", "caption", "table", "td", "th", "marquee", "object", "template", "foreignobject", "desc",
         "title", "mi", "mo", "mn", "ms", "mtext", "annotation-xml"},
        kBoundary);
    add({"table", "template"}, kTableBound);
    add({"ol", "ul"}, kListBound);
    add({"button"}, kButtonBound);
    add({"p"}, kIsP);
    add({"li"}, kIsLi);
    add({"dd", "dt"}, kIsDdDt);
    add({"td", "th"}, kIsCell);
    add({"tr"}, kIsRow);
    add({"tbody", "thead", "tfoot"}, kIsSection);
    add({"option"}, kIsOption);
    add({"optgroup"}, kIsOptgroup);
    add({"a"}, kIsA);
    add({"button"}, kIsButton);
    add({"h1", "h2", "h3", "h4", "h5", "h6"}, kIsHeading);
    add({"address", "div", "p"}, kAddrDivP);
    add({"table"}, kIsTable);
    add({"a", "b", "big", "code", "em", "font", "i", "nobr", "s", "small", "strike", "strong", "tt", "u"},
        kFormatting);
    add({"caption", "col", "colgroup", "tbody", "thead", "tfoot", "tr", "td", "th"}, kTablePart);
    add({"address",
         "applet",
         "area",
         "article",
         "aside",
         "base",
         "basefont",
         "bgsound",
         "blockquote",
         "body",
         "br",
         "button",
         "caption",
         "center",
         "col",
         "colgroup",
         "dd",
         "details",
         "dir",
         "div",
         "dl",
         "dt",
         "embed",
         "fieldset",
         "figcaption",
         "figure",
         "footer",
         "form",
         "frame",
         "frameset",
         "h1",
         "h2",
         "h3",
         "h4",
         "h5",
         "h6",
         "head",
         "header",
         "hgroup",
         "hr",
         "html",
         "iframe",
         "img",
         "input",
         "keygen",
         "li",
         "link",
         "listing",
         "main",
         "marquee",
         "menu",
         "meta",
         "nav",
         "noembed",
         "noframes",
         "noscript",
         "object",
         "ol",
         "p",
         "param",
         "plaintext",
         "pre",
         "script",
         "search",
         "section",
         "select",
         "source",
         "style",
         "summary",
         "table",
         "tbody",
         "td",
         "template",
         "textarea",
         "tfoot",
         "th",
         "thead",
         "title",
         "tr",
         "track",
         "ul",
         "wbr",
         "xmp",
         "mi",
         "mo",
         "mn",
         "ms",
         "mtext",
         "annotation-xml",
         "foreignobject",
         "desc"},
        kSpecial);
    add({"address", "article", "aside",    "blockquote", "button", "center", "details", "dialog",  "dir",
         "div",     "dl",      "fieldset", "figcaption", "figure", "footer", "header",  "hgroup",  "listing",
         "main",    "menu",    "nav",      "ol",         "pre",    "search", "section", "summary", "ul",
         "form",    "p",       "li",       "dd",         "dt",     "h1",     "h2",      "h3",      "h4",
         "h5",      "h6",      "applet",   "marquee",    "object", "table",  "tbody",   "thead",   "tfoot",
         "tr",      "td",      "th",       "caption"},
        kScopedEnd);
    add({"address", "article", "aside",    "blockquote", "center", "details", "dialog", "dir",
         "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "form",   "header",
         "hgroup",  "main",    "menu",     "nav",        "ol",     "p",       "pre",    "section",
         "summary", "ul",      "listing",  "li",         "dd",     "dt",      "h1",     "h2",
         "h3",      "h4",      "h5",       "h6"},
        kClosesP);
    return m;
  }();
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

// The boundaries (as flags) an end tag can't close across: those of the scope
// its start tag is looked up in.
uint32_t scopeOf(std::string_view name, uint32_t flags) {
  if (flags & kTableEnd) return kTableBound;
  if (name == "li") return kBoundary | kListBound;
  if (name == "p") return kBoundary | kButtonBound;
  return kBoundary;
}

// The stack of open elements as NestingDepth models it. It never grows past
// the limit of the count, so looking through it is cheap.
class openElements {
 public:
  [[nodiscard]] size_t depth() const { return open_.size(); }
  [[nodiscard]] bool foreign() const { return open(kForeign); }
  [[nodiscard]] bool inTable() const { return open(kIsTable); }
  // Whether an element with one of these flags is open.
  [[nodiscard]] bool open(uint32_t flags) const {
    for (; flags != 0; flags &= flags - 1) {
      if (counts_[static_cast<size_t>(std::countr_zero(flags))] > 0) return true;
    }
    return false;
  }
  [[nodiscard]] uint32_t top() const { return open_.empty() ? 0 : open_.back().flags; }

  void push(std::string name, uint32_t flags) {
    count(flags, 1);
    open_.push_back({std::move(name), flags});
  }

  void pop() {
    count(open_.back().flags, -1);
    open_.pop_back();
  }

  // Pops the element at - 1 and all above it. Formatting elements above it
  // are remembered: the parser opens them again at the next text or tag.
  void popTo(size_t at) {
    const size_t first = pending_.size();
    while (open_.size() > at) {
      if (open_.back().flags & kFormatting) pending_.push_back(open_.back().name);
      pop();
    }
    std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(first), pending_.end());
    pop();
  }

  // Opens again the formatting elements misnested end tags closed (all of
  // them: the parser's limits on how many it keeps are left out, to count
  // high rather than low).
  void reconstruct() {
    for (std::string& name : pending_) {
      const uint32_t flags = classify(name);
      push(std::move(name), flags);
    }
    pending_.clear();
  }

  // Closes the innermost open element with one of the target flags and all
  // above it, unless one for which stops() holds comes first.
  template <class Stops>
  void closeFirst(uint32_t targets, Stops stops) {
    if (!open(targets)) return;  // spares the walk for the common case
    for (size_t at = open_.size(); at > 0; --at) {
      const uint32_t f = open_[at - 1].flags;
      if (f & targets) {
        popTo(at);
        return;
      }
      if (stops(f)) return;
    }
  }

  // What a start tag closes before it opens, as the parser does: an open "p"
  // in button scope for block elements, the list item, cell or row it
  // follows, an open "a" or "button"; and the table rows it implies.
  void startTag(uint32_t flags) {
    auto bounded = [](uint32_t stops) { return [stops](uint32_t f) { return (f & stops) != 0; }; };
    if (flags & kIsLi) closeFirst(kIsLi, [](uint32_t f) { return (f & kSpecial) && !(f & kAddrDivP); });
    if (flags & kIsDdDt) closeFirst(kIsDdDt, [](uint32_t f) { return (f & kSpecial) && !(f & kAddrDivP); });
    if (flags & kClosesP) closeFirst(kIsP, bounded(kBoundary | kButtonBound));
    if ((flags & kIsHeading) && (top() & kIsHeading)) pop();
    if (flags & (kIsCell | kIsRow | kIsSection)) closeFirst(kIsCell, bounded(kTableBound));
    if (flags & (kIsRow | kIsSection)) closeFirst(kIsRow, bounded(kTableBound));
    if (flags & kIsSection) closeFirst(kIsSection, bounded(kTableBound));
    if ((flags & kIsOption) && (top() & kIsOption)) pop();
    if (flags & kIsOptgroup) {
      if (top() & kIsOption) pop();
      if (top() & kIsOptgroup) pop();
    }
    if (flags & kIsA) closeFirst(kIsA, bounded(kSpecial));
    if (flags & kIsButton) closeFirst(kIsButton, bounded(kBoundary));
    // A cell or row straight in a table gets the row and body the parser adds.
    if ((flags & (kIsCell | kIsRow)) && (top() & kIsTable)) push("tbody", classify("tbody"));
    if ((flags & kIsCell) && (top() & kIsSection)) push("tr", classify("tr"));
  }

  // An end tag: closes its innermost open element and all above it, unless
  // an element that stops it lies between: a boundary of its scope for end
  // tags looked up in one, else any special element (a "div" between keeps
  // "</span>" from closing the "span" below it).
  void close(std::string_view name, uint32_t flags) {
    const uint32_t stops = (flags & kScopedEnd) ? scopeOf(name, flags) : kSpecial;
    for (size_t at = open_.size(); at > 0; --at) {
      if (open_[at - 1].name == name) {
        popTo(at);
        return;
      }
      if (open_[at - 1].flags & stops) return;
    }
  }

 private:
  struct element {
    std::string name;
    uint32_t flags;
  };
  std::vector<element> open_;
  void count(uint32_t flags, int by) {
    for (; flags != 0; flags &= flags - 1) counts_[static_cast<size_t>(std::countr_zero(flags))] += by;
  }

  std::array<int, 32> counts_{};      // open elements by flag
  std::vector<std::string> pending_;  // formatting elements to open again
};

bool isTagSpace(char c) { return isHTMLSpace(c); }

// Finds the end of a raw text element's content: its end tag "</name" (any
// letter case) followed by a space, "/" or ">". npos when there is none.
size_t rawTextEnd(std::string_view html, size_t from, std::string_view name) {
  for (size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 2)) {
    const size_t after = i + 2 + name.size();
    if (after >= html.size()) return std::string_view::npos;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k) same = lowerASCII(html[i + 2 + k]) == name[k];
    if (same && (isTagSpace(html[after]) || html[after] == '/' || html[after] == '>')) return i;
  }
  return std::string_view::npos;
}

}  // namespace

size_t NestingDepth(std::string_view html, size_t limit) {
  openElements open;
  size_t deepest = 0;
  const size_t n = html.size();
  size_t i = 0;
  auto reached = [&](size_t d) {
    deepest = std::max(deepest, d);
    return deepest > limit;
  };
  size_t textFrom = 0;  // where the text since the last markup began
  while (i < n) {
    i = html.find('<', i);
    // Text reopens the formatting elements that misnested end tags closed.
    if ((i == std::string_view::npos ? n : i) > textFrom) {
      open.reconstruct();
      if (reached(open.depth())) return limit + 1;
      textFrom = i;
    }
    if (i == std::string_view::npos || i + 1 >= n) break;
    const char c = html[i + 1];
    if (c == '!') {
      if (html.substr(i + 2, 2) == "--") {  // comment
        size_t j = i + 4;
        if (j < n && html[j] == '>') {
          i = j + 1;
        } else if (html.substr(j, 2) == "->") {
          i = j + 2;
        } else {
          const size_t end1 = html.find("-->", j);
          const size_t end2 = html.find("--!>", j);
          if (end1 == std::string_view::npos && end2 == std::string_view::npos) break;
          i = end1 < end2 ? end1 + 3 : end2 + 4;
        }
      } else {  // doctype, CDATA or a bogus comment: up to the next ">"
        const size_t gt = html.find('>', i + 2);
        if (gt == std::string_view::npos) break;
        i = gt + 1;
      }
      textFrom = i;
      continue;
    }
    if (c == '?') {
      const size_t gt = html.find('>', i + 2);
      if (gt == std::string_view::npos) break;
      i = textFrom = gt + 1;
      continue;
    }
    const bool end = c == '/';
    size_t j = end ? i + 2 : i + 1;
    if (j >= n) break;
    if (!isASCIIAlpha(html[j])) {
      if (end) {  // "</>" is dropped; "</" and anything else is a bogus comment
        const size_t gt = html.find('>', j);
        if (gt == std::string_view::npos) break;
        i = textFrom = gt + 1;
      } else {
        i = i + 1;  // a "<" in text
      }
      continue;
    }
    // The tag name, then its attributes up to the closing ">".
    const size_t nameStart = j;
    while (j < n && !isTagSpace(html[j]) && html[j] != '/' && html[j] != '>') ++j;
    std::string name = lowerASCII(html.substr(nameStart, j - nameStart));
    bool selfClosing = false;
    bool complete = false;
    while (j < n) {
      const char a = html[j];
      if (a == '>') {
        complete = true;
        ++j;
        break;
      }
      if (isTagSpace(a)) {
        ++j;
        continue;
      }
      if (a == '/') {
        if (j + 1 < n && html[j + 1] == '>') {
          selfClosing = true;
          complete = true;
          j += 2;
          break;
        }
        ++j;
        continue;
      }
      ++j;  // an attribute name; a first "=" belongs to it
      while (j < n && !isTagSpace(html[j]) && html[j] != '/' && html[j] != '>' && html[j] != '=') ++j;
      size_t k = j;
      while (k < n && isTagSpace(html[k])) ++k;
      if (k >= n || html[k] != '=') continue;
      j = k + 1;
      while (j < n && isTagSpace(html[j])) ++j;
      if (j < n && (html[j] == '"' || html[j] == '\'')) {
        const size_t close = html.find(html[j], j + 1);
        j = close == std::string_view::npos ? n : close + 1;
      } else {
        while (j < n && !isTagSpace(html[j]) && html[j] != '>') ++j;
      }
    }
    if (!complete) break;  // a tag cut off by the end of the text is dropped
    i = textFrom = j;

    const uint32_t flags = classify(name);
    if (end) {
      if (!(flags & kDocument)) open.close(name, flags);
      continue;
    }
    if (flags & (kDocument | kVoid)) continue;
    if (selfClosing && (open.foreign() || (flags & kForeign))) continue;
    if (!open.foreign()) {
      if ((flags & kTablePart) && !open.inTable()) continue;  // ignored, as by the parser
      open.startTag(flags);
      open.reconstruct();
      if (reached(open.depth())) return limit + 1;
      if (flags & (kRawText | kPlaintext)) {
        if (reached(open.depth() + 1)) return limit + 1;
        if (flags & kPlaintext) break;  // the rest is text
        const size_t close = rawTextEnd(html, i, name);
        if (close == std::string_view::npos) break;
        i = textFrom = close;  // its end tag is read next and closes nothing
        continue;
      }
    }
    open.push(std::move(name), flags);
    if (reached(open.depth())) return limit + 1;
  }
  return deepest;
}

namespace {

// Raw text elements: their content is text up to their own end tag; in the
// escapable ones (title, textarea) character references are decoded.
bool escapableRawText(std::string_view name) { return name == "title" || name == "textarea"; }

}  // namespace

std::optional<std::string> Tag::Attr(std::string_view name) const {
  std::optional<std::string_view> last;
  eachAttribute(source_, [&](std::string_view written, std::string_view value) {
    if (written.size() != name.size()) return;
    for (size_t k = 0; k < name.size(); ++k) {
      if (lowerASCII(written[k]) != lowerASCII(name[k])) return;
    }
    last = value;
  });
  if (!last) return std::nullopt;
  if (last->find('&') == std::string_view::npos && last->find('\0') == std::string_view::npos) {
    return std::string(*last);
  }
  return decodeAttrValue(*last);
}

namespace {

constexpr size_t kStopped = std::string_view::npos;

// Whether a start tag's content is raw text or plaintext, looked up only for
// names that can be one (most tags of a page are not).
uint32_t textKind(std::string_view name) {
  if (name.empty() || name.size() > 9) return 0;
  switch (name[0]) {
    case 'i':
    case 'n':
    case 'p':
    case 's':
    case 't':
    case 'x':
      return classify(name) & (kRawText | kPlaintext);
    default:
      return 0;
  }
}

}  // namespace

// Reads the tokens of html from its start. With last set it reads to the end
// (a tag or comment cut off by the end is dropped) and returns html's size.
// Otherwise more text follows: a token the end cuts off, and the text before
// the next markup, are left unread, and it returns where the unread part
// begins. A raw text element is read only once its end tag is there, so its
// start tag is never passed on twice. kStopped: the visitor ended the pass.
size_t TokenStream::tokenizeFrom(std::string_view html, TokenVisitor& v, bool last) {
  const size_t n = html.size();
  std::string decoded;
  // Passes text [from, to) on, decoded unless it is raw.
  auto text = [&](size_t from, size_t to, bool decode) {
    if (to <= from) return true;
    const std::string_view t = html.substr(from, to - from);
    if (!decode || t.find('&') == std::string_view::npos) return v.Text(t);
    decoded = DecodeEntities(t);
    return v.Text(decoded);
  };
  Tag tag;
  size_t i = 0;
  size_t textFrom = 0;
  // The end of the text, reached at markup that starts at `at`: at the very
  // end the text before it is passed on and what is left dropped; otherwise
  // that text waits with the markup, since the markup may turn out to be
  // text of the same run ("a < b"), and a run is passed on in the same calls
  // however the text was cut.
  auto reachedEnd = [&](size_t at) -> size_t {
    if (!last) return textFrom;
    if (!text(textFrom, at, true)) return kStopped;
    return n;
  };
  while (i < n) {
    i = html.find('<', i);
    if (i == std::string_view::npos) break;
    if (i + 1 >= n) {
      if (last) break;
      return reachedEnd(i);
    }
    const char c = html[i + 1];
    size_t next = std::string_view::npos;  // where the text after this markup begins
    if (c == '!') {
      if (html.substr(i + 2, 2) == "--") {  // comment
        const size_t j = i + 4;
        if (j < n && html[j] == '>') {
          next = j + 1;
        } else if (html.substr(j, 2) == "->") {
          next = j + 2;
        } else {
          const size_t end1 = html.find("-->", j);
          const size_t end2 = html.find("--!>", j);
          // An unclosed comment runs to the end.
          if (end1 == std::string_view::npos && end2 == std::string_view::npos) return reachedEnd(i);
          next = end1 < end2 ? end1 + 3 : end2 + 4;
        }
      } else {  // doctype, CDATA or a bogus comment: up to the next ">"
        const size_t gt = html.find('>', i + 2);
        if (gt == std::string_view::npos) return reachedEnd(i);
        next = gt + 1;
      }
      if (!text(textFrom, i, true)) return kStopped;
      i = textFrom = next;
      continue;
    }
    if (c == '?') {
      const size_t gt = html.find('>', i + 2);
      if (gt == std::string_view::npos) return reachedEnd(i);
      if (!text(textFrom, i, true)) return kStopped;
      i = textFrom = gt + 1;
      continue;
    }
    const bool end = c == '/';
    size_t j = end ? i + 2 : i + 1;
    if (j >= n) {
      if (last) break;
      return reachedEnd(i);
    }
    if (!isASCIIAlpha(html[j])) {
      if (end) {  // "</>" is dropped; "</" and anything else is a bogus comment
        const size_t gt = html.find('>', j);
        if (gt == std::string_view::npos) return reachedEnd(i);
        if (!text(textFrom, i, true)) return kStopped;
        i = textFrom = gt + 1;
      } else {
        i = i + 1;  // a "<" in text
      }
      continue;
    }
    // The tag name, then its attributes up to the closing ">".
    const size_t nameStart = j;
    while (j < n && !isTagSpace(html[j]) && html[j] != '/' && html[j] != '>') ++j;
    tag.name_.assign(html.substr(nameStart, j - nameStart));
    for (char& ch : tag.name_) ch = lowerASCII(ch);
    tag.selfClosing_ = false;
    bool complete = false;
    while (j < n) {
      const char a = html[j];
      if (a == '>') {
        complete = true;
        ++j;
        break;
      }
      if (isTagSpace(a)) {
        ++j;
        continue;
      }
      if (a == '/') {
        if (j + 1 < n && html[j + 1] == '>') {
          tag.selfClosing_ = true;
          complete = true;
          j += 2;
          break;
        }
        ++j;
        continue;
      }
      ++j;  // an attribute name; a first "=" belongs to it
      while (j < n && !isTagSpace(html[j]) && html[j] != '/' && html[j] != '>' && html[j] != '=') ++j;
      size_t k = j;
      while (k < n && isTagSpace(html[k])) ++k;
      if (k >= n || html[k] != '=') continue;
      j = k + 1;
      while (j < n && isTagSpace(html[j])) ++j;
      if (j < n && (html[j] == '"' || html[j] == '\'')) {
        const size_t close = html.find(html[j], j + 1);
        j = close == std::string_view::npos ? n : close + 1;
      } else {
        while (j < n && !isTagSpace(html[j]) && html[j] != '>') ++j;
      }
    }
    if (!complete) return reachedEnd(i);  // a tag cut off by the end of the text is dropped
    const uint32_t flags = end ? 0 : textKind(tag.name_);
    // Raw text runs to its end tag, plaintext to the end of the text: both
    // wait until that is there.
    size_t close = std::string_view::npos;
    if (flags & kRawText) close = rawTextEnd(html, j, tag.name_);
    if (!last && ((flags & kPlaintext) || ((flags & kRawText) && close == std::string_view::npos))) {
      return reachedEnd(i);
    }
    if (!text(textFrom, i, true)) return kStopped;
    tag.source_ = html.substr(i, j - i);
    i = textFrom = j;
    if (end) {
      if (!v.EndTag(tag)) return kStopped;
      continue;
    }
    if (!v.StartTag(tag)) return kStopped;
    if (flags & kPlaintext) {
      text(i, n, false);
      return n;
    }
    if (flags & kRawText) {
      const bool decode = escapableRawText(tag.name_);
      if (close == std::string_view::npos) {
        text(i, n, decode);
        return n;
      }
      if (!text(i, close, decode)) return kStopped;
      i = textFrom = close;  // its end tag is read next
    }
  }
  if (!last) return textFrom;  // text runs on into what follows
  text(textFrom, n, true);
  return n;
}

void Tokenize(std::string_view html, TokenVisitor& v) { TokenStream::tokenizeFrom(html, v, true); }

void TokenStream::Feed(std::string_view piece) {
  if (stopped_ || piece.empty()) return;
  if (pending_.empty()) {
    // The usual case: nothing waits, the piece is read where it is.
    keep(piece, tokenizeFrom(piece, v_, false));
    return;
  }
  pending_.append(piece);
  if (pending_.size() < retryAt_) return;
  const size_t used = tokenizeFrom(pending_, v_, false);
  if (used == kStopped) {
    keep({}, kStopped);
  } else {
    pending_.erase(0, used);
    retryAt_ = 2 * pending_.size();
  }
}

void TokenStream::Finish() {
  if (stopped_) return;
  stopped_ = true;
  tokenizeFrom(pending_, v_, true);
  pending_.clear();
  pending_.shrink_to_fit();
}

void TokenStream::keep(std::string_view text, size_t used) {
  if (used == kStopped) {
    stopped_ = true;
    pending_.clear();
    return;
  }
  pending_.assign(text.substr(used));
  // A token left waiting is read again once what waits has doubled, so a
  // long one (a script, a comment) costs its length a few times, not once
  // per piece.
  retryAt_ = 2 * pending_.size();
}

std::string Element::Tag() const {
  const GumboElement& el = asNode(node_)->v.element;
  if (el.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(el.tag);
  GumboStringPiece piece = el.original_tag;
  if (piece.data == nullptr || piece.length == 0) return {};
  gumbo_tag_from_original_text(&piece);
  std::string_view name(piece.data, piece.length);
  size_t end = 0;
  while (end < name.size() && !isHTMLSpace(name[end]) && name[end] != '/' && name[end] != '>') ++end;
  return lowerASCII(name.substr(0, end));
}

std::optional<std::string> Element::Attr(std::string_view name) const {
  const GumboElement& el = asNode(node_)->v.element;
  const std::string want = lowerASCII(name);
  // gumbo keeps the first of repeated attributes; the written tag tells whether
  // there is a later one.
  if (el.original_tag.data != nullptr && el.original_tag.length > 0) {
    const auto raw = scanAttributes(std::string_view(el.original_tag.data, el.original_tag.length));
    int count = 0;
    const RawAttr* last = nullptr;
    for (const RawAttr& a : raw) {
      if (a.name == want) {
        ++count;
        last = &a;
      }
    }
    if (count > 1) return decodeAttrValue(last->value);
  }
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* a = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    if (lowerASCII(a->name) == want) return std::string(a->value);
  }
  return std::nullopt;
}

std::string Element::Text() const {
  std::string out;
  collectText(asNode(node_), out);
  return out;
}

size_t Element::SourceOffset() const {
  const GumboElement& el = asNode(node_)->v.element;
  if (el.original_tag.data == nullptr || el.original_tag.length == 0) return std::string_view::npos;
  return static_cast<size_t>(el.original_tag.data - source_);
}

struct Document::Impl {
  std::string source;  // gumbo's tree points into it
  GumboOutput* output = nullptr;
};

Document::Document(std::string_view html) : impl_(std::make_unique<Impl>()) {
  impl_->source.assign(html);
  impl_->output = parse(impl_->source);
}

Document::~Document() {
  if (impl_ && impl_->output != nullptr) gumbo_destroy_output(&kGumboDefaultOptions, impl_->output);
}

void Document::Walk(Visitor& v) const {
  // Each frame is a node and whether its children were already pushed.
  struct Frame {
    const GumboNode* node;
    bool entered;
  };
  std::vector<Frame> stack{{impl_->output->document, false}};
  while (!stack.empty()) {
    Frame& top = stack.back();
    const GumboNode* n = top.node;
    if (isTextNode(n)) {
      stack.pop_back();
      if (!v.Text(n->v.text.text)) return;
      continue;
    }
    if (n->type == GUMBO_NODE_COMMENT) {
      stack.pop_back();
      continue;
    }
    const bool element = isElementNode(n);
    if (top.entered) {
      stack.pop_back();
      if (element && !v.End(Element(n, impl_->source.data()))) return;
      continue;
    }
    top.entered = true;
    if (element && !v.Start(Element(n, impl_->source.data()))) return;
    const GumboVector& kids = element ? n->v.element.children : n->v.document.children;
    for (unsigned i = kids.length; i-- > 0;)
      stack.push_back({static_cast<const GumboNode*>(kids.data[i]), false});
  }
}

std::string_view Document::Source() const { return impl_->source; }

std::string DecodeEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  // Parsed as body text with every "<" written as a reference, the whole text
  // stays one text run and references decode exactly as in content.
  std::string src = "<body>";
  for (char c : text) {
    if (c == '<') {
      src += "&lt;";
    } else {
      src += c;
    }
  }
  GumboOutput* out = parse(src);
  std::string decoded;
  collectText(out->document, decoded);
  gumbo_destroy_output(&kGumboDefaultOptions, out);
  return decoded;
}

}  // namespace solvane::html
