// The request-value parsers of the language routes.
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "app/delivery/middleware/LanguageMiddleware.hpp"
#include "app/delivery/web/api/LangHandler.hpp"

namespace {

// Feeds raw header, query and cookie text to the parsers that find a request's language and
// compares the results with tables. The middleware id parser answers bad input with no value,
// whereas the API parser turns malformed text into 0. languageHints reads all three sources of one
// request and keeps their results apart.
TEST(AcceptLanguage, FirstEntryOnly) {
  struct Case {
    std::string header, code;
  } cases[] = {
      {"de-DE,de;q=0.9,en;q=0.8", "de"}, {"PL", "pl"},       {" en-US ; q=0.5 , pl", "en"},
      {"*", "*"},                        {",pl", ""},        {"", ""},
      {"   ", ""},                       {"zh-Hant-TW", "zh"}, {";q=1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(middleware::parseAcceptLanguage(c.header), c.code) << c.header;
}

TEST(RequestLangID, DigitsOnlyNonZeroWithin32Bits) {
  struct Case {
    std::string text;
    // 4294967295 is 2^32 - 1, the largest id accepted; one more gives no value and does not wrap
    // to 0.
    std::optional<uint64_t> id;
  } cases[] = {
      {"1", 1},           {"007", 7},          {"4294967295", 4294967295u}, {"4294967296", std::nullopt},
      {"0", std::nullopt}, {"", std::nullopt}, {"+1", std::nullopt},       {"-1", std::nullopt},
      {" 1", std::nullopt}, {"1x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(middleware::parseLangID(c.text), c.id) << c.text;
}

TEST(RequestLanguageHints, QueryCookieAndHeaderOfOneRequest) {
  http::Ctx c;
  // %32 is the encoded digit 2. The header names differ in case from the usual spelling and are
  // still found, and the quotes around the cookie value are dropped.
  c.SetRequest("GET", "/x?lang_id=%32&lang_id=3",
               {{"cookie", R"(a=1; lang_id="5")"}, {"ACCEPT-LANGUAGE", "de-DE,pl"}}, "", "127.0.0.1");
  auto h = middleware::languageHints(c);
  EXPECT_EQ(h.queryID, 2u);  // the first value, decoded
  EXPECT_EQ(h.cookieID, 5u);
  EXPECT_EQ(h.acceptCode, "de");

  c.Reset();
  c.SetRequest("GET", "/x?lang_id=0", {{"Cookie", "lang_id=abc"}}, "", "127.0.0.1");
  h = middleware::languageHints(c);
  EXPECT_FALSE(h.queryID);
  EXPECT_FALSE(h.cookieID);
  EXPECT_EQ(h.acceptCode, "");
}

TEST(TranslationsLangID, SignedDecimalOrAllLanguages) {
  // The largest 64-bit value, 2^64 - 1, is what -1 becomes as unsigned. A number one above the
  // signed maximum gives it too.
  constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
  struct Case {
    std::string text;
    uint64_t id;
  } cases[] = {
      {"0", 0},
      {"2", 2},
      {"+2", 2},
      {"007", 7},
      {"abc", 0},
      {"1e3", 0},
      {" 1", 0},
      {"", 0},
      {"-", 0},
      {"9223372036854775807", 9223372036854775807ULL},
      {"9223372036854775808", kNone},
      {"-1", kNone},  // wraps to a number no language has
  };
  for (const auto& c : cases) EXPECT_EQ(api::parseTranslationsLangID(c.text), c.id) << c.text;
}

}  // namespace
