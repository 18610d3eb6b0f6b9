// The markup check, the reduction for the prompt, the cut of a wrapped field and the merge of a
// translated field into its stored markup.
#include "app/service/productDescriptionService/Markup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using namespace productDescriptionService;

// Fixes the behaviour of the markup functions by tables of input and exact output. A stored field
// is reduced by cleanForPrompt, comes back in an answer inside a wrapper element, is cut out there
// and merged into the stored markup by resolveResponse; RebuildFromResponse merges without a
// wrapper. The stored side supplies attributes and comments, the answer supplies words and images'
// alternative texts, and std::nullopt means the merge was refused. escapePlainText and
// unescapePlainText let a field that is not markup travel the same path.
constexpr std::string_view kKey = "translation_of_product_description";

// Builds the wrapper from kKey, the key the tests then pass to resolveResponse. The content goes
// in unescaped, so a case can put tags or broken markup inside.
std::string wrap(std::string_view s) {
  return "<" + std::string(kKey) + ">" + std::string(s) + "</" + std::string(kKey) + ">";
}

// A fragment needs no single root, but its elements must be closed, so a br left open makes the p
// around it invalid. HTML's named entities are known without a DTD, though an unknown name, a
// missing semicolon or a bare ampersand fails.
TEST(IsValidXHTML, Fragments) {
  struct {
    std::string_view text;
    bool valid;
  } const cases[] = {
      {"", true},
      {"plain text", true},
      {"<p>Hello<br/></p>", true},
      {"<p>Hello", false},
      {"<p>Hello<br></p>", false},
      {"a &nbsp; b", true},
      {"a &nbsp b", false},
      {"&foo;", false},
      {"Fish & chips", false},
      {"<p>A</p>\n<p>B</p>", true},
      {"<!DOCTYPE html><p>x</p><!-- c --><?pi?>", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isValidXHTML(c.text), c.valid) << c.text;
}

// Only an image's alt attributes survive, under any prefix, and names are case-sensitive, so an
// upper-case IMG loses its alt. Self-closed tags are written as a start and end pair, and CDATA
// becomes ordinary escaped text. The last case shows that text around the tags passes through with
// its line breaks, so a whole prompt can be reduced at once.
TEST(CleanForPrompt, Reduction) {
  struct {
    std::string_view in, out;
  } const cases[] = {
      {"<p class=\"lead\">Hi <img src=\"a.png\" alt=\"A cat\"/><!-- note --></p>",
       "<p>Hi <img alt=\"A cat\"></img></p>"},
      {"<br/>", "<br></br>"},
      {"<a href=\"/x\" alt=\"not an image\">x</a>", "<a>x</a>"},
      {"<img src=\"a\"/>", "<img></img>"},
      {"<img alt=\"one\" src=\"a\" x:alt=\"two\"/>", "<img alt=\"one\" x:alt=\"two\"></img>"},
      {"<h:img h:alt=\"A\" src=\"a\"/>", "<h:img h:alt=\"A\"></h:img>"},
      {"<IMG alt=\"A\"/>", "<IMG></IMG>"},
      {"<x:p x:class=\"c\">t</x:p>", "<x:p>t</x:p>"},
      {"<!DOCTYPE html><?pi x?><p>a</p>", "<p>a</p>"},
      {"a<!--c-->b", "ab"},
      {"<p><![CDATA[a < b]]></p>", "<p>a &lt; b</p>"},
      {"Translate to de.\n\n<k>x</k>\n\n", "Translate to de.\n\n<k>x</k>\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanForPrompt(c.in), c.out) << c.in;
}

// Text is decoded and then escaped afresh, so named entities turn into characters. Quotes stay
// plain in text but are escaped in an attribute, which is written in double quotes even if the
// source used single ones. A carriage return given by reference must stay a reference: written raw
// it would be read back as a line feed, as happens to the literal "\r\n" in the last case.
TEST(CleanForPrompt, EscapesWhatItWrites) {
  struct {
    std::string_view in, out;
  } const cases[] = {
      {"Fish &amp; chips", "Fish &amp; chips"},
      {"a &lt; b &gt; c", "a &lt; b &gt; c"},
      {"x > y \"q\" 'a'", "x &gt; y \"q\" 'a'"},
      {"&nbsp;caf&eacute;&mdash;", "\u00A0caf\u00E9\u2014"},
      {"<img alt=\"&quot;Tom&quot; &amp; &lt;Jerry&gt;\"/>",
       "<img alt=\"&quot;Tom&quot; &amp; &lt;Jerry&gt;\"></img>"},
      {"<img alt='say \"hi\"'/>", "<img alt=\"say &quot;hi&quot;\"></img>"},
      {"a&#13;b\r\nc", "a&#13;b\nc"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanForPrompt(c.in), c.out) << c.in;
}

TEST(CleanForPrompt, StopsAtTheFirstError) {
  // The text run holding the bare ampersand is lost with everything after it.
  EXPECT_EQ(cleanForPrompt("<k>ok</k>\n\n<name>Fish & chips</name>\n\n<u>later</u>"),
            "<k>ok</k>\n\n<name>");
  // What was written before the error is returned as it stands and open tags are not closed, so
  // the result need not be well-formed. A stray end tag keeps the text before it, while a tag with
  // an unquoted attribute is lost whole.
  EXPECT_EQ(cleanForPrompt("<p>open"), "<p>open");
  EXPECT_EQ(cleanForPrompt("a</p>b"), "a");
  EXPECT_EQ(cleanForPrompt("<p a=x>"), "");
}

// A plain, case-sensitive text search that knows nothing of nesting. An empty string means the
// wrapper was there with nothing in it; std::nullopt means no such pair was found. In "abc" the
// start "ab" ends at offset 2 but "bc" begins at 1, so they overlap and do not match.
TEST(GetStringInBetween, Cut) {
  struct {
    std::string_view text, start, end;
    std::optional<std::string> want;
  } const cases[] = {
      {"x<k>inner</k>y", "<k>", "</k>", "inner"},
      {"<k></k>", "<k>", "</k>", ""},
      {"<k>a</k><k>b</k>", "<k>", "</k>", "a"},
      {"<k>open only", "<k>", "</k>", std::nullopt},
      {"</k> then <k>", "<k>", "</k>", std::nullopt},
      {"no tags", "<k>", "</k>", std::nullopt},
      {"<K>a</K>", "<k>", "</k>", std::nullopt},
      {"abc", "ab", "bc", std::nullopt},  // the end must begin behind the start
      {"ab-bc", "ab", "bc", "-"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetStringInBetween(c.text, c.start, c.end), c.want) << c.text;
}

// An empty want means the merge must be refused, which differs from a merge whose result is the
// empty string.
struct MergeCase {
  const char* label;
  std::string stored, answer;
  std::optional<std::string> want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MergeCase. Failures then show the label instead of the raw bytes of the struct.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.label; }

class ResolveResponse : public testing::TestWithParam<MergeCase> {};

// The words and line breaks around the wrapper stand for a model's chatter, which must not reach
// the result.
TEST_P(ResolveResponse, Merge) {
  const MergeCase& c = GetParam();
  EXPECT_EQ(resolveResponse(c.stored, "Sure:\n" + wrap(c.answer) + "\n", kKey), c.want);
}

// Tags must agree in order, name and prefix, and a comment in the answer or broken markup on
// either side refuses the merge. Between two tags the answer's text replaces the whole stored run,
// and the run's comments follow it: A, comment, B merged with XY gives XY, comment. If the answer
// has no text there, the stored run stays. An image loses its stored alt and takes the answer's at
// the end; other answer attributes are ignored. Only void elements without content are
// self-closed, and even a comment inside keeps the end tag.
const MergeCase kMerges[] = {
    {"attributes come from the stored side", "<p class=\"lead\">Hello <a href=\"/x\">world</a></p>",
     "<p>Hallo <a>Welt</a></p>", "<p class=\"lead\">Hallo <a href=\"/x\">Welt</a></p>"},
    {"image keeps its attributes and takes the answer's alt last",
     "<img src=\"a.png\" alt=\"A cat\" class=\"c\"/>", "<img alt=\"Ein Kater\"></img>",
     "<img src=\"a.png\" class=\"c\" alt=\"Ein Kater\"/>"},
    {"image whose answer has no alt", "<img src=\"a.png\" alt=\"A cat\"/>", "<img></img>",
     "<img src=\"a.png\"/>"},
    {"every alt of the answer, in its order", "<img src=\"a\"/>",
     "<img x:alt=\"2\" alt=\"1\" src=\"ignored\"></img>", "<img src=\"a\" x:alt=\"2\" alt=\"1\"/>"},
    {"image with content keeps its end tag", "<img src=\"a\">cap</img>", "<img alt=\"x\">Kap</img>",
     "<img src=\"a\" alt=\"x\">Kap</img>"},
    {"image inside a paragraph", "<p>See <img src=\"a\" alt=\"b\"/> here</p>",
     "<p>Siehe <img alt=\"c\"></img> hier</p>", "<p>Siehe <img src=\"a\" alt=\"c\"/> hier</p>"},
    {"empty void element comes back self-closed", "<br/>", "<br></br>", "<br/>"},
    {"void elements inside text", "<p>a<br/>b<hr class=\"x\"></hr></p>", "<p>c<br></br>d<hr></hr></p>",
     "<p>c<br/>d<hr class=\"x\"/></p>"},
    {"every void element", "<area/><base/><br/><col/><embed/><hr/><input/><link/><meta/><source/><track/><wbr/>",
     "<area></area><base></base><br></br><col></col><embed></embed><hr></hr><input></input><link></link><meta></meta>"
     "<source></source><track></track><wbr></wbr>",
     "<area/><base/><br/><col/><embed/><hr/><input/><link/><meta/><source/><track/><wbr/>"},
    {"empty CDATA in a stored void element is nothing", "<br><![CDATA[]]></br>", "<br></br>", "<br/>"},
    {"empty CDATA in an answer's void element is nothing", "<br/>", "<br><![CDATA[]]></br>", "<br/>"},
    {"void element by its local name", "<h:br/>", "<h:br></h:br>", "<h:br/>"},
    {"void names are case-sensitive", "<BR/>", "<BR></BR>", "<BR></BR>"},
    {"empty element that is not void keeps its end tag", "<p></p><td/>", "<p></p><td></td>", "<p></p><td></td>"},
    {"void element with content keeps its end tag", "<br>x</br>", "<br>y</br>", "<br>y</br>"},
    {"void element holding only a comment keeps its end tag", "<hr><!--c--></hr>", "<hr></hr>", "<hr><!--c--></hr>"},
    {"stored line break between paragraphs stays", "<p>A</p>\n<p>B</p>", "<p>X</p><p>Y</p>",
     "<p>X</p>\n<p>Y</p>"},
    {"answer-only line break is written too", "<p>A</p><p>B</p>", "<p>X</p>\n<p>Y</p>",
     "<p>X</p>\n<p>Y</p>"},
    {"text broken by a comment is replaced whole", "A<!--c-->B", "XY", "XY<!--c-->"},
    {"no source words beside the translation", "Rinse<!--x--> well", "Rinse well", "Rinse well<!--x-->"},
    {"every mark of the run in its order after the text", "a<?pi x?>b<!--c-->c<!DOCTYPE d>", "Z",
     "Z<?pi x?><!--c--><!DOCTYPE d>"},
    {"marks never move past a tag", "<p>A<!--1-->B</p>C<!--2-->", "<p>X</p>Y", "<p>X<!--1--></p>Y<!--2-->"},
    {"run without answer text stays as stored", "<p>A</p>B<!--c-->C<p>D</p>", "<p>X</p><p>Y</p>",
     "<p>X</p>B<!--c-->C<p>Y</p>"},
    {"answer text where the stored side has only a comment", "<p><!--c--></p>", "<p>Hi</p>", "<p>Hi<!--c--></p>"},
    {"directive and instruction copied", "<!DOCTYPE x><?pi a b?><?e?><p>A</p>", "<p>B</p>",
     "<!DOCTYPE x><?pi a b?><?e?><p>B</p>"},
    {"empty stored field", "", "Hallo", "Hallo"},
    {"empty answer", "Hi", "", "Hi"},
    {"both empty", "", "", ""},
    {"namespaced names written with their prefix", "<x:p a:b=\"1\">A</x:p>", "<x:p>B</x:p>",
     "<x:p a:b=\"1\">B</x:p>"},
    {"answer element the stored text lacks", "<p>A</p>", "<p><b>A</b></p>", std::nullopt},
    {"stored element the answer lacks", "<p><b>A</b></p>", "<p>A</p>", std::nullopt},
    {"another element at the same place", "<p>A</p>", "<div>A</div>", std::nullopt},
    {"another prefix at the same place", "<x:p>A</x:p>", "<y:p>A</y:p>", std::nullopt},
    {"comment in the answer where the stored text has text", "Hi", "<!--x-->Hi", std::nullopt},
    {"comment in the answer where the stored text has a tag", "<p>A</p>", "<!--x--><p>A</p>",
     std::nullopt},
    {"stored field not well-formed", "<p>A", "<p>A</p>", std::nullopt},
    {"answer not well-formed", "<p>A</p>", "<p>A", std::nullopt},
    {"bare ampersand in the answer", "Fish &amp; chips", "Fisch & Pommes", std::nullopt},
    {"escaped ampersand round trip", "Fish &amp; chips", "Fisch &amp; Pommes", "Fisch &amp; Pommes"},
    {"stored text escaped where it is copied", "<p>a &lt; b</p> &amp; more", "<p>x</p>",
     "<p>x</p> &amp; more"},
    {"stored attribute values escaped", "<a title='&quot;x&quot; &amp; &lt;y&gt;' data-q='\"'>t</a>",
     "<a>u</a>", "<a title=\"&quot;x&quot; &amp; &lt;y&gt;\" data-q=\"&quot;\">u</a>"},
    {"answer alt escaped", "<img src=\"a\"/>", "<img alt=\"Tom &amp; &quot;Jerry&quot;\"></img>",
     "<img src=\"a\" alt=\"Tom &amp; &quot;Jerry&quot;\"/>"},
    {"carriage return by reference survives", "<p title=\"a&#13;b\">x</p>y", "<p>z</p>",
     "<p title=\"a&#13;b\">z</p>y"},
    {"entities become characters", "x", "&nbsp;caf&eacute;", "\u00A0caf\u00E9"},
    {"CDATA in the answer is text", "<p>x</p>", "<p><![CDATA[a<b]]></p>", "<p>a&lt;b</p>"},
};
// Makes one test per row, named by its index, so a row inserted in the middle renumbers those
// after it. The label is what identifies a case.
INSTANTIATE_TEST_SUITE_P(Cases, ResolveResponse, testing::ValuesIn(kMerges));

// Covers no wrapper, one that is never closed and one whose end stands before its start. The last
// case has a complete wrapper, but the p inside it is left open.
TEST(ResolveResponseWrapper, MissingOrBrokenWrapper) {
  EXPECT_EQ(resolveResponse("x", "no wrapper", kKey), std::nullopt);
  EXPECT_EQ(resolveResponse("x", "<" + std::string(kKey) + ">open only", kKey), std::nullopt);
  EXPECT_EQ(resolveResponse("x", "</" + std::string(kKey) + "><" + std::string(kKey) + ">", kKey),
            std::nullopt);
  // The inner text is checked on its own: a close of the wrapper inside it does not help.
  EXPECT_EQ(resolveResponse("x", wrap("a<p>"), kKey), std::nullopt);
}

TEST(ResolveResponseWrapper, FieldsOfOneAnswer) {
  // Three fields share one answer and are cut out by their own keys. Field c is present but empty
  // and gives an empty string, while d is missing and gives std::nullopt, so a caller can tell the
  // two apart.
  const std::string answer = "<a>Eins</a>\n\n<b><p>Zwei</p></b>\n\n<c></c>";
  EXPECT_EQ(resolveResponse("One", answer, "a"), "Eins");
  EXPECT_EQ(resolveResponse("<p class=\"x\">Two</p>", answer, "b"), "<p class=\"x\">Zwei</p>");
  EXPECT_EQ(resolveResponse("", answer, "c"), "");
  EXPECT_EQ(resolveResponse("", answer, "d"), std::nullopt);
}

TEST(ResolveResponseWrapper, KeyThatIsNotWrittenBackAsTheWrapper) {
  // An image key comes back as an empty-element tag, which cannot be cut by length.
  EXPECT_EQ(resolveResponse("", "<img></img>", "img"), std::nullopt);
  // The space is part of the key and is found by the text search, but it is not part of the
  // element's name, so the tag written back is shorter than the wrapper. An empty key gives a
  // wrapper without a name, which is no well-formed tag.
  EXPECT_EQ(resolveResponse("x", "<k >y</k >", "k "), std::nullopt);
  EXPECT_EQ(resolveResponse("x", "<>y</>", ""), std::nullopt);
}

TEST(RebuildFromResponse, WithoutWrappers) {
  // The answer's text stands for the whole stored run, so both end together.
  EXPECT_EQ(RebuildFromResponse("A<!--c-->B", "XY"), "XY<!--c-->");
  EXPECT_EQ(RebuildFromResponse("A<!--c-->B", "XY<p/>"), std::nullopt);
  EXPECT_EQ(RebuildFromResponse("<p>A</p>", "<p>B</p>"), "<p>B</p>");
  // Without a wrapper both sides must end together, so text behind the last tag on only one side
  // is refused, here C in the answer and "extra" in the stored field below. Through
  // resolveResponse such stored text is kept, as the merge table shows for the case ending in
  // "more".
  EXPECT_EQ(RebuildFromResponse("<p>A</p>", "<p>B</p>C"), std::nullopt);
  EXPECT_EQ(RebuildFromResponse("A", "<p>B</p>"), std::nullopt);
  EXPECT_EQ(RebuildFromResponse("<p>A</p>extra", "<p>B</p>"), std::nullopt);
  EXPECT_EQ(RebuildFromResponse("", ""), "");
  EXPECT_EQ(RebuildFromResponse("a & b", "x"), std::nullopt);
}

}  // namespace

namespace {

TEST(PlainText, EscapedForThePromptAndBackUnchanged) {
  // The samples are ones a careless round trip would change. Text that already reads "&amp;" must
  // have its ampersand escaped again, or it would come back as a bare one. A raw carriage return
  // would be read as a line feed, so it has to travel as a reference.
  for (std::string_view plain : {"Fish & Chips", "a < b > c", "&amp; stays as written", "x\r\ny\rz", "", "<p>not a tag</p>"}) {
    SCOPED_TRACE(plain);
    std::string escaped = escapePlainText(plain);
    EXPECT_TRUE(isValidXHTML(escaped)) << escaped;
    EXPECT_EQ(unescapePlainText(escaped), std::string(plain));
    // Through the prompt's reduction and a merge with an answer that kept it.
    std::string reduced = cleanForPrompt(wrap(escaped));
    // The reduced text still carries the wrapper from wrap(), so it can stand directly for an
    // answer that changed nothing.
    auto merged = resolveResponse(escaped, reduced, kKey);
    ASSERT_TRUE(merged.has_value()) << reduced;
    EXPECT_EQ(unescapePlainText(*merged), std::string(plain));
  }
  EXPECT_EQ(escapePlainText("Fish & <Chips>"), "Fish &amp; &lt;Chips&gt;");
  EXPECT_EQ(unescapePlainText("Fisch &amp; Pommes"), "Fisch & Pommes");
  // Only pure text can be turned back: a tag, a comment or a bare ampersand gives std::nullopt, so
  // markup from an answer does not end up in a plain field.
  EXPECT_EQ(unescapePlainText("<b>bold</b>"), std::nullopt);
  EXPECT_EQ(unescapePlainText("a <!-- c --> b"), std::nullopt);
  EXPECT_EQ(unescapePlainText("bare & ampersand"), std::nullopt);
}

}  // namespace
