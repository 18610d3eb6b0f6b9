// The rules of every request body: media types, the three body forms with hostile inputs, the
// UTF-8 check and the limits, as tables of raw bodies and the fields read from them (or refusal).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/Body.hpp"
#include "http/HeaderValue.hpp"

namespace {

using Kind = http::Body::Kind;

// Feeds raw content types and bodies to http::Body and compares the fields read from them, or
// expects a refusal. The helper read copies the fields into F values, and expectTable runs a table
// of accepted and refused bodies of one media type through it. Each body refused on that path is
// also checked to carry ErrInvalidBody and to leave no fields behind. Limit tests build input of
// exactly the limit and one step past it. Two tests go around the helper: one parses a header
// value directly, the other looks at where the field texts are stored.
struct F {
  std::string name;
  std::string text;
  Kind kind = Kind::Text;
  bool operator==(const F&) const = default;
};
using Fields = std::vector<F>;

// Lets gtest show a field when a comparison fails. PrintToString quotes the texts and escapes
// control bytes, and the kind is cast because an enum class has no stream output of its own.
std::ostream& operator<<(std::ostream& os, const F& f) {
  return os << "{" << testing::PrintToString(f.name) << ", " << testing::PrintToString(f.text) << ", "
            << static_cast<int>(f.kind) << "}";
}

errors::Result<Fields> read(const std::string& type, const std::string& body) {
  http::Body b;
  if (errors::Error err = b.Read(type, body)) {
    EXPECT_TRUE(errors::Is(err, http::ErrInvalidBody)) << err.Message();
    EXPECT_TRUE(b.Fields().empty());
    return errors::Fail(err);
  }
  Fields out;
  // The names and texts are views that may point into b, which ends with this function, so they
  // are copied.
  for (const auto& f : b.Fields()) out.push_back({std::string(f.name), std::string(f.text), f.kind});
  return out;
}

// fields lists what is expected in body order, duplicates included; the comparison covers the kind
// too, which is Text unless a row says otherwise.
struct Accepted {
  std::string what;
  std::string body;
  Fields fields;
};
struct Refused {
  std::string what;
  std::string body;
};

// ASSERT_TRUE returns from this function, so an accepted body that is wrongly refused ends the
// table, and the rows after it do not run. A wrong field list or a wrongly accepted body lets the
// rest go on.
void expectTable(const std::string& type, const std::vector<Accepted>& accepted, const std::vector<Refused>& refused) {
  for (const auto& c : accepted) {
    auto r = read(type, c.body);
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().Message();
    EXPECT_EQ(*r, c.fields) << c.what;
  }
  for (const auto& c : refused) EXPECT_FALSE(read(type, c.body).has_value()) << c.what;
}

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- media types ----

TEST(BodyMediaType, OneVerdictPerTypeWhateverTheForm) {
  // The same valid body goes with every JSON type below, so the verdict depends on the type alone.
  const std::string json = R"({"a":"x"})";
  const Fields ax = {{"a", "x"}};
  // Accepted: any case in the type, the parameter name and the charset, a quoted charset, empty
  // parameters between semicolons, blanks before a semicolon, a subtype ending in "+json", and an
  // unknown parameter such as ext.
  for (const std::string type :
       {"application/json", "APPLICATION/Json", "application/json; charset=utf-8", "application/json;charset=UTF-8",
        "application/json; CHARSET=\"utf-8\"", "application/json ; charset=utf-8", "application/json;",
        "application/json;; charset=utf-8 ;", "  application/json  ", "application/merge-patch+json",
        "application/vnd.api+json; ext=\"a b\"", "Application/Problem+JSON"}) {
    auto r = read(type, json);
    ASSERT_TRUE(r.has_value()) << type << ": " << r.error().Message();
    EXPECT_EQ(*r, ax) << type;
  }
  // Refused, among others: "+json" with nothing before it, "utf8" without the hyphen, blanks
  // around "=", a second charset even with the same value, and a control byte inside a quoted
  // value.
  for (const std::string type :
       {"", "   ", "text/plain", "text/json", "application/jsonx", "application/json-patch", "application/+json",
        "json", "application", "application/", "/json", "application/json garbage", "application/json, text/plain",
        "application/json; charset=latin1", "application/json; charset=utf8", "application/json; charset",
        "application/json; charset=", "application/json; charset = utf-8", "application/json; charset =utf-8",
        "application/json; charset=utf-8; Charset=utf-8", "application/json; a=\"unterminated",
        "application/json; a=\"b\"c", "application/json; a=b c", "application/json; =b",
        "application/json; a=\"\x01\""}) {
    EXPECT_FALSE(read(type, json).has_value()) << type;
  }
  // The charset rule and the type names hold for the forms as well.
  EXPECT_TRUE(read("Application/X-WWW-Form-Urlencoded; charset=UTF-8", "a=x").has_value());
  EXPECT_FALSE(read("application/x-www-form-urlencoded; charset=iso-8859-1", "a=x").has_value());
  const std::string part = "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b--";
  // value_or turns a refusal into an empty list, so it fails as a mismatch with ax.
  EXPECT_EQ(read("Multipart/Form-Data; BOUNDARY=b", part).value_or(Fields{}), ax);
  EXPECT_FALSE(read("multipart/form-data; boundary=b; charset=koi8-r", part).has_value());
  EXPECT_FALSE(read("multipart/mixed; boundary=b", part).has_value());
}

TEST(HeaderValue, ParametersInOrderUnquoted) {
  http::HeaderValue v;
  // Without the C++ escapes the first parameter reads NAME="a \"q\" ;b". The backslashes go, the
  // semicolon inside the quotes does not end the value, and the one at the very end adds no
  // parameter. The value and the parameter names come back in lower case.
  errors::Error err = http::ParseHeaderValue("Form-Data; NAME=\"a \\\"q\\\" ;b\"; filename=x.txt;", false, v);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(v.value, "form-data");
  EXPECT_EQ(v.params, (std::vector<std::pair<std::string, std::string>>{{"name", "a \"q\" ;b"}, {"filename", "x.txt"}}));
  EXPECT_TRUE(http::ParseHeaderValue("form-data/x", false, v));  // a single token only
}

// ---- JSON ----

TEST(BodyJSON, MembersOfTheTopObject) {
  const std::string deep = repeat("[", 31) + repeat("]", 31);   // 32 levels with the object
  // 32 arrays inside the object make 33 levels, one too many.
  const std::string deeper = repeat("[", 32) + repeat("]", 32);
  expectTable(
      "application/json",
      {
          {"texts", R"({"a":"x","b":""})", {{"a", "x"}, {"b", ""}}},
          {"null body", "null", {}},
          {"empty object", " \t\r\n{ } \n", {}},
          {"escapes", R"({"k\u00e9":"\u00e9\ud83d\ude00\n\"\\\/\u0000"})",
           {{"k\xC3\xA9", "\xC3\xA9\xF0\x9F\x98\x80\n\"\\/" + std::string(1, '\0')}}},
          {"raw UTF-8", "{\"a\":\"Zo\xC3\xAB \xF0\x9F\x98\x80\"}", {{"a", "Zo\xC3\xAB \xF0\x9F\x98\x80"}}},
          {"other values are kept as their kind only",
           R"({"n":null,"i":5,"b":true,"a":[1,{"x":"y"}],"o":{"p":"q"},"d":-1.5e3})",
           {{"n", "", Kind::Null}, {"i", "", Kind::Other}, {"b", "", Kind::Other}, {"a", "", Kind::Other},
            {"o", "", Kind::Other}, {"d", "", Kind::Other}}},
          {"a key twice: both, in order", R"({"a":"1","a":"2"})", {{"a", "1"}, {"a", "2"}}},
          {"nesting up to the depth limit", "{\"a\":" + deep + "}", {{"a", "", Kind::Other}}},
      },
      {
          {"empty", ""},
          {"blank", "  "},
          {"unfinished", "{"},
          {"unfinished string", R"({"a":"x)"},
          {"array", "[]"},
          {"string", R"("text")"},
          {"number", "5"},
          {"boolean", "true"},
          {"text after the value", R"({"a":"x"} trailing)"},
          {"two values", R"({"a":"x"}{"b":"y"})"},
          {"trailing comma", R"({"a":"x",})"},
          {"single quotes", "{'a':'x'}"},
          {"comment", "/* c */{}"},
          {"byte order mark", "\xEF\xBB\xBF{}"},
          {"invalid UTF-8", "{\"a\":\"\xFF\"}"},
          {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}"},
          {"encoded surrogate", "{\"a\":\"\xED\xA0\x80\"}"},
          {"truncated sequence", "{\"a\":\"\xE2\x82\"}"},
          {"invalid UTF-8 in a key", "{\"\xFF\":\"x\"}"},
          {"invalid UTF-8 in a value nobody reads", "{\"a\":[\"\xFF\"]}"},
          {"lone leading surrogate", R"({"a":"\ud800"})"},
          {"lone trailing surrogate", R"({"a":"\udc00x"})"},
          {"short escape", R"({"a":"\u12"})"},
          {"control character", "{\"a\":\"\x01\"}"},
          {"too deep", "{\"a\":" + deeper + "}"},
      });
}

