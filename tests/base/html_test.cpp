#include "base/html.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace solvane::html {
namespace {

// Records the walk as "<tag", "text", ">tag" entries.
class Recorder : public Visitor {
 public:
  bool Start(const Element& e) override {
    events.push_back("<" + e.Tag());
    return true;
  }
  bool Text(std::string_view t) override {
    events.emplace_back(t);
    return true;
  }
  bool End(const Element& e) override {
    events.push_back(">" + e.Tag());
    return stopAt.empty() || e.Tag() != stopAt;
  }
  std::vector<std::string> events;
  std::string stopAt;
};

TEST(HTMLDocument, WalksInDocumentOrder) {
  Document doc("<TITLE>T &amp; U</TITLE><P>one <B>two</B><!-- skip --></p><Custom-Tag>x</Custom-Tag>");
  Recorder r;
  doc.Walk(r);
  const std::vector<std::string> want = {"<html", "<head",       "<title", "T & U",       ">title", ">head",
                                         "<body", "<p",          "one ",   "<b",          "two",    ">b",
                                         ">p",    "<custom-tag", "x",      ">custom-tag", ">body",  ">html"};
  EXPECT_EQ(r.events, want);
}

TEST(HTMLDocument, WalkStopsWhenAsked) {
  Document doc("<div><span>a</span><span>b</span></div>");
  Recorder r;
  r.stopAt = "span";
  doc.Walk(r);
  EXPECT_EQ(r.events.back(), ">span");
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "b"), 0);
}

// Captures the attributes and end-tag flag of the first element with a tag.
class Find : public Visitor {
 public:
  explicit Find(std::string tag) : tag_(std::move(tag)) {}
  bool Start(const Element& e) override {
    if (e.Tag() != tag_ || found) return true;
    found = true;
    for (const char* name : {"href", "id", "value", "missing", "data-x"}) {
      values.push_back(e.Attr(name).value_or("<none>"));
    }
    text = e.Text();
    offset = e.SourceOffset();
    return true;
  }
  bool found = false;
  size_t offset = 0;
  std::vector<std::string> values;
  std::string text;

 private:
  std::string tag_;
};

TEST(HTMLElement, AttributesDecodedLastOneWins) {
  struct Case {
    std::string html;
    std::vector<std::string> values;  // href, id, value, missing, data-x
  };
  const Case cases[] = {
      {"<a HREF=\"/uc?a=1&amp;b=2\" ID=x>t</a>", {"/uc?a=1&b=2", "x", "<none>", "<none>", "<none>"}},
      {"<a href='1' href=\"2\" href=3>t</a>", {"3", "<none>", "<none>", "<none>", "<none>"}},
      {"<a href=\"a&quot;b\" href='c&amp;d&notit;'>t",
       {"c&d&notit;", "<none>", "<none>", "<none>", "<none>"}},
      {"<a value=\"&#233;&eacute\" data-x data-x=\"&lt;\">t</a>",
       {"<none>", "<none>", "\xc3\xa9\xc3\xa9", "<none>", "<"}},
  };
  for (const auto& c : cases) {
    Document doc(c.html);
    Find f("a");
    doc.Walk(f);
    ASSERT_TRUE(f.found) << c.html;
    EXPECT_EQ(f.values, c.values) << c.html;
    EXPECT_EQ(f.offset, 0u) << c.html;
    EXPECT_EQ(f.text, "t");
  }
}

TEST(DecodeEntities, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain <b>text</b>", "plain <b>text</b>"},
      {"a &amp; b &lt;c&gt; &quot;d&quot; &#39;e&#x27;", "a & b <c> \"d\" 'e'"},
      {"&eacute;&Eacute;&mdash;&nbsp;", "\xc3\xa9\xc3\x89\xe2\x80\x94\xc2\xa0"},
      {"&amp<&ampx &notit; &unknown; & &#; &#xZZ;", "&<&x \xc2\xacit; &unknown; & &#; &#xZZ;"},
      {"&#128; &#0; &#x110000;", "\xe2\x82\xac \xef\xbf\xbd \xef\xbf\xbd"},
      {"  &amp;  ", "  &  "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DecodeEntities(in), want) << in;
}

