// The page headers: which inline parts of a page its policy allows by hash (hashes worked out
// with openssl), and the headers set on an answer.
#include "app/delivery/web/general/PageHeaders.hpp"

#include <gtest/gtest.h>

namespace {

// The directives that follow style-src in each page policy. Tests compare the full text, so their
// order and spacing count.
constexpr const char* kTail = "; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

// The hash covers the exact bytes between the tags, which is why the three spellings around
// alert(1) share one hash and a changed blank would give another. Script hashes go to script-src
// and style hashes to style-src, in page order. A script with a src attribute gets no hash, and
// neither does a part that is not closed.
TEST(PagePolicy, InlinePartsAllowedByTheirHashes) {
  struct {
    const char* what;
    std::string html;
    std::string scriptSrc, styleSrc;
  } const cases[] = {
      {"no inline parts", "<p>x</p><script src=\"/a.js\"></script><link rel=stylesheet href=/a.css>", "'self'", "'self'"},
      {"an inline script", "<script>alert(1)</script>", "'self' 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='",
       "'self'"},
      {"blanks and line breaks count", "<script type=\"module\">\n    window.x = 1;\n  </script>",
       "'self' 'sha256-VQbuYf7Q4wOe9gQitApJDRufnY6eRssoz9XIEXFiIp4='", "'self'"},
      {"tags in capitals", "<SCRIPT>alert(1)</Script>", "'self' 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='",
       "'self'"},
      {"an empty script", "<script></script>", "'self' 'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='", "'self'"},
      {"a script from an address, its source on another line", "<script defer\n src=\"/b.js\"></script>", "'self'", "'self'"},
      {"an attribute that only ends in src", "<script data-src=\"x\">alert(1)</script>",
       "'self' 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='", "'self'"},
      {"a style element", "<style>a{}</style><p>t</p>", "'self'", "'self' 'sha256-X1RutGBrXCt9KkSaXMK7tHftWiRscFHOhxsS8tv8hBk='"},
      {"each part in its order", "<style>a{}</style><script>alert(1)</script><style>b{}</style>",
       "'self' 'sha256-bhHHL3z2vDgxUt0W3dWQOrprscmda2Y5pLsLg4GF+pI='",
       "'self' 'sha256-X1RutGBrXCt9KkSaXMK7tHftWiRscFHOhxsS8tv8hBk=' 'sha256-7yqHVAesot11p6HczDsgKRipvI5UPgs97z80zNXlans='"},
      {"other elements that begin alike", "<scripts>x</scripts><styles>y</styles>", "'self'", "'self'"},
      {"an unclosed script allows nothing", "<script>alert(1)", "'self'", "'self'"},
  };
  for (const auto& c : cases) {
    // Comparing the whole policy also catches a source too many or a directive lost.
    EXPECT_EQ(general::PolicyForPage(c.html), "script-src " + c.scriptSrc + "; style-src " + c.styleSrc + kTail) << c.what;
  }
  // Style elements that the page's scripts insert.
  EXPECT_EQ(general::PolicyForPage("<p/>", {"a{}", "b{}"}),
            std::string("script-src 'self'; style-src 'self' 'sha256-X1RutGBrXCt9KkSaXMK7tHftWiRscFHOhxsS8tv8hBk=' "
                        "'sha256-7yqHVAesot11p6HczDsgKRipvI5UPgs97z80zNXlans='") +
                kTail);
}

TEST(PagePolicy, BackOfficeAllowsNoInlineScript) {
  std::string_view p = general::BackOfficePolicy();
  // The semicolons belong to the prefix, so any further source in either directive fails here.
  EXPECT_TRUE(p.starts_with("script-src 'self'; style-src 'self';")) << p;
  // Searched in the whole policy, because the prefix above says nothing about the directives after
  // it.
  EXPECT_EQ(p.find("'unsafe-eval'"), std::string_view::npos) << p;
  EXPECT_EQ(p.find("script-src 'self' 'unsafe-inline'"), std::string_view::npos) << p;
  EXPECT_TRUE(p.ends_with("frame-ancestors 'none'")) << p;
}

TEST(PageHeaders, OnTheAnswerAndHstsOnlyInProduction) {
  for (bool production : {false, true}) {
    // A new context for each pass, so a header set in one cannot show up in the other.
    http::Ctx c;
    general::SetPageHeaders(c, "script-src 'self'", production);
    EXPECT_EQ(c.ResponseHeader("Content-Security-Policy"), "script-src 'self'");
    EXPECT_EQ(c.ResponseHeader("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(c.ResponseHeader("Referrer-Policy"), "same-origin");
    // Browsers remember this header and then insist on https for the host, here for 31536000
    // seconds, which is 365 days. Outside production it must be absent, which reads as an empty
    // text.
    EXPECT_EQ(c.ResponseHeader("Strict-Transport-Security"), production ? "max-age=31536000" : "") << production;
  }
}

}  // namespace