TEST(BodyJSON, LimitsOnFieldsAndNames) {
  // Writes n members with distinct names: members(2, "k") gives {"k0":"v","k1":"v"}.
  auto members = [](size_t n, const std::string& prefix) {
    std::string out = "{";
    for (size_t i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + prefix + std::to_string(i) + "\":\"v\"";
    return out + "}";
  };
  const std::string name256(256, 'n'), name257(257, 'n');
  EXPECT_EQ(read("application/json", members(http::kMaxBodyFields, "k")).value_or(Fields{}).size(), http::kMaxBodyFields);
  EXPECT_FALSE(read("application/json", members(http::kMaxBodyFields + 1, "k")).has_value());
  // The limit also holds for a nested object, although its members never become fields.
  EXPECT_FALSE(read("application/json", "{\"a\":" + members(http::kMaxBodyFields + 1, "k") + "}").has_value());
  EXPECT_TRUE(read("application/json", "{\"" + name256 + "\":\"v\"}").has_value());
  EXPECT_FALSE(read("application/json", "{\"" + name257 + "\":\"v\"}").has_value());
  // The same goes for names: 257 bytes are refused at a deeper level too.
  EXPECT_FALSE(read("application/json", "{\"a\":{\"" + name257 + "\":1}}").has_value());
}

// A text that needed no unescaping is a view of the body; one that did lives in the body's
// memory, not in the heap blocks of a parsed document.
TEST(BodyJSON, PlainTextsAreViewsOfTheBody) {
  // In the raw string, \n is a backslash and an "n", so the second text has to be unescaped and
  // cannot be a view of the input.
  const std::string input = R"({"plain":"abc","escaped":"a\nb"})";
  http::Body b;
  // input has to outlive the reads below, since the plain field points into it.
  ASSERT_FALSE(b.Read("application/json", input));
  ASSERT_EQ(b.Fields().size(), 2u);
  // Tells whether a view starts within the bytes of input, by address and not by content.
  auto inInput = [&](std::string_view s) { return s.data() >= input.data() && s.data() < input.data() + input.size(); };
  EXPECT_TRUE(inInput(b.Fields()[0].text));
  EXPECT_EQ(b.Fields()[1].text, "a\nb");
  EXPECT_FALSE(inInput(b.Fields()[1].text));
}

// ---- URL-encoded ----

TEST(BodyURLEncoded, PairsDecodedByTheOneRule) {
  // "+" is a blank and "%2B" a plus, so "%2B%2b%20+%25" becomes two pluses, two blanks and a
  // percent sign. Empty pieces between "&" yield nothing, but "=v" is a field with an empty name.
  // One malformed escape refuses the whole body, even in a field nobody reads: in "%%41" the first
  // percent is followed by "%4", which is not hexadecimal. UTF-8 is judged on the decoded bytes.
  expectTable(
      "application/x-www-form-urlencoded",
      {
          {"pairs", "a=1&b=x+y", {{"a", "1"}, {"b", "x y"}}},
          {"empty body", "", {}},
          {"empty pieces", "&&a=1&&", {{"a", "1"}}},
          {"names without values", "flag&a=", {{"flag", ""}, {"a", ""}}},
          {"empty name", "=v", {{"", "v"}}},
          {"only the first '=' splits", "a=b=c", {{"a", "b=c"}}},
          {"escapes in names and values", "%61=%2B%2b%20+%25", {{"a", "++  %"}}},
          {"UTF-8 escaped", "a=%C3%A9%F0%9F%98%80", {{"a", "\xC3\xA9\xF0\x9F\x98\x80"}}},
          {"UTF-8 and blanks as they are", "a=Zo\xC3\xAB & b=c d", {{"a", "Zo\xC3\xAB "}, {" b", "c d"}}},
          {"NUL", "a=%00", {{"a", std::string(1, '\0')}}},
          {"a name twice: both, in order", "a=1&a=2", {{"a", "1"}, {"a", "2"}}},
      },
      {
          {"not hexadecimal", "a=%zz"},
          {"one digit", "a=%4"},
          {"one digit at the end", "a=x%4"},
          {"a bare percent", "a=%"},
          {"a bare percent in an unread field", "a=1&other=100%"},
          {"half hexadecimal", "a=%g1"},
          {"escaped percent sign", "a=%%41"},
          {"malformed escape in a name", "%zz=1"},
          {"decodes to invalid UTF-8", "a=%ff"},
          {"decodes to overlong UTF-8", "a=%C0%AF"},
          {"decodes to a surrogate", "a=%ED%A0%80"},
          {"truncated sequence", "a=%E2%82"},
          {"invalid UTF-8 as it is", "a=\xFF"},
          {"invalid UTF-8 in a name", "%FF=1"},
      });
}

TEST(BodyURLEncoded, LimitsOnFieldsAndNames) {
  // Builds n pairs with distinct names: pairs(3) gives k0=v&k1=v&k2=v.
  auto pairs = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += (i ? "&k" : "k") + std::to_string(i) + "=v";
    return out;
  };
  const std::string type = "application/x-www-form-urlencoded";
  EXPECT_EQ(read(type, pairs(http::kMaxBodyFields)).value_or(Fields{}).size(), http::kMaxBodyFields);
  EXPECT_FALSE(read(type, pairs(http::kMaxBodyFields + 1)).has_value());
  // A name without "=" counts as a field, so it is the one too many.
  EXPECT_FALSE(read(type, pairs(http::kMaxBodyFields) + "&flag").has_value());
  EXPECT_TRUE(read(type, std::string(256, 'n') + "=v").has_value());
  // "%6E" is "n": 768 bytes in the body decode to a name of 256.
  EXPECT_TRUE(read(type, repeat("%6E", 256) + "=v").has_value());  // the limit is on the decoded name
  EXPECT_FALSE(read(type, std::string(257, 'n') + "=v").has_value());
  EXPECT_FALSE(read(type, repeat("%6E", 257) + "=v").has_value());
}

