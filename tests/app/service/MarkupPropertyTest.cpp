// Properties of reduction and merge over generated well-formed product markup: nested elements,
// attributes, images and other void elements, comments and declarations, entities, CDATA and
// text with specials.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "app/service/productDescriptionService/Markup.hpp"
#include "fuzz/MarkupChecks.hpp"
#include "xml/Escape.hpp"
#include "xml/Tokenizer.hpp"

namespace {

using namespace productDescriptionService;

// Builds random well-formed markup from a seed and checks that reducing it and merging an answer
// back keeps its structure. MarkupGenerator writes a document, cleanForPrompt reduces it, and the
// reduced text, as it is or reworded by translated(), is wrapped in a k element and merged into
// the document by resolveResponse. structure() and the fuzzcheck helpers then compare tags, texts
// and marks with the side they must come from. The tests start their seeds a million apart, so
// with 3000 samples no seed is used twice.
constexpr int kSamples = 3000;
// Ends the recursion: from this depth on node() writes text only, so tags open at depths 0 to 4.
constexpr int kMaxDepth = 5;

// Whatever a method appends must leave the text well-formed, because the tests treat an invalid
// document as a fault of the generator. A seed repeats its document only with the same standard
// library, as the standard does not fix how uniform_int_distribution maps its numbers.
class MarkupGenerator {
 public:
  explicit MarkupGenerator(unsigned seed) : rng_(seed) {}

  // Zero to six nodes side by side, so the document may be empty and needs no single root element.
  std::string Document() {
    std::string out;
    int n = pick(7);
    for (int i = 0; i < n; ++i) node(out, 0);
    return out;
  }

 private:
  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  template <std::size_t N>
  const char* oneOf(const char* const (&items)[N]) { return items[pick(static_cast<int>(N))]; }

  // Of twelve kinds, 0 to 2 are text, 3 and 4 images, 5 a void element, 6 a comment or declaration
  // and 7 to 11 elements. At the depth limit pick(3) can give text alone.
  void node(std::string& out, int depth) {
    int kind = pick(depth >= kMaxDepth ? 3 : 12);
    if (kind < 3) return text(out);
    if (kind < 5) return image(out, depth);
    if (kind == 5) return voidElement(out, depth);
    if (kind == 6) return special(out);
    element(out, depth);
  }

  void text(std::string& out) {
    // No raw ">" right after "]]": that would be the forbidden "]]>".
    static const char* const pieces[] = {
        "Hello", "world", " ", "K\u00E4se", "\u65E5\u672C", "\U0001F600", "\n", "\r\n", "\r", "\t",
        " > ", "\"", "'", "]", "]]", "&amp;", "&lt;", "&gt;", "&quot;", "&apos;", "&nbsp;",
        "&eacute;", "&mdash;", "&euro;", "&#233;", "&#x2014;", "&#13;", "&#9;", "&#10;",
        "<![CDATA[a < b & c]]>", "<![CDATA[]]>", "<![CDATA[x]]y\r\n]]>", "\n  "};
    // Pieces meet in any order, also across neighbouring text nodes: "]" may precede "]]", and
    // "\r" may precede "\n" to form one line end.
    int n = 1 + pick(5);
    for (int i = 0; i < n; ++i) out += oneOf(pieces);
  }

  // A bare ampersand or less-than sign is forbidden in an attribute value, so both appear only as
  // references, while a raw greater-than sign is allowed.
  void value(std::string& out) {
    static const char* const pieces[] = {"a", "b c", "&amp;", "&quot;", "&lt;", "&gt;", ">", "\t",
                                         "\n", "\r\n", "\u00E9", "&#13;", "&nbsp;", "/x?a=1&amp;b=2"};
    bool single = pick(4) == 0;
    out += single ? "'" : "\"";
    int n = pick(4);
    for (int i = 0; i < n; ++i) out += oneOf(pieces);
    if (pick(3) == 0) out += single ? "\"" : "'";  // the other quote is plain inside
    out += single ? "'" : "\"";
  }

  // Well-formed markup may not repeat an attribute in one tag, so a name is taken out of left once
  // used. The count runs from none to the whole list, in random order.
  void attrs(std::string& out, const std::vector<const char*>& names) {
    std::vector<const char*> left = names;
    int n = pick(static_cast<int>(names.size()) + 1);
    for (int i = 0; i < n && !left.empty(); ++i) {
      std::size_t at = static_cast<std::size_t>(pick(static_cast<int>(left.size())));
      out += pick(6) == 0 ? "\n  " : " ";
      out += left[at];
      out += "=";
      value(out);
      left.erase(left.begin() + static_cast<std::ptrdiff_t>(at));
    }
  }

