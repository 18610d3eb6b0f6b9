// The one percent-decoder (form bodies, query strings, paths) with hostile inputs, and encoding.
#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

#include "http/Percent.hpp"

namespace {

TEST(PercentDecode, EscapesOfTwoHexadecimalDigitsOnly) {
  struct Case {
    std::string in;
    std::string plus;   // decoded with '+' as a blank
    std::string plain;  // decoded with '+' as itself
  } decoded[] = {
      {"", "", ""},
      {"abc", "abc", "abc"},
      {"%41%62%2b%2B", "Ab++", "Ab++"},
      {"a+b", "a b", "a+b"},
      {"%20+%2B", "  +", " ++"},
      {"100%25", "100%", "100%"},
      {"%00", std::string(1, '\0'), std::string(1, '\0')},
      {"%E2%82%AC", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"%ff%FE", "\xFF\xFE", "\xFF\xFE"},  // bytes; whether they are text is the reader's check
      {"\xFF raw", "\xFF raw", "\xFF raw"},
  };
  for (const auto& c : decoded) {
    auto plus = http::PercentDecode(c.in, true);
    auto plain = http::PercentDecode(c.in, false);
    ASSERT_TRUE(plus.has_value() && plain.has_value()) << c.in;
    EXPECT_EQ(*plus, c.plus) << c.in;
    EXPECT_EQ(*plain, c.plain) << c.in;
  }
  for (const std::string in : {"%", "%%", "%4", "a%", "a%2", "%zz", "%g0", "%0g", "%%41", "%4%41", "%-1", "% 1",
                               "ok%", "%\xC3\xA9", "%41%"}) {
    EXPECT_FALSE(http::PercentDecode(in, true).has_value()) << in;
    EXPECT_FALSE(http::PercentDecode(in, false).has_value()) << in;
    std::pmr::monotonic_buffer_resource r;
    EXPECT_FALSE(http::PercentDecode(in, true, r).has_value()) << in;
  }
}

TEST(PercentDecode, IntoAResourceCopiesOnlyWhatItDecodes) {
  std::pmr::monotonic_buffer_resource r;
  const std::string plain = "nothing to decode";
  auto same = http::PercentDecode(plain, true, r);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->data(), plain.data());
  const std::string escaped = "a%20b+c";
  auto decoded = http::PercentDecode(escaped, true, r);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, "a b c");
  auto keptPlus = http::PercentDecode(std::string_view("a+b"), false, r);
  ASSERT_TRUE(keptPlus.has_value());
  EXPECT_EQ(*keptPlus, "a+b");
}

// Everything but the unreserved characters is escaped, '+' included (which Boost.URL's own query
// encoding leaves as it is), so that every text survives a round trip.
TEST(PercentEncode, AllButUnreservedAndBack) {
  EXPECT_EQ(http::PercentEncode("a+b c&d=e/f?g#h%"), "a%2Bb%20c%26d%3De%2Ff%3Fg%23h%25");
  EXPECT_EQ(http::PercentEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(http::PercentEncode("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(http::EncodeQuery({{"a b", "1+1"}, {"c", ""}}), "a%20b=1%2B1&c=");
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  EXPECT_EQ(http::PercentDecode(http::PercentEncode(all), true).value_or(""), all);
}

}  // namespace
