// Escaping and the link filter by scheme.
#include <gtest/gtest.h>

#include "html/Html.hpp"

namespace {

// Checks the two helpers for putting text and links into HTML: Escape replaces five characters
// with entities and passes other UTF-8 text through, and FilterURL returns either its input
// unchanged or kUnsafeURL.
TEST(Html, EscapesTheFiveCharacters) {
  EXPECT_EQ(html::Escape(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  EXPECT_EQ(html::Escape("zażółć"), "zażółć");
}

// Schemes are compared in any case and as a whole, so "httpx" fails although it starts with
// "http". Text without a colon passes as relative, the empty text included.
TEST(Html, FilterURLByScheme) {
  struct Case {
    const char* url;
    bool passes;
  } cases[] = {
      {"https://example.test/a?token=1", true},
      {"HTTP://example.test", true},
      {"mailto:a@b.test", true},
      {"tel:+48123", true},
      {"ftp://x", true},
      {"FtPs://x", true},
      {"/relative:path", true},  // a "/" before the first ":"
      {"no-colon-at-all", true},
      {"", true},
      {"javascript:alert(1)", false},
      {"JavaScript:alert(1)", false},
      {"data:text/html,x", false},
      {"localhost:8080/en/verify-email?token=1", false},  // a port without a scheme looks like one
      {"vbscript:x", false},
      {"httpx://x", false},
  };
  for (const Case& c : cases) {
    if (c.passes)
      EXPECT_EQ(html::FilterURL(c.url), c.url);
    else
      EXPECT_EQ(html::FilterURL(c.url), html::kUnsafeURL) << c.url;
  }
}

}  // namespace
