// Escaping for writing resolved text and values back as markup.
#include "xml/Escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Input is resolved text, so an existing reference is escaped once more. A double quote is escaped
// for attributes and left alone in text; a single quote stays in both, so the attribute result
// fits double-quoted values. A carriage return becomes a reference because a literal one would be
// read back as a line feed.
TEST(Escape, TextAndValues) {
  struct {
    std::string_view in, text, attr;
  } const cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"a & b < c > d", "a &amp; b &lt; c &gt; d", "a &amp; b &lt; c &gt; d"},
      {"say \"hi\" 'you'", "say \"hi\" 'you'", "say &quot;hi&quot; 'you'"},
      {"]]>", "]]&gt;", "]]&gt;"},
      {"&amp;", "&amp;amp;", "&amp;amp;"},
      {"\u00A0\u00E9\t\n", "\u00A0\u00E9\t\n", "\u00A0\u00E9\t\n"},
      {"a\rb", "a&#13;b", "a&#13;b"},
  };
  for (const auto& c : cases) {
    // Starting from "x" shows that both functions append and keep what the string already holds.
    std::string text = "x", attr = "x";
    xml::AppendEscapedText(text, c.in);
    xml::AppendEscapedAttr(attr, c.in);
    EXPECT_EQ(text, "x" + std::string(c.text)) << c.in;
    EXPECT_EQ(attr, "x" + std::string(c.attr)) << c.in;
  }
}

TEST(Escape, SpecialsAtEveryPositionOfALongRun) {
  // The specials start at offsets 0 to 39.
  for (std::size_t pos = 0; pos < 40; ++pos) {
    const std::string before(pos, 'a'), after(20, 'b');
    std::string text, attr;
    xml::AppendEscapedText(text, before + "&<>\"\r" + after);
    xml::AppendEscapedAttr(attr, before + "\"" + after);
    EXPECT_EQ(text, before + "&amp;&lt;&gt;\"&#13;" + after) << pos;
    EXPECT_EQ(attr, before + "&quot;" + after) << pos;
  }
}

}  // namespace