// ---- multipart ----

std::string part(const std::string& disposition, const std::string& content, const std::string& more = "") {
  // more holds further header lines, each with its own CRLF; the CRLF after it forms the empty
  // line that ends the headers. The last CRLF belongs to the delimiter that follows and is not
  // part of the content.
  return "--b\r\nContent-Disposition: " + disposition + "\r\n" + more + "\r\n" + content + "\r\n";
}

TEST(BodyMultipart, PartsBetweenCRLFDelimiters) {
  // The closing delimiter; it goes directly behind a part, which already ends with the CRLF a
  // delimiter needs before it.
  const std::string end = "--b--\r\n";
  // Only a CRLF starts a delimiter: "--b" after a lone carriage return stays in the value, and so
  // does " -b--" at the start of a line. A line that begins with "--bb" refuses the body instead
  // of being taken as text. Blanks and tabs may follow a delimiter, and whatever comes after the
  // closing one is ignored. A part with filename or filename* is left out, so the stray \xFF in
  // its content does no harm, while the same byte in a field's value refuses the body.
  expectTable(
      "multipart/form-data; boundary=b",
      {
          {"two parts", part("form-data; name=\"a\"", "x") + part("form-data; name=b", "y") + end,
           {{"a", "x"}, {"b", "y"}}},
          {"preamble, padding after delimiters, epilogue",
           "preamble\r\n--b \t\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b--  anything\r\n--b\r\n",
           {{"a", "x"}}},
          {"line ends and delimiter-like text inside a value",
           part("form-data; name=a", "1\r\n2\n3\r--b\r\n -b--") + end, {{"a", "1\r\n2\n3\r--b\r\n -b--"}}},
          {"empty value", part("form-data; name=a", "") + end, {{"a", ""}}},
          {"header names in any case, other headers ignored",
           "--b\r\ncontent-type: text/plain; charset=latin1\r\nCONTENT-DISPOSITION:form-data;name=a\r\n\r\nx\r\n" + end,
           {{"a", "x"}}},
          {"file parts are left out",
           part("form-data; name=\"a\"; filename=\"a.txt\"", "\xFF file") + part("form-data; name=a; filename*=UTF-8''b", "f") +
               part("form-data; name=a", "value") + end,
           {{"a", "value"}}},
          {"quoted names", part("form-data; name=\"a \\\"q\\\"; Zo\xC3\xAB\"", "x") + end, {{"a \"q\"; Zo\xC3\xAB", "x"}}},
          {"no parts", end, {}},
          {"a name twice: both, in order", part("form-data; name=a", "1") + part("form-data; name=a", "2") + end,
           {{"a", "1"}, {"a", "2"}}},
      },
      {
          {"line feeds only", "--b\nContent-Disposition: form-data; name=a\n\nx\n--b--\n"},
          {"line feed after the headers", "--b\r\nContent-Disposition: form-data; name=a\n\nx\r\n--b--"},
          {"line feed ending a header", "--b\r\nContent-Disposition: form-data; name=a\nX: y\r\n\r\nx\r\n--b--"},
          {"carriage return ending a header", "--b\r\nContent-Disposition: form-data; name=a\rX: y\r\n\r\nx\r\n--b--"},
          {"line feed before the closing delimiter", "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\n--b--"},
          {"empty body", ""},
          {"no delimiter", "just text"},
          {"no closing delimiter", part("form-data; name=a", "x")},
          {"headers never end", "--b\r\nContent-Disposition: form-data; name=a\r\n"},
          {"text after a delimiter", "--bjunk\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b--"},
          {"a value running into a longer boundary", part("form-data; name=a", "x\r\n--bb") + end},
          {"no Content-Disposition", "--b\r\nContent-Type: text/plain\r\n\r\nx\r\n" + end},
          {"no headers", "--b\r\n\r\nx\r\n" + end},
          {"not form data", part("attachment; name=a", "x") + end},
          {"no name", part("form-data", "x") + end},
          {"two dispositions", part("form-data; name=a", "x", "Content-Disposition: form-data; name=b\r\n") + end},
          {"header without a colon", "--b\r\nContent-Disposition: form-data; name=a\r\nnonsense\r\n\r\nx\r\n" + end},
          {"folded header", "--b\r\nContent-Disposition: form-data;\r\n name=a\r\n\r\nx\r\n" + end},
          {"malformed parameter", part("form-data; name", "x") + end},
          {"unterminated name", part("form-data; name=\"a", "x") + end},
          {"unquoted name with a blank", part("form-data; name=a b", "x") + end},
          {"invalid UTF-8 in a value", part("form-data; name=a", "\xFF") + end},
          {"invalid UTF-8 in a name", part("form-data; name=\"\xFF\"", "x") + end},
      });
}

