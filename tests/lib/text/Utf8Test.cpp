// The UTF-8 decoder shared by the JSON writer, the XML tokenizer and the quoting of error texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/Utf8.hpp"
#include "text/Utf8.hpp"

namespace {

// Every code point in its shortest form: a scalar value decodes to itself and its width, a
// surrogate is one bad byte.
TEST(DecodeRune, EveryCodePoint) {
  for (uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    std::string s = testsupport::EncodeUtf8(cp);
    text::Rune r = text::DecodeRune(s + "x");  // a following byte is not taken in
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    ASSERT_EQ(r.cp, surrogate ? -1 : static_cast<int32_t>(cp)) << std::hex << cp;
    ASSERT_EQ(r.width, surrogate ? 1 : s.size()) << std::hex << cp;
  }
}

TEST(DecodeRune, InvalidSequencesAreOneBadByte) {
  const char* cases[] = {
      "\x80",              // continuation byte first
      "\xBF",              //
      "\xC0\x80",          // overlong forms
      "\xC1\xBF",          //
      "\xE0\x9F\xBF",      //
      "\xF0\x8F\xBF\xBF",  //
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF5\x80\x80\x80",  // leads that start nothing
      "\xFF",              //
      "\xC3",              // cut short
      "\xE2\x82",          //
      "\xF0\x9F\x98",      //
      "\xC3(",             // a continuation byte missing
      "\xE2(\xA1",         //
      "\xE2\x82(",         //
      "\xF0\x9F(\x80",     //
      "\xF0\x9F\x98(",     //
  };
  for (const char* c : cases) {
    text::Rune r = text::DecodeRune(c);
    EXPECT_EQ(r.cp, -1) << testing::PrintToString(std::string(c));
    EXPECT_EQ(r.width, 1u) << testing::PrintToString(std::string(c));
  }
}

TEST(EscapeForLog, NothingCanBreakTheLineOrReachTheTerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/api/v1/langs", "/api/v1/langs"},
      {"/a\nFAKE 200 | GET | /admin", "/a\\nFAKE 200 | GET | /admin"},
      {"\r\t", "\\r\\t"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x7f", "\\x7f"},
      {"\xc2\x9b" "2J", "\\u009b2J"},  // C1 control sequence introducer
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
      {"\xff\xc3(", "\\xff\\xc3("},
      {"back\\slash", "back\\\\slash"},
  };
  for (const auto& c : cases) EXPECT_EQ(text::EscapeForLog(c.in), c.out) << testing::PrintToString(c.in);
}

}  // namespace
