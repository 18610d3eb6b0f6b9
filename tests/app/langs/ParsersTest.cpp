// The two request-value parsers of the language routes.
#include <gtest/gtest.h>

#include <limits>

#include "app/delivery/middleware/LanguageMiddleware.hpp"
#include "app/delivery/web/api/LangHandler.hpp"

namespace {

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

TEST(TranslationsLangID, SignedDecimalOrAllLanguages) {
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