TEST(NestingDepth, Table) {
  const std::pair<std::string, size_t> cases[] = {
      {"", 0},
      {"plain text, a < b", 0},
      {"<div><p>x</p></div><div></div>", 2},
      {"<!DOCTYPE html><html><head><title>T</title></head><body><div></div></body></html>", 1},
      // Void elements hold nothing; a self-closing HTML element is still open.
      {"<div><br><img src=x><input type=text><meta charset=utf-8></div>", 1},
      {"<div/><div/>", 2},
      // In SVG and MathML self-closing counts.
      {"<svg><path d=\"x\"/><path/><g><path/></g></svg>", 2},
      {"<svg><path d=x/><g>", 3},  // the "/" belongs to the unquoted value
      // Raw text is not markup, whatever it holds, until its own end tag.
      {"<script>if (a<b) w('<div><div><div>')</script><div></div>", 1},
      {"<SCRIPT>'<div>'</scripts>'<div>'</Script ><div></div>", 1},
      {"<div><textarea><div></div></textarea></div>", 2},
      {"<div><script>var x = '<div><div>'", 2},
      // In SVG a style element is markup.
      {"<svg><style><g><g></g></g></style></svg>", 4},
      // Comments, also the short and the unclosed ones.
      {"<!-- <div><div> --><div></div>", 1},
      {"<!-- <div> --!><div></div>", 1},
      {"<!--><div><div>", 2},
      {"<!---><div><div>", 2},
      {"<div><!-- <div><div>", 1},
      {"<?xml version='1.0'?><div></div>", 1},
      // Quoted attribute values may hold ">"; a tag cut off by the end is dropped.
      {"<div title='a>b' data-x=\"<div>\"><div>", 2},
      {"<div><div class='x", 1},
      {"<div>< div></ div></>", 1},
      // An end tag closes what lies above its start tag...
      {"<div><span><b>x</div><i>", 3},
      // ...but one that closes nothing, or only across a scope boundary, and
      // the end of the body change nothing.
      {"<div></span><div></span><div>", 3},
      {"<div><object></div><div><object></div>", 4},
      {"<body><div></body><body><div></html>", 2},
      {"<table><tr><td><div></table><div>", 5},  // with the tbody the parser adds
      // An end tag that would cross a special element closes nothing.
      {"<span><div></span><div>", 3},
      // A block start tag closes an open p further down; a later </p> then
      // finds none.
      {"<p><y><div><n><n></p><n><n>", 5},
      // Table parts outside a table are left out.
      {"<tr><x><tr><x><tr><x>", 3},
      // Formatting elements closed by another element's end tag are opened
      // again by the next text.
      {"<div><b></div><div><i></div><div><u></div>text", 4},
      {"<p><b>x<p>y<p>z", 2},
      // Start tags that close an open sibling.
      {"<ul><li>a<li>b<li>c</ul>", 2},
      {"<p>a<p>b<div>c<p>d", 2},
      {"<table><tr><td>a<td>b<tr><td>c</table>", 4},
      {"<dl><dt>a<dd>b<dt>c</dl>", 2},
      {"<select><option>a<option>b<optgroup><option>c</select>", 3},
  };
  for (const auto& [html, want] : cases) EXPECT_EQ(NestingDepth(html, 100), want) << html;
}

// A page nested far beyond the limit is measured only as far as the limit.
TEST(NestingDepth, StopsPastTheLimit) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "<div>";
  EXPECT_EQ(NestingDepth(deep, 512), 513u);
  EXPECT_EQ(NestingDepth(deep.substr(0, 5000), 2000), 1000u);
  // Many different names, each closed at once, never get deep.
  std::string wide;
  for (int i = 0; i < 20000; ++i) wide += "<x" + std::to_string(i) + "></x" + std::to_string(i) + ">";
  EXPECT_EQ(NestingDepth(wide, 512), 1u);
}

TEST(HTMLDocument, SurvivesHostileInput) {
  std::string deep;
  for (int i = 0; i < 20000; ++i) deep += "<div>";
  deep += "x";
  Document doc(deep);
  Recorder r;
  doc.Walk(r);
  EXPECT_NE(std::find(r.events.begin(), r.events.end(), "x"), r.events.end());
  Recorder implied;
  Document text("just text");
  text.Walk(implied);
  EXPECT_EQ(implied.events.front(), "<html");
  Document binary(std::string("\0\xff<a\0 href=\x01>\xfe", 12));
  Recorder r2;
  binary.Walk(r2);
}

// Records a Tokenize pass as "<tag", "<tag/", "text", ">tag" entries, with
// the href and class of start tags that have them.
class TokenRecorder : public TokenVisitor {
 public:
  bool StartTag(const Tag& t) override {
    std::string e = "<" + t.Name() + (t.SelfClosing() ? "/" : "");
    for (const char* name : {"href", "class"}) {
      if (auto v = t.Attr(name)) e += " " + std::string(name) + "=" + *v;
    }
    events.push_back(e);
    return events.size() < stopAfter;
  }
  bool Text(std::string_view text) override {
    if (mergeText && !events.empty() && events.back().starts_with("'")) {
      events.back().insert(events.back().size() - 1, text);
    } else {
      events.push_back("'" + std::string(text) + "'");
    }
    return true;
  }
  bool EndTag(const Tag& t) override {
    events.push_back(">" + t.Name());
    return true;
  }
  std::vector<std::string> events;
  size_t stopAfter = SIZE_MAX;
  bool mergeText = true;  // false: each Text call is an event of its own
};

