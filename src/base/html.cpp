#include "base/html.h"

#include <gumbo.h>

#include <algorithm>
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

// Splits the source text of a start tag ("<a x=1 y='2'>") into its attributes,
// following the HTML tokenizer's attribute rules.
std::vector<RawAttr> scanAttributes(std::string_view tag) {
  std::vector<RawAttr> out;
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
    RawAttr attr{lowerASCII(tag.substr(nameStart, i - nameStart)), {}};
    size_t j = i;
    while (j < tag.size() && isHTMLSpace(tag[j])) ++j;
    if (j < tag.size() && tag[j] == '=') {
      i = j + 1;
      while (i < tag.size() && isHTMLSpace(tag[i])) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        const char quote = tag[i++];
        const size_t end = tag.find(quote, i);
        const size_t stop = end == std::string_view::npos ? tag.size() : end;
        attr.value = tag.substr(i, stop - i);
        i = end == std::string_view::npos ? tag.size() : end + 1;
      } else {
        const size_t start = i;
        while (i < tag.size() && !isHTMLSpace(tag[i]) && tag[i] != '>') ++i;
        attr.value = tag.substr(start, i - start);
      }
    }
    out.push_back(std::move(attr));
  }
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
    add({"address", "article", "aside",    "blockquote", "center", "details", "dialog", "dir",
         "div",     "dl",      "fieldset", "figcaption", "figure", "footer",  "form",   "header",
         "hgroup",  "main",    "menu",     "nav",        "ol",     "p",       "pre",    "section",
         "summary", "table",   "ul",       "listing",    "li",     "dd",      "dt",     "h1",
         "h2",      "h3",      "h4",       "h5",         "h6"},
        kClosesP);
    return m;
  }();
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

// The open elements (as kIs... flags) a start tag closes while one of them is
// the current element.
uint32_t closedBy(uint32_t flags) {
  uint32_t closes = 0;
  if (flags & kClosesP) closes |= kIsP;
  if (flags & kIsLi) closes |= kIsLi;
  if (flags & kIsDdDt) closes |= kIsDdDt;
  if (flags & kIsCell) closes |= kIsCell;
  if (flags & kIsRow) closes |= kIsCell | kIsRow;
  if (flags & kIsSection) closes |= kIsCell | kIsRow | kIsSection;
  if (flags & kIsOption) closes |= kIsOption;
  if (flags & kIsOptgroup) closes |= kIsOption | kIsOptgroup;
  if (flags & kIsA) closes |= kIsA;
  if (flags & kIsButton) closes |= kIsButton;
  if (flags & kIsHeading) closes |= kIsHeading;
  return closes;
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
  [[nodiscard]] bool foreign() const { return foreign_ > 0; }
  [[nodiscard]] uint32_t top() const { return open_.empty() ? 0 : open_.back().flags; }

  void push(std::string name, uint32_t flags) {
    if (flags & (kBoundary | kTableBound | kListBound | kButtonBound)) bounds_.push_back(open_.size());
    if (flags & kForeign) ++foreign_;
    open_.push_back({std::move(name), flags});
  }

  void pop() {
    if (open_.back().flags & kForeign) --foreign_;
    if (!bounds_.empty() && bounds_.back() == open_.size() - 1) bounds_.pop_back();
    open_.pop_back();
  }

  // An end tag: closes its innermost open element and all above it, unless a
  // boundary of its scope lies between.
  void close(std::string_view name, uint32_t flags) {
    size_t at = open_.size();  // one past the element it closes
    while (at > 0 && open_[at - 1].name != name) --at;
    if (at == 0) return;
    const uint32_t scope = scopeOf(name, flags);
    for (auto b = bounds_.rbegin(); b != bounds_.rend() && *b >= at; ++b) {
      if (open_[*b].flags & scope) return;
    }
    while (open_.size() >= at) pop();
  }

 private:
  struct element {
    std::string name;
    uint32_t flags;
  };
  std::vector<element> open_;
  std::vector<size_t> bounds_;  // positions of the open scope boundaries
  int foreign_ = 0;             // open svg and math elements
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
  while (i < n) {
    i = html.find('<', i);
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
      continue;
    }
    if (c == '?') {
      const size_t gt = html.find('>', i + 2);
      if (gt == std::string_view::npos) break;
      i = gt + 1;
      continue;
    }
    const bool end = c == '/';
    size_t j = end ? i + 2 : i + 1;
    if (j >= n) break;
    if (!isASCIIAlpha(html[j])) {
      if (end) {  // "</>" is dropped; "</" and anything else is a bogus comment
        const size_t gt = html.find('>', j);
        if (gt == std::string_view::npos) break;
        i = gt + 1;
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
    i = j;

    const uint32_t flags = classify(name);
    if (end) {
      if (!(flags & kDocument)) open.close(name, flags);
      continue;
    }
    if (flags & (kDocument | kVoid)) continue;
    if (selfClosing && (open.foreign() || (flags & kForeign))) continue;
    if (!open.foreign()) {
      const uint32_t closes = closedBy(flags);
      while (open.top() & closes) open.pop();
      if (flags & (kRawText | kPlaintext)) {
        if (reached(open.depth() + 1)) return limit + 1;
        if (flags & kPlaintext) break;  // the rest is text
        const size_t close = rawTextEnd(html, i, name);
        if (close == std::string_view::npos) break;
        i = close;  // its end tag is read next and closes nothing
        continue;
      }
    }
    open.push(std::move(name), flags);
    if (reached(open.depth())) return limit + 1;
  }
  return deepest;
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
