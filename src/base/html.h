// A small HTML reader over gumbo: parse a document once, walk its elements
// and text in document order, look up attributes, decode character
// references. Tag and attribute names are lower-cased; values are decoded.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace solvane::html {

// A view of one element of a Document; valid while the Document lives.
class Element {
 public:
  // Lower-cased tag name ("a", "form", or the written name of an unknown tag).
  [[nodiscard]] std::string Tag() const;
  // The attribute's decoded value; when the name is repeated in the tag, the
  // last one. nullopt when absent.
  [[nodiscard]] std::optional<std::string> Attr(std::string_view name) const;
  // Every text below the element, concatenated.
  [[nodiscard]] std::string Text() const;
  // Byte offset of its start tag in the source; npos for an element the
  // parser made up (an implied <html>, <body>, ...).
  [[nodiscard]] size_t SourceOffset() const;

 private:
  friend class Document;
  Element(const void* node, const char* source) : node_(node), source_(source) {}
  const void* node_;  // GumboNode
  const char* source_;
};

// Receives the document in order: an element's Start, its content, its End.
// Returning false from any call ends the walk.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual bool Start(const Element& /*e*/) { return true; }
  virtual bool Text(std::string_view /*text*/) { return true; }
  virtual bool End(const Element& /*e*/) { return true; }
};

class Document {
 public:
  // Parses like a browser: never fails, whatever the input.
  explicit Document(std::string_view html);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  // Walks every element and text node (comments left out) in document order.
  void Walk(Visitor& v) const;
  // The text parsed.
  [[nodiscard]] std::string_view Source() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class TokenVisitor;

// One tag of a Tokenize pass, as written: a view into the text, valid during
// the call that receives it.
class Tag {
 public:
  // Lower-cased tag name.
  [[nodiscard]] const std::string& Name() const { return name_; }
  [[nodiscard]] bool SelfClosing() const { return selfClosing_; }
  // The attribute's decoded value; the last one when the name is repeated;
  // nullopt when absent. Read from the tag's text on each call.
  [[nodiscard]] std::optional<std::string> Attr(std::string_view name) const;

 private:
  friend class TokenStream;
  std::string name_;
  std::string_view source_;  // "<name ...>"
  bool selfClosing_ = false;
};

// Receives the tokens of html in order. Returning false ends the pass.
class TokenVisitor {
 public:
  virtual ~TokenVisitor() = default;
  virtual bool StartTag(const Tag& /*t*/) { return true; }
  virtual bool EndTag(const Tag& /*t*/) { return true; }
  // Text with its character references decoded (raw text such as a script's
  // is passed as written). Consecutive calls may split one run of text.
  virtual bool Text(std::string_view /*text*/) { return true; }
};

// Reads html as the HTML tokenizer does, without building a tree: start and
// end tags with their attributes, text, and the content of raw text elements
// (script, style, title, textarea, ...) as text; comments, doctypes and
// processing instructions are skipped. One pass and no memory beyond the
// current token, so a page of any size or depth costs its length.
void Tokenize(std::string_view html, TokenVisitor& v);

// Tokenize over a text that arrives in pieces (a page as it is received): the
// visitor sees the same calls Tokenize would make for the whole text. A token
// or run of text that a piece cuts off waits for the next; what has been read
// is not kept, so the memory held is the longest unfinished token.
class TokenStream {
 public:
  explicit TokenStream(TokenVisitor& v) : v_(v) {}
  void Feed(std::string_view piece);
  // The end of the text: what still waits is read as Tokenize reads an end.
  void Finish();

 private:
  friend void Tokenize(std::string_view html, TokenVisitor& v);
  static size_t tokenizeFrom(std::string_view html, TokenVisitor& v, bool last);
  // Keeps what text's pass left unread (used: where that begins).
  void keep(std::string_view text, size_t used);
  TokenVisitor& v_;
  std::string pending_;  // the unread end of what was fed
  size_t retryAt_ = 0;   // how long pending_ must grow before it is read again
  bool stopped_ = false;
};

// How deeply a parser would nest the elements of html, estimated in one pass
// over the text without building anything, for refusing pages that nest too
// deeply before handing them to Document: its parse time grows with the
// square of the depth. The estimate follows the tokenizer (comments, raw
// text such as scripts, quoted attributes) and the tree rules that decide
// depth: void elements; an end tag closes what lies above its start tag
// unless a scope boundary (or, for most tags, a special element such as a
// div) lies between, and closes nothing when none is open; block, list item
// and table cell start tags close the p, item or cell they follow; table
// parts outside a table are dropped and inside one get their implied rows;
// formatting elements closed by another element's end tag open again at the
// next text. It is meant to be high rather than low: on tag soup it came
// within a factor 1.5 below gumbo's depth, on real pages it matches. The pass
// stops as soon as the depth passes limit and then returns limit + 1.
size_t NestingDepth(std::string_view html, size_t limit);

// Decodes the character references of text as they would be decoded in an
// element's content ("&amp;" -> "&", "&#233;" -> "é"); other text unchanged.
std::string DecodeEntities(std::string_view text);

}  // namespace solvane::html