  void element(std::string& out, int depth) {
    static const char* const names[] = {"p", "div", "span", "b", "i", "a", "ul", "li", "h2",
                                        "strong", "x:span", "em"};
    const char* name = oneOf(names);
    out += "<";
    out += name;
    attrs(out, {"class", "style", "href", "id", "data-x", "title", "xml:lang", "alt"});
    // One element in eight is self-closed; the others get zero to four children, so an empty start
    // and end pair occurs too.
    if (pick(8) == 0) {
      out += "/>";
      return;
    }
    out += ">";
    int n = pick(5);
    for (int i = 0; i < n; ++i) node(out, depth + 1);
    out += "</";
    out += name;
    out += ">";
  }

  // The prefix is chosen once and used at both ends, since the end tag must repeat the start tag's
  // name. Four cases in six are self-closed and return before the shared end.
  void image(std::string& out, int depth) {
    bool prefixed = pick(5) == 0;
    out += prefixed ? "<h:img" : "<img";
    attrs(out, {"src", "alt", "class", "title", "x:alt", "width"});
    switch (pick(6)) {
      case 0:
        out += "></";
        break;
      case 1:  // an image with content, which HTML would not have but markup allows
        out += ">";
        node(out, depth + 1);
        out += "</";
        break;
      default:
        out += "/>";
        return;
    }
    out += prefixed ? "h:img>" : "img>";
  }

  // An HTML void element other than an image, written in each way markup allows.
  void voidElement(std::string& out, int depth) {
    // The image is left out because image() writes it. The prefixed br covers recognition by local
    // name.
    static const char* const names[] = {"br", "hr", "input", "meta", "link", "area", "base",
                                        "col", "embed", "source", "track", "wbr", "h:br"};
    const char* name = oneOf(names);
    out += "<";
    out += name;
    attrs(out, {"class", "type", "name", "content"});
    switch (pick(6)) {
      case 0:
        out += "></";
        break;
      case 1:  // an empty CDATA section is no content
        out += "><![CDATA[]]></";
        break;
      case 2:  // content, which HTML would not have but markup allows
        out += ">";
        node(out, depth + 1);
        out += "</";
        break;
      default:
        out += "/>";
        return;
    }
    out += name;
    out += ">";
  }

  // These are what reduction drops and the merge has to restore from the stored side.
  void special(std::string& out) {
    static const char* const items[] = {"<!-- note -->", "<!---->", "<!-- a - b\r\n -->",
                                        "<?php echo 1; ?>", "<?x?>", "<!DOCTYPE html>"};
    out += oneOf(items);
  }

