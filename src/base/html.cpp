#include "base/html.h"

#include <gumbo.h>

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

}  // namespace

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