TEST(Tokenize, Table) {
  struct Case {
    std::string html;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"<A HREF='/x?a=1&amp;b=2' class=k>one &amp; <b>two</B></a>",
       {"<a href=/x?a=1&b=2 class=k", "'one & '", "<b", "'two'", ">b", ">a"}},
      // Repeated attribute: the last one; unquoted values end at a space.
      {"<a href=\"1\" HREF=2 x=\"a>b\">t</a>", {"<a href=2", "'t'", ">a"}},
      // Comments, doctype, processing instructions and bogus end tags are skipped.
      {"<!DOCTYPE html><!-- <a href=c> --><?xml x?>a</ b>c</>d", {"'acd'"}},
      // Raw text: script content is text as written, title text is decoded.
      {"<script>if (a<b) x='</a>';</script><title>T &lt;1&gt;</title>",
       {"<script", "'if (a<b) x='</a>';'", ">script", "<title", "'T <1>'", ">title"}},
      {"<title/>x</title>y", {"<title/", "'x'", ">title", "'y'"}},
      {"a < b <1 <br/>c", {"'a < b <1 '", "<br/", "'c'"}},
      // A tag cut off by the end is dropped, so is an unclosed comment's text.
      {"x<a href=\"y", {"'x'"}},
      {"x<!-- y", {"'x'"}},
      {"<plaintext><a>", {"<plaintext", "'<a>'"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    TokenRecorder r;
    Tokenize(c.html, r);
    EXPECT_EQ(r.events, c.want) << c.html;
  }
  TokenRecorder stop;
  stop.stopAfter = 2;
  Tokenize("<p>a<p>b<p>c", stop);
  EXPECT_EQ(stop.events, (std::vector<std::string>{"<p", "'a'", "<p"}));
}

// Fed in pieces, the stream makes the calls one pass over the whole text makes,
// however the pieces fall: inside a tag, a quoted value, a comment opener, a
// reference, a script's end tag, a "<" that is text. A reader may rely on a
// run of text coming in the same calls (the folder view's walk puts a space
// between calls).
TEST(TokenStream, PiecesReadAsTheWhole) {
  const std::string docs[] = {
      "<A HREF='/x?a=1&amp;b=2' class=k>one &amp; <b>two</B></a>",
      "<!DOCTYPE html><!-- <a href=c> --><!---><!----><?xml x?>a</ b>c</>d&eacute;&#233;&notin;e",
      "<script>if (a<b) x='</a>';</script ><title>T &lt;1&gt;</title><style>p{}</STYLE>z",
      "a < b <1 <br/>c<a href=\"x>y\" data-q='<'>q</a>",
      "<a href=x>sunset.mp4< /div> more</a>x<!--c-->y",
      "x<a href=\"y",
      "x<!-- y",
      "<p>x</scr",
      "<script>never closed <a>",
      "<plaintext><a>&amp;",
      "<title>one</title><div class=\"flip-entries\"><a href=\"https://drive.google.com/file/d/1Ab\">f</a>",
  };
  for (const std::string& doc : docs) {
    TokenRecorder whole;
    whole.mergeText = false;
    Tokenize(doc, whole);
    for (size_t size = 1; size <= doc.size(); ++size) {
      for (size_t first = 0; first < size && first < 4; ++first) {
        // A first piece of `first` bytes (0: none), then pieces of `size`.
        TokenRecorder pieces;
        pieces.mergeText = false;
        TokenStream stream(pieces);
        stream.Feed(std::string_view(doc).substr(0, first));
        for (size_t at = first; at < doc.size(); at += size)
          stream.Feed(std::string_view(doc).substr(at, size));
        stream.Finish();
        ASSERT_EQ(pieces.events, whole.events) << doc << " / pieces of " << size << " after " << first;
      }
    }
  }
  // A visitor that stops ends the stream: nothing more is passed on.
  TokenRecorder stop;
  stop.stopAfter = 2;
  TokenStream stream(stop);
  for (char c : std::string_view("<p>a<p>b<p>c")) stream.Feed(std::string_view(&c, 1));
  stream.Finish();
  EXPECT_EQ(stop.events, (std::vector<std::string>{"<p", "'a'", "<p"}));
}

// A token far longer than the pieces (a long comment, a long script) is read
// once it is whole, and the text around it is still in order.
TEST(TokenStream, LongTokensAcrossManyPieces) {
  const std::string script = "<script>" + std::string(300000, 'x') + "</script>";
  const std::string comment = "<!--" + std::string(300000, '-') + "-->";
  const std::string doc = "a" + script + "b" + comment + "c";
  TokenRecorder r;
  TokenStream stream(r);
  for (size_t at = 0; at < doc.size(); at += 1000) stream.Feed(std::string_view(doc).substr(at, 1000));
  stream.Finish();
  ASSERT_EQ(r.events.size(), 5u);
  EXPECT_EQ(r.events[1], "<script");
  EXPECT_EQ(r.events[2].size(), 300002u);
  EXPECT_EQ(r.events[4], "'bc'");
}

// A page of any depth is one pass: nothing is nested, nothing is kept.
TEST(Tokenize, DeepPagesCostTheirLength) {
  std::string deep;
  for (int i = 0; i < 200000; ++i) deep += "<div>";
  deep += "<a href=x>t</a>";
  TokenRecorder r;
  Tokenize(deep, r);
  ASSERT_EQ(r.events.size(), 200003u);
  EXPECT_EQ(r.events[200001], "'t'");
}

}  // namespace
}  // namespace solvane::html