  // The order of draws decides the document, so an added pick() or a longer list changes what
  // existing seeds produce.
  std::mt19937 rng_;
};

// The answer of a model that translated every text: same reduced structure, other words.
std::string translated(std::string_view reduced) {
  std::string out;
  xml::Tokenizer t(reduced);
  xml::Token tok;
  while (t.Next(tok) == xml::Status::Token) {
    auto name = [&](const xml::Name& n) {
      if (!n.space.empty()) out.append(n.space).append(":");
      out.append(n.local);
    };
    switch (tok.kind) {
      // A whole text run gives way to fixed words with escaped specials, so source words left in a
      // merge would show.
      case xml::TokenKind::Text: out += "\u00DCber &amp; &lt;drei&gt; \"x\""; break;
      case xml::TokenKind::StartTag:
        out += "<";
        name(tok.name);
        for (const auto& a : tok.attrs) {
          out += " ";
          name(a.name);
          // The token's value is already decoded and must be escaped again. An alt of "A" becomes
          // "neu &amp; A".
          out += "=\"neu &amp; ";
          xml::AppendEscapedAttr(out, a.value);
          out += "\"";
        }
        out += ">";
        break;
      case xml::TokenKind::EndTag:
        out += "</";
        name(tok.name);
        out += ">";
        break;
      default: break;
    }
  }
  return out;
}

// The tags of a text with their attributes, images' alternative texts left out.
std::vector<std::string> structure(std::string_view text) {
  // One entry per tag: a p with class x gives ":p :class=x" and its end tag "/:p". A self-closed
  // br and a br with an end tag must give equal entries, as the merge may turn one into the other.
  std::vector<std::string> out;
  xml::Tokenizer t(text);
  xml::Token tok;
  while (t.Next(tok) == xml::Status::Token) {
    if (tok.kind == xml::TokenKind::EndTag) out.push_back("/" + std::string(tok.name.space) + ":" + std::string(tok.name.local));
    if (tok.kind != xml::TokenKind::StartTag) continue;
    std::string s = std::string(tok.name.space) + ":" + std::string(tok.name.local);
    // An image's alt comes from the answer and moves behind the other attributes, so its value and
    // place may differ from the source.
    for (const auto& a : tok.attrs)
      if (tok.name.local != "img" || a.name.local != "alt")
        s += " " + std::string(a.name.space) + ":" + std::string(a.name.local) + "=" + std::string(a.value);
    out.push_back(s);
  }
  return out;
}

TEST(MarkupProperties, ReductionMergesBackIntoEveryValidText) {
  for (int seed = 0; seed < kSamples; ++seed) {
    std::string x = MarkupGenerator(static_cast<unsigned>(seed)).Document();
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + x);
    ASSERT_TRUE(isValidXHTML(x)) << "the generator made invalid markup";
    std::string clean = cleanForPrompt(x);
    ASSERT_TRUE(isValidXHTML(clean)) << clean;
    // The reduced text serves as its own answer, so its tags fit the source and a refusal is a
    // failure.
    auto first = resolveResponse(x, "<k>" + clean + "</k>", "k");
    ASSERT_TRUE(first.has_value()) << clean;
    ASSERT_TRUE(isValidXHTML(*first)) << *first;
    EXPECT_EQ(structure(*first), structure(x));
    // Texts are compared with the reduced side because dropping a comment joins the text it split;
    // tags and marks are compared with the source.
    EXPECT_EQ(fuzzcheck::textsOf(*first), fuzzcheck::textsOf(clean));
    EXPECT_EQ(fuzzcheck::marksOf(*first), fuzzcheck::marksOf(x));
    EXPECT_EQ(fuzzcheck::emptyVoidWithEndTag(*first), "") << *first;
    // Comments are already behind their run's text after the first round, so a second changes nothing.
    auto second = resolveResponse(*first, "<k>" + cleanForPrompt(*first) + "</k>", "k");
    ASSERT_TRUE(second.has_value()) << *first;
    EXPECT_EQ(*second, *first);
  }
}

TEST(MarkupProperties, TranslatedAnswerKeepsTheStoredStructure) {
  for (int seed = 0; seed < kSamples; ++seed) {
    std::string x = MarkupGenerator(static_cast<unsigned>(seed) + 1000000u).Document();
    SCOPED_TRACE("seed " + std::to_string(seed) + ": " + x);
    std::string answer = translated(cleanForPrompt(x));
    auto merged = resolveResponse(x, "<k>" + answer + "</k>", "k");
    ASSERT_TRUE(merged.has_value()) << answer;
    ASSERT_TRUE(isValidXHTML(*merged)) << *merged;
    EXPECT_EQ(structure(*merged), structure(x));
    // Every text is the translation's, none of the source's words stay; every mark stays.
    EXPECT_EQ(fuzzcheck::textsOf(*merged), fuzzcheck::textsOf(answer)) << *merged;
    EXPECT_EQ(fuzzcheck::marksOf(*merged), fuzzcheck::marksOf(x)) << *merged;
    EXPECT_EQ(fuzzcheck::emptyVoidWithEndTag(*merged), "") << *merged;
  }
}

TEST(MarkupProperties, AnyTwoTextsMergeOnlyIntoWellFormedMarkup) {
  for (int seed = 0; seed < kSamples; ++seed) {
    // Two unrelated documents seldom have matching tags, so this mostly exercises answers that do
    // not fit. CheckMarkup reports a problem as text, and an empty string means it found none.
    std::string a = MarkupGenerator(static_cast<unsigned>(seed) + 2000000u).Document();
    std::string b = MarkupGenerator(static_cast<unsigned>(seed) + 3000000u).Document();
    EXPECT_EQ(fuzzcheck::CheckMarkup(a, cleanForPrompt(b)), "") << a << "\n" << b;
  }
}

}  // namespace
