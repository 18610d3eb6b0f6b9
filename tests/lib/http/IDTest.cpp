// Identifiers in request values: one reading for every route, with hostile texts.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "http/ID.hpp"

namespace {

using Kind = http::ID::Kind;

TEST(ParseID, SignAndDigitsWithinTheSignedRange) {
  struct Case {
    // A std::string carries its own length, which the row with a zero byte needs: "1" followed by
    // that byte is malformed, and reading must not stop at it and answer 1.
    std::string text;
    Kind kind;
    // The limit applies to the number and not to the count of digits, so leading zeros are
    // harmless. The value is 0 whenever the kind is not Number.
    int64_t value;
    // True when the text starts with '+' or '-', even if the rest fails: "--1" is malformed and
    // still counts as signed.
    bool signed_;
  } cases[] = {
      {"0", Kind::Number, 0, false},
      {"007", Kind::Number, 7, false},
      {"+7", Kind::Number, 7, true},
      {"-7", Kind::Number, -7, true},
      {"-0", Kind::Number, 0, true},
      {"9223372036854775807", Kind::Number, INT64_MAX, false},
      {"-9223372036854775808", Kind::Number, INT64_MIN, true},
      {"00000000000000000000009223372036854775807", Kind::Number, INT64_MAX, false},
      {"9223372036854775808", Kind::OutOfRange, 0, false},
      {"-9223372036854775809", Kind::OutOfRange, 0, true},
      {"18446744073709551616", Kind::OutOfRange, 0, false},
      {"99999999999999999999999999999", Kind::OutOfRange, 0, false},
      {"", Kind::Malformed, 0, false},
      {"+", Kind::Malformed, 0, true},
      {"-", Kind::Malformed, 0, true},
      {"--1", Kind::Malformed, 0, true},
      {"+-1", Kind::Malformed, 0, true},
      {" 1", Kind::Malformed, 0, false},
      {"1 ", Kind::Malformed, 0, false},
      {"1.5", Kind::Malformed, 0, false},
      {"1e3", Kind::Malformed, 0, false},
      {"0x10", Kind::Malformed, 0, false},
      {"%31", Kind::Malformed, 0, false},
      {std::string("1\0", 2), Kind::Malformed, 0, false},
      {"\xD9\xA1", Kind::Malformed, 0, false},  // an Arabic-Indic digit one
      {"\xEF\xBC\x91", Kind::Malformed, 0, false},  // a full-width digit one
  };
  for (const Case& c : cases) {
    http::ID id = http::ParseID(c.text);
    EXPECT_EQ(id.kind, c.kind) << testing::PrintToString(c.text);
    EXPECT_EQ(id.value, c.value) << testing::PrintToString(c.text);
    EXPECT_EQ(id.signed_, c.signed_) << testing::PrintToString(c.text);
  }
  // A negative number wraps modulo 2 to the 64th: -1 becomes the largest unsigned value, and the
  // lowest signed one becomes 2 to the 63rd.
  EXPECT_EQ(http::ParseID("-1").asUnsigned(), UINT64_MAX);
  EXPECT_EQ(http::ParseID("-9223372036854775808").asUnsigned(), uint64_t{1} << 63);
}

}  // namespace