TEST(BodyMultipart, Boundaries) {
  // 70 characters is the longest boundary accepted; the last check of this test refuses 71.
  const std::string body = "--" + std::string(70, 'b') + "\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--" +
                           std::string(70, 'b') + "--";
  EXPECT_TRUE(read("multipart/form-data; boundary=" + std::string(70, 'b'), body).has_value());
  // These characters need the quoted form, as they include a semicolon-free mix of separators and
  // a blank. The blank is allowed because it is not the last character.
  const std::string specials = "b'()+_,-./:=? x";
  EXPECT_TRUE(read("multipart/form-data; boundary=\"" + specials + "\"",
                   "--" + specials + "\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--" + specials + "--")
                  .has_value());
  // The body uses the same 71 characters as its boundary parameter, so the length alone causes the
  // refusal.
  const std::string part71 = "--" + std::string(71, 'b') + "\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--" +
                             std::string(71, 'b') + "--";
  // Refused: a boundary that is missing, empty, ends in a blank or contains "@". In "boundary=a;b"
  // the value ends at the semicolon, which leaves "b" as a parameter without "=".
  for (const std::string type :
       {"multipart/form-data", "multipart/form-data; boundary=", "multipart/form-data; boundary=\"\"",
        "multipart/form-data; boundary=\"b \"", "multipart/form-data; boundary=a@b", "multipart/form-data; boundary=a;b"}) {
    EXPECT_FALSE(read(type, "--b\r\nContent-Disposition: form-data; name=a\r\n\r\nx\r\n--b--").has_value()) << type;
  }
  EXPECT_FALSE(read("multipart/form-data; boundary=" + std::string(71, 'b'), part71).has_value());
}

