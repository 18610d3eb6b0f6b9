// The strict tokenizer: each token kind, each strictness rule, entities, line ends, UTF-8 and
// control characters, names with prefixes, and errors being final.
#include "xml/Tokenizer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/Utf8.hpp"
#include "xml/Entities.hpp"

namespace {

using namespace std::string_literals;
using xml::Status;
using xml::TokenKind;

// A prefix is shown in braces, so a:b becomes {a}b. A name without one is printed as it stands,
// which keeps an unsplit colon visible, as in ":a".
std::string nameOf(const xml::Name& n) {
  return n.space.empty() ? std::string(n.local) : "{" + std::string(n.space) + "}" + std::string(n.local);
}

// Compact picture of the tokens: "text" <start a="v"> </end> <!--comment--> <!directive>
// <?target|content?>, then $ for the end of input or ! for an error.
std::string dump(std::string_view input) {
  xml::Tokenizer t(input);
  // One token object serves the whole input, so data or attributes left over from an earlier token
  // would show up in the picture.
  xml::Token tok;
  std::string out;
  // Tokens delivered before an error stay in the result. An expected string therefore also fixes
  // how far the tokenizer got: "a"! means that the text came out first, a lone ! that nothing did.
  for (;;) {
    Status s = t.Next(tok);
    if (s == Status::End) return out + "$";
    if (s == Status::Error) return out + "!";
    switch (tok.kind) {
      case TokenKind::Text: out += "\"" + std::string(tok.data) + "\""; break;
      case TokenKind::StartTag:
        out += "<" + nameOf(tok.name);
        // Values are printed resolved and in double quotes, whichever quote the input used.
        // Nothing is escaped again, so a value holding double quotes shows them bare inside the
        // outer pair.
        for (const auto& a : tok.attrs) out += " " + nameOf(a.name) + "=\"" + std::string(a.value) + "\"";
        out += ">";
        break;
      case TokenKind::EndTag: out += "</" + nameOf(tok.name) + ">"; break;
      case TokenKind::Comment: out += "<!--" + std::string(tok.data) + "-->"; break;
      case TokenKind::Directive: out += "<!" + std::string(tok.data) + ">"; break;
      // The bar marks where the target ends, so an instruction without content is still distinct:
      // target pi and empty data print as pi|.
      case TokenKind::ProcInst: out += "<?" + std::string(tok.target) + "|" + std::string(tok.data) + "?>"; break;
    }
  }
}

// The expected string is written in the notation of dump(). The input is a std::string and not a C
// string because some rows contain NUL bytes, which must reach the tokenizer.
struct Case {
  const char* label;
  std::string input;
  std::string want;
};

// GoogleTest finds this overload by argument-dependent lookup and names the parameter by its label
// in reports, where it would otherwise print the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.label; }

// Shared by all the tables below: each instantiation runs the one test body over its own rows, so
// a new rule needs a new row and no new test.
class TokenizerCases : public testing::TestWithParam<Case> {};

TEST_P(TokenizerCases, Tokens) {
  const Case& c = GetParam();
  EXPECT_EQ(dump(c.input), c.want) << "input: " << c.input;
}

// An empty-element tag gives two tokens, a start and an end, just like the written-out pair. In a
// directive, a closing angle bracket inside a quoted literal, a comment or the bracketed subset
// does not end it. Blanks between an instruction's target and its content are dropped, so content
// of blanks only comes out empty.
const Case kKinds[] = {
    {"empty input", "", "$"},
    {"plain text", "plain text", "\"plain text\"$"},
    {"element with text", "<p>a</p>", "<p>\"a\"</p>$"},
    {"empty-element tag", "<br/>", "<br></br>$"},
    {"empty-element tag with attributes", "<img src=\"a\" />", "<img src=\"a\"></img>$"},
    {"attributes in order, both quotes", "<a href=\"x\" b='y'>t</a>", "<a href=\"x\" b=\"y\">\"t\"</a>$"},
    {"blanks around = and before >", "<p  a = \"1\"\n\tb='2' >x</p >", "<p a=\"1\" b=\"2\">\"x\"</p>$"},
    {"other quote inside a value", "<p a=\"it's\" b='say \"hi\"'/>", "<p a=\"it's\" b=\"say \"hi\"\"></p>$"},
    {"> in text and values", "a > b<p a=\">\"/>", "\"a > b\"<p a=\">\"></p>$"},
    {"comment", "<!-- c -->", "<!-- c -->$"},
    {"empty comment", "<!---->", "<!---->$"},
    {"single dashes in a comment", "<!-- a - b -c-->", "<!-- a - b -c-->$"},
    {"directive", "<!DOCTYPE html>", "<!DOCTYPE html>$"},
    {"directive with internal subset",
     "<!DOCTYPE x [<!ENTITY a \"b>\"> <!-- > --> ]>t",
     "<!DOCTYPE x [<!ENTITY a \"b>\"> <!-- > --> ]>\"t\"$"},
    {"processing instruction", "<?pi some data?>", "<?pi|some data?>$"},
    {"processing instruction without content", "<?pi?>", "<?pi|?>$"},
    {"processing instruction, blanks only", "<?pi  \n?>", "<?pi|?>$"},
    {"declaration-like instruction", "<?xml version=\"1.0\"?><p/>", "<?xml|version=\"1.0\"?><p></p>$"},
    {"text outside and several top-level elements", "a<p>b</p>c<q/>d", "\"a\"<p>\"b\"</p>\"c\"<q></q>\"d\"$"},
    {"whitespace runs between tags", "<p>\n  <b>x</b>\n</p>", "<p>\"\n  \"<b>\"x\"</b>\"\n\"</p>$"},
    {"comment splits text", "a<!--c-->b", "\"a\"<!--c-->\"b\"$"},
    {"deep nesting", "<a><b><c><d/></c></b></a>", "<a><b><c><d></d></c></b></a>$"},
};
// Rows are numbered by position in the test names, as in Kinds/TokenizerCases.Tokens/0, so a row
// inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Kinds, TokenizerCases, testing::ValuesIn(kKinds));

// A CDATA section is no token of its own: its raw content joins the text on both sides, and
// references inside stay unresolved. The first "]]" followed by a closing angle bracket ends it,
// so of the three brackets closing "a]]b]" the first still belongs to the data. Outside a section
// that same sequence is an error, while brackets alone are plain text.
const Case kCharacterData[] = {
    {"CDATA joins the text around it", "a<![CDATA[<b>&amp;]]>b", "\"a<b>&amp;b\"$"},
    {"CDATA alone", "<p><![CDATA[x]]></p>", "<p>\"x\"</p>$"},
    {"empty CDATA gives no token", "<p><![CDATA[]]></p>", "<p></p>$"},
    {"brackets inside CDATA", "<![CDATA[a]]b]]]>", "\"a]]b]\"$"},
    {"CDATA with references around", "&lt;<![CDATA[&lt;]]>&gt;", "\"<&lt;>\"$"},
    {"unclosed CDATA", "<![CDATA[x]]", "!"},
    {"brackets in text", "a]]b] ]>", "\"a]]b] ]>\"$"},
    {"]]> in text", "a]]>b", "!"},
    {"]]]> in text", "a]]]>b", "!"},
};
INSTANTIATE_TEST_SUITE_P(CharacterData, TokenizerCases, testing::ValuesIn(kCharacterData));

// The number of digits is no limit, only the value: 0000066 is still B, while twenty nines exceed
// even 64 bits and must be refused, not wrapped into some valid code point. A carriage return
// given by reference stays one, unlike a literal one. In the row with two entities the first is
// known and the second is not; both belong to one run of text, so nothing is delivered.
const Case kReferences[] = {
    {"the five XML entities", "&amp;&lt;&gt;&quot;&apos;", "\"&<>\"'\"$"},
    {"HTML entities", "&nbsp;&eacute;&mdash;&euro;&hearts;&OElig;", "\"\u00A0\u00E9\u2014\u20AC\u2665\u0152\"$"},
    {"entities are case-sensitive", "&Eacute;&eacute;", "\"\u00C9\u00E9\"$"},
    {"decimal and hexadecimal references", "&#65;&#x41;&#x1f600;&#x1F600;&#0000066;",
     "\"AA\U0001F600\U0001F600B\"$"},
    {"hexadecimal needs a lower-case x", "&#X41;", "!"},
    {"tab, line feed and carriage return by reference", "&#9;&#10;&#13;", "\"\t\n\r\"$"},
    {"references in attribute values", "<p a=\"&amp;&#x3C;&nbsp;\"/>", "<p a=\"&<\u00A0\"></p>$"},
    {"entity without ;", "a &nbsp b", "!"},
    {"entity at the end without ;", "a &amp", "!"},
    {"unknown entity", "&foo;", "!"},
    {"entity of another case", "&NBSP;", "!"},
    {"entity of HTML 5 only", "&hellip;&NotEqualTilde;", "!"},
    {"apos is XML's", "<p a='&apos;'/>", "<p a=\"'\"></p>$"},
    {"bare &", "a & b", "!"},
    {"bare & at the end", "a&", "!"},
    {"bare & in a value", "<p a=\"x & y\"/>", "!"},
    {"empty reference", "&;", "!"},
    {"reference without digits", "&#;", "!"},
    {"hexadecimal without digits", "&#x;", "!"},
    {"character reference without ;", "&#65 ", "!"},
    {"reference to NUL", "&#0;", "!"},
    {"reference to a control character", "&#1;", "!"},
    {"reference to a surrogate", "&#xD800;", "!"},
    {"reference to U+FFFE", "&#xFFFE;", "!"},
    {"reference beyond Unicode", "&#x110000;", "!"},
    {"reference that overflows", "&#99999999999999999999;", "!"},
    {"largest code point", "&#x10FFFF;", "\"\U0010FFFF\"$"},
};
INSTANTIATE_TEST_SUITE_P(References, TokenizerCases, testing::ValuesIn(kReferences));

// CR LF becomes one line feed, and so does a CR without LF. In "a", CR, CR, LF, "b" the first CR
// stands alone and the second belongs to the pair, which gives two line feeds. Tabs and line feeds
// in values are kept, where the XML standard's attribute normalisation would turn them into
// blanks.
const Case kLineEnds[] = {
    {"CR LF and lone CR in text", "a\r\nb\rc\r", "\"a\nb\nc\n\"$"},
    {"CR CR LF", "a\r\r\nb", "\"a\n\nb\"$"},
    {"CR LF in a value", "<p a=\"x\r\ny\rz\"/>", "<p a=\"x\ny\nz\"></p>$"},
    {"CR LF in CDATA", "<![CDATA[a\r\nb]]>", "\"a\nb\"$"},
    {"tabs and line feeds in values stay", "<p a=\"x\ty\nz\"/>", "<p a=\"x\ty\nz\"></p>$"},
};
INSTANTIATE_TEST_SUITE_P(LineEnds, TokenizerCases, testing::ValuesIn(kLineEnds));

// The part before ! shows what was still delivered. Elements must be closed by the end of the
// input, and HTML's void elements get no exception: after an unclosed br, the end tag of p meets
// br as the open element and fails. A fault inside a tag, comment, directive or instruction yields
// no token for that piece.
const Case kStrictness[] = {
    {"element left open", "<p>Hello", "<p>\"Hello\"!"},
    {"void element not closed", "<p>Hello<br></p>", "<p>\"Hello\"<br>!"},
    {"end tag of another element", "<p></q>", "<p>!"},
    {"end tag without start", "a</p>", "\"a\"!"},
    {"improper nesting", "<p><b></p></b>", "<p><b>!"},
    {"unquoted value", "<p a=x>", "!"},
    {"attribute without value", "<p a>", "!"},
    {"attributes not separated", "<p a=\"1\"b=\"2\">", "!"},
    {"< in a value", "<p a=\"<\"/>", "!"},
    {"bare < in text", "a < b", "\"a \"!"},
    {"bare < at the end", "a<", "\"a\"!"},
    {"blank after <", "< p>", "!"},
    {"name starting with a digit", "<1p>", "!"},
    {"tag cut off", "<p", "!"},
    {"value cut off", "<p a=\"x", "!"},
    {"/ without >", "<p/ >", "!"},
    {"end tag with attribute", "<p></p a=\"1\">", "<p>!"},
    {"-- inside a comment", "<!-- a -- b -->", "!"},
    {"comment ending in --->", "<!-- a --->", "!"},
    {"unclosed comment", "<!-- a", "!"},
    {"<!--> is no comment", "<!-->", "!"},
    {"single dash opening", "<!-x>", "!"},
    {"empty directive", "<!>", "!"},
    {"unclosed directive", "<!DOCTYPE html", "!"},
    {"unclosed literal in a directive", "<!DOCTYPE x \"a>", "!"},
    {"instruction without target", "<?>", "!"},
    {"instruction with blank before target", "<? x?>", "!"},
    {"instruction target followed by a quote", "<?pi\"x\"?>", "!"},
    {"unclosed instruction", "<?pi x", "!"},
};
INSTANTIATE_TEST_SUITE_P(Strictness, TokenizerCases, testing::ValuesIn(kStrictness));

// A name is split at its first colon, so a:b:c has prefix a and local name b:c; a colon at either
// end splits nothing. The prefix is reported as written and not resolved to a namespace URI, which
// is why xmlns:x comes out as {xmlns}x. End tags are matched on prefix and local name together.
const Case kNames[] = {
    {"name characters", "<_a-b.c9/>", "<_a-b.c9></_a-b.c9>$"},
    {"non-ASCII name", "<\u00E9t\u00E9/>", "<\u00E9t\u00E9></\u00E9t\u00E9>$"},
    {"middle dot inside a name", "<a\u00B7b/>", "<a\u00B7b></a\u00B7b>$"},
    {"middle dot cannot start a name", "<\u00B7a/>", "!"},
    {"hyphen cannot start a name", "<-a/>", "!"},
    {"prefix as namespace", "<a:b>x</a:b>", "<{a}b>\"x\"</{a}b>$"},
    {"prefixed attributes", "<p xml:lang=\"de\" xmlns:x=\"u\"/>", "<p {xml}lang=\"de\" {xmlns}x=\"u\"></p>$"},
    {"leading colon stays in the local name", "<:a/>", "<:a></:a>$"},
    {"trailing colon stays in the local name", "<a:/>", "<a:></a:>$"},
    {"two colons", "<a:b:c/>", "<{a}b:c></{a}b:c>$"},
    {"end tag must repeat the prefix", "<a:b></b>", "<{a}b>!"},
    {"end tag must not add a prefix", "<b></a:b>", "<b>!"},
    {"names are case-sensitive", "<P></p>", "<P>!"},
};
INSTANTIATE_TEST_SUITE_P(Names, TokenizerCases, testing::ValuesIn(kNames));

// Rows with a NUL need the s suffix: built from a plain literal, the string would end at the NUL
// and the row would test harmless input. A bad byte also withholds the good text before it in the
// same run, so "a" followed by a broken sequence gives ! alone.
const Case kCharacters[] = {
    {"two-, three- and four-byte UTF-8", "\u00E9\u20AC\U0001F600", "\"\u00E9\u20AC\U0001F600\"$"},
    {"DEL and C1 controls are XML characters", "a\x7F\u0085b", "\"a\x7F\u0085b\"$"},
    {"tab and line feed", "a\tb\nc", "\"a\tb\nc\"$"},
    {"truncated sequence", "a\xC3", "!"},
    {"lone continuation byte", "a\x80", "!"},
    {"overlong form", "\xC0\xAF", "!"},
    {"overlong three-byte form", "\xE0\x80\xAF", "!"},
    {"encoded surrogate", "\xED\xA0\x80", "!"},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", "!"},
    {"U+FFFE", "\xEF\xBF\xBE", "!"},
    {"U+FFFF", "\xEF\xBF\xBF", "!"},
    {"NUL in text", "a\0b"s, "!"},
    {"control character in text", "a\x01", "!"},
    {"escape character in text", "a\x1B[0m", "!"},
    {"control character in a value", "<p a=\"\x1F\"/>", "!"},
    {"NUL in a value", "<p a=\"\0\"/>"s, "!"},
    {"invalid UTF-8 in a value", "<p a=\"\xFF\"/>", "!"},
    {"control character in a comment", "<!--\x02-->", "!"},
    {"invalid UTF-8 in a comment", "<!--\xC3-->", "!"},
    {"control character in an instruction", "<?pi \x03?>", "!"},
    {"control character in a directive", "<!DOCTYPE \x04>", "!"},
    {"control character in CDATA", "<![CDATA[\x05]]>", "!"},
    {"invalid UTF-8 in CDATA", "<![CDATA[\xE2\x82]]>", "!"},
    {"invalid UTF-8 in a name", "<a\xFF/>", "!"},
};
INSTANTIATE_TEST_SUITE_P(Characters, TokenizerCases, testing::ValuesIn(kCharacters));

// Long runs are scanned in blocks; a special byte must be seen wherever it falls in a block.
TEST(Tokenizer, SpecialsAtEveryPositionOfALongRun) {
  // The two expectations differ for "]]" with a closing angle bracket, which is forbidden in text
  // but ordinary in a value. The bare ampersand runs into the b's that follow and so becomes a
  // reference without a semicolon.
  struct {
    std::string special;
    std::string text;   // what the special reads as in text, or "!" for an error
    std::string value;  // the same inside a double-quoted attribute value
  } const cases[] = {
      {"&amp;", "&", "&"},     {"&", "!", "!"},         {"\r\n", "\n", "\n"}, {"\r", "\n", "\n"},
      {"\t", "\t", "\t"},      {"\n", "\n", "\n"},       {"\x01", "!", "!"},      {"\0"s, "!", "!"},
      {"\u00E9", "\u00E9", "\u00E9"}, {"\xC3", "!", "!"}, {"]]>", "!", "]]>"},   {">", ">", ">"},
      {"'", "'", "'"},        {"\x7F", "\x7F", "\x7F"}, {"< ", "!", "!"},
  };
  for (const auto& c : cases) {
    // Forty offsets with twenty plain bytes behind them put the special at the start, in the
    // middle and near the end of a block.
    for (std::size_t pos = 0; pos < 40; ++pos) {
      SCOPED_TRACE("special " + c.special + " at " + std::to_string(pos));
      const std::string before(pos, 'a'), after(20, 'b');
      // A bare "<" is an error of the markup, so the text before it is still delivered.
      std::string text = c.text == "!" ? (c.special == "< " && pos > 0 ? "\"" + before + "\"!" : "!")
                                       : "\"" + before + c.text + after + "\"$";
      EXPECT_EQ(dump(before + c.special + after), text);
      // A fault in a value fails the whole start tag, so no token precedes the error here,
      // whatever the offset.
      std::string value = c.value == "!" ? "!" : "<p a=\"" + before + c.value + after + "\"></p>$";
      EXPECT_EQ(dump("<p a=\"" + before + c.special + after + "\"/>"), value);
    }
  }
}

// The rest of the input would be well formed by itself, yet the tokenizer must not resume there
// after the mismatch.
TEST(Tokenizer, ErrorIsFinal) {
  const std::string input = "<p>a</q><b>c</b>";
  xml::Tokenizer t(input);
  xml::Token tok;
  ASSERT_EQ(t.Next(tok), Status::Token);
  ASSERT_EQ(t.Next(tok), Status::Token);
  EXPECT_EQ(t.Next(tok), Status::Error);
  // The offset is where the wrong end tag begins: three bytes of start tag and one of text come
  // before it.
  EXPECT_EQ(t.ErrorOffset(), 4u);
  EXPECT_NE(t.ErrorMessage().find("</q>"), std::string_view::npos) << t.ErrorMessage();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(t.Next(tok), Status::Error);
}

// A caller may ask again after the end; the answer stays End and no error message appears.
TEST(Tokenizer, EndIsRepeatedAndNoError) {
  xml::Tokenizer t("x");
  xml::Token tok;
  ASSERT_EQ(t.Next(tok), Status::Token);
  EXPECT_EQ(t.Next(tok), Status::End);
  EXPECT_EQ(t.Next(tok), Status::End);
  EXPECT_TRUE(t.ErrorMessage().empty());
}

// A run of text is checked to its end before it is handed out, whereas the tokens of the finished
// element have already gone to the caller.
TEST(Tokenizer, ErrorInsideTextDeliversNothingOfTheRun) {
  // The run "b " before the bare ampersand is not delivered as a token.
  EXPECT_EQ(dump("<p>a</p>b & c"), "<p>\"a\"</p>!");
}

// Nothing in this input needs resolving, so names, values and data can point straight into it. The
// input must therefore outlive the tokens.
TEST(Tokenizer, PlainTokensAreViewsIntoTheInput) {
  const std::string input = "<p class=\"lead\">Hello<!--c--></p>";
  const char* lo = input.data();
  const char* hi = lo + input.size();
  // The end of a view may equal hi, since one past the last byte is still a valid end.
  auto inside = [&](std::string_view v) { return v.data() >= lo && v.data() + v.size() <= hi; };
  xml::Tokenizer t(input);
  xml::Token tok;
  ASSERT_EQ(t.Next(tok), Status::Token);
  EXPECT_TRUE(inside(tok.name.local));
  ASSERT_EQ(tok.attrs.size(), 1u);
  EXPECT_TRUE(inside(tok.attrs[0].value));
  ASSERT_EQ(t.Next(tok), Status::Token);
  EXPECT_TRUE(inside(tok.data));
  ASSERT_EQ(t.Next(tok), Status::Token);
  EXPECT_TRUE(inside(tok.data));
}

TEST(Tokenizer, ManyResolvedValuesInOneTag) {
  // The values' buffer grows while the tag is read; every value must still be right.
  std::string input = "<p";
  // Value i is i times x, an ampersand and the number i, so value 3 reads xxx&3. The reference in
  // each one keeps it from being a plain view of the input, and together the resolved values come
  // to 20,590 bytes.
  for (int i = 0; i < 200; ++i)
    input += " a" + std::to_string(i) + "=\"" + std::string(static_cast<std::size_t>(i), 'x') + "&amp;" +
             std::to_string(i) + "\"";
  input += "/>";
  xml::Tokenizer t(input);
  xml::Token tok;
  ASSERT_EQ(t.Next(tok), Status::Token);
  ASSERT_EQ(tok.attrs.size(), 200u);
  // Values are compared after the whole tag has been read, when an early view into a buffer that
  // has since moved would be stale.
  for (std::size_t i = 0; i < 200; ++i)
    EXPECT_EQ(tok.attrs[i].value, std::string(i, 'x') + "&" + std::to_string(i)) << i;
}

// The first resolved text is long and the second a single byte, so leftovers would be visible; the
// last text needs no resolving at all.
TEST(Tokenizer, TextBufferIsReusedAcrossTokens) {
  // A resolved text must not leak into the next one.
  EXPECT_EQ(dump("<a>x&amp;yyyyyyyyyyyyyyyyyyyyyyyyyyy</a><b>&lt;</b>z"),
            "<a>\"x&yyyyyyyyyyyyyyyyyyyyyyyyyyy\"</a><b>\"<\"</b>\"z\"$");
}

TEST(Tokenizer, DeepNestingWithoutRecursion) {
  // Deep enough that a recursive call per open element would risk exhausting the stack.
  constexpr int kDepth = 200000;
  std::string input;
  for (int i = 0; i < kDepth; ++i) input += "<a>";
  for (int i = 0; i < kDepth; ++i) input += "</a>";
  xml::Tokenizer t(input);
  xml::Token tok;
  int tokens = 0;
  Status s;
  while ((s = t.Next(tok)) == Status::Token) ++tokens;
  // The loop stops on an error as well as on the end, so the final status has to be checked
  // besides the count.
  EXPECT_EQ(s, Status::End);
  EXPECT_EQ(tokens, 2 * kDepth);
}

TEST(Entities, AllHtml401EntitiesResolve) {
  auto all = xml::HtmlEntities();
  // HTML 4.01 defines 252 entities. The count guards against a lost or added row, which the loop
  // below could not notice because it walks the same table.
  ASSERT_EQ(all.size(), 252u);
  for (const auto& e : all) {
    SCOPED_TRACE(std::string(e.name));
    auto c = xml::LookupEntity(e.name);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(*c, e.code);
    // The tokenizer may hand out views of its input, so the string is a named variable that lives
    // as long as the tokenizer.
    std::string input = "&" + std::string(e.name) + ";";
    xml::Tokenizer tok(input);
    xml::Token token;
    ASSERT_EQ(tok.Next(token), Status::Token);
    EXPECT_EQ(token.kind, TokenKind::Text);
    // The table holds code points while the token carries UTF-8, so the code is encoded before
    // comparing.
    EXPECT_EQ(token.data, testsupport::EncodeUtf8(e.code));
    EXPECT_EQ(tok.Next(token), Status::End);
  }
}

// These codes are written out independently, since the test above compares the table only with
// itself. The pair dagger and Dagger differs in case alone, apos comes from XML and not from HTML
// 4.01, and lang has its HTML 4.01 code, which HTML 5 changed.
TEST(Entities, KnownCodes) {
  struct {
    const char* name;
    char32_t code;
  } const cases[] = {{"nbsp", 0xA0},     {"yuml", 0xFF},    {"fnof", 0x192},   {"thetasym", 0x3D1},
                     {"alefsym", 0x2135}, {"diams", 0x2666}, {"quot", 0x22},    {"euro", 0x20AC},
                     {"Dagger", 0x2021},  {"dagger", 0x2020}, {"apos", 0x27},   {"lang", 0x2329}};
  for (const auto& c : cases) EXPECT_EQ(xml::LookupEntity(c.name), std::optional<char32_t>(c.code)) << c.name;
  // An empty name, one a letter short and one a letter too long must all miss: a match needs the
  // whole name, not a prefix.
  EXPECT_FALSE(xml::LookupEntity("").has_value());
  EXPECT_FALSE(xml::LookupEntity("nbs").has_value());
  EXPECT_FALSE(xml::LookupEntity("nbspx").has_value());
}

}  // namespace