TEST(BodyMultipart, LimitsOnPartsAndHeaders) {
  // Writes the fields under distinct names, then the files, then the closing delimiter; a filename
  // is what makes a part a file.
  auto parts = [](size_t fields, size_t files) {
    std::string out;
    for (size_t i = 0; i < fields; ++i) out += part("form-data; name=k" + std::to_string(i), "v");
    for (size_t i = 0; i < files; ++i) out += part("form-data; name=f; filename=f", "v");
    return out + "--b--";
  };
  const std::string type = "multipart/form-data; boundary=b";
  EXPECT_EQ(read(type, parts(http::kMaxBodyFields, 0)).value_or(Fields{}).size(), http::kMaxBodyFields);
  EXPECT_FALSE(read(type, parts(http::kMaxBodyFields + 1, 0)).has_value());
  EXPECT_FALSE(read(type, parts(http::kMaxBodyFields, 1)).has_value());  // files count as parts

  // A header block of exactly the limit, and one byte more.
  const std::string disposition = "Content-Disposition: form-data; name=a";
  // Pads the block to the wanted size: 38 bytes of disposition, 2 for its CRLF, 3 for "X: " and
  // the rest filler, so 100 bytes take 57 of "x". The CRLF after the filler and the empty line are
  // not counted. bytes must be at least 43, or the unsigned subtraction wraps.
  auto withHeaders = [&](size_t bytes) {
    std::string filler = "X: " + std::string(bytes - disposition.size() - 2 - 3, 'x');
    return "--b\r\n" + disposition + "\r\n" + filler + "\r\n\r\nv\r\n--b--";
  };
  EXPECT_TRUE(read(type, withHeaders(http::kMaxPartHeaderBytes)).has_value());
  EXPECT_FALSE(read(type, withHeaders(http::kMaxPartHeaderBytes + 1)).has_value());
  // Names have the same limit of 256 bytes as in the other two forms, counted without the quotes.
  EXPECT_TRUE(read(type, part("form-data; name=\"" + std::string(256, 'n') + "\"", "v") + "--b--").has_value());
  EXPECT_FALSE(read(type, part("form-data; name=\"" + std::string(257, 'n') + "\"", "v") + "--b--").has_value());
}

}  // namespace
