// The cross-site refusal on its own, in front of a route that answers 200: which requests a
// browser marks as sent from elsewhere, and how origins compare.
#include "app/delivery/middleware/CrossSiteMiddleware.hpp"

#include <gtest/gtest.h>

#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "http/App.hpp"

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The middleware stands before the route, so 200 means that the handler was reached and 403 that
// the request was stopped on the way. A new app and context for every call keep the cases apart,
// and no socket is involved.
int statusOf(const std::string& baseURL, const std::string& method, Headers headers) {
  http::App app;
  app.Use(middleware::CrossSiteMiddleware(baseURL));
  app.Add(method, "/save", [](http::Ctx& c) { return c.Status(200).SendString("saved"); });
  http::Ctx c;
  c.SetRequest(method, "/save", std::move(headers), "", "127.0.0.1");
  app.Handle(c);
  return c.StatusCode();
}

TEST(CrossSite, RequestsByTheirMarks) {
  // Capitals, the default port and a path are put in on purpose: the plain lower-case origins
  // below match only if this address is reduced to its origin as well.
  const std::string base = "https://Backoffice.Example.com:443/app/";
  const Headers host = {{"Host", "shop.internal:3000"}};
  // Every case carries the Host header, since the request's own origin is judged against it.
  auto with = [&](Headers more) {
    Headers h = host;
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  // Both marks have to agree. Sec-Fetch-Site may be missing, same-origin or none; Origin may be
  // missing, the front end's or the request's own. One bad mark refuses the request whatever the
  // other says, and a bearer token exempts it from both.
  struct {
    const char* what;
    Headers headers;
    int status;
  } cases[] = {
      {"no marks: not a browser", with({}), 200},
      {"same origin by Fetch metadata", with({{"Sec-Fetch-Site", "same-origin"}}), 200},
      {"typed or bookmarked address", with({{"Sec-Fetch-Site", "none"}}), 200},
      {"another site", with({{"Sec-Fetch-Site", "cross-site"}}), 403},
      {"a sibling host of the same site", with({{"Sec-Fetch-Site", "same-site"}}), 403},
      {"Fetch metadata in capitals", with({{"Sec-Fetch-Site", "Cross-Site"}}), 403},
      {"the front end's origin", with({{"Origin", "https://backoffice.example.com"}}), 200},
      {"the front end's origin with its default port", with({{"Origin", "https://backoffice.example.com:443"}}), 200},
      {"the request's own origin", with({{"Origin", "http://shop.internal:3000"}}), 200},
      {"the own host in capitals", with({{"Origin", "HTTP://SHOP.internal:3000"}}), 200},
      {"a foreign origin", with({{"Origin", "https://evil.example"}}), 403},
      {"the front end's host over plain http", with({{"Origin", "http://backoffice.example.com"}}), 403},
      {"the front end's host on another port", with({{"Origin", "https://backoffice.example.com:8443"}}), 403},
      {"a host that only begins like ours", with({{"Origin", "https://backoffice.example.com.evil.example"}}), 403},
      {"the own host on another port", with({{"Origin", "http://shop.internal:3001"}}), 403},
      {"an opaque origin", with({{"Origin", "null"}}), 403},
      {"a good origin does not outweigh cross-site metadata",
       with({{"Origin", "https://backoffice.example.com"}, {"Sec-Fetch-Site", "cross-site"}}), 403},
      {"same-origin metadata with a foreign origin", with({{"Origin", "https://evil.example"}, {"Sec-Fetch-Site", "same-origin"}}),
       403},
      {"bearer authentication is no browser's", with({{"Authorization", "Bearer t"}, {"Origin", "https://evil.example"},
                                                       {"Sec-Fetch-Site", "cross-site"}}), 200},
  };
  for (const auto& c : cases) {
    // GET is refused like POST, so the check does not depend on the method.
    for (const char* method : {"POST", "GET"}) {
      EXPECT_EQ(statusOf(base, method, c.headers), c.status) << c.what << " (" << method << ")";
    }
  }
}

TEST(CrossSite, RefusalIsTheCatalogueAnswer) {
  http::App app;
  app.Use(middleware::CrossSiteMiddleware("http://localhost:5173"));
  app.Post("/save", [](http::Ctx& c) { return c.Status(200).SendString("saved"); });
  http::Ctx c;
  c.SetRequest("POST", "/save", {{"Host", "localhost:3000"}, {"Origin", "http://localhost:3000.evil"}}, "", "127.0.0.1");
  app.Handle(c);
  // The first check ties the answer to the catalogue, the second pins the number, so that a
  // changed catalogue entry is noticed.
  EXPECT_EQ(c.StatusCode(), responseErrors::GetErrorStatus(responseErrors::ErrCrossSiteRequest));
  EXPECT_EQ(c.StatusCode(), 403);
  // No language chosen: the key itself.
  EXPECT_EQ(c.ResponseBody(), R"({"error":"error.err_cross_site_request"})");
}

// An origin is scheme, host and port in lower case, without user, path, query or fragment. A port
// is dropped just when it is its own scheme's default: 443 goes from https but stays on http. In a
// bracketed IPv6 host the colons inside the brackets do not begin a port. A text without a scheme
// or without a host gives the empty text.
TEST(CrossSite, Origins) {
  struct {
    std::string_view url, origin;
  } const cases[] = {
      {"http://localhost:5173", "http://localhost:5173"},
      {"http://localhost:5173/", "http://localhost:5173"},
      {"HTTPS://Shop.Example/app/?x=1#y", "https://shop.example"},
      {"https://shop.example:443/", "https://shop.example"},
      {"http://shop.example:80", "http://shop.example"},
      {"http://shop.example:443", "http://shop.example:443"},
      {"https://shop.example:80", "https://shop.example:80"},
      {"http://user:pw@shop.example:8080/x", "http://shop.example:8080"},
      {"http://[::1]:3000/", "http://[::1]:3000"},
      {"http://[::1]", "http://[::1]"},
      {"http://shop.example:", "http://shop.example"},
      {"null", ""},
      {"", ""},
      {"://host", ""},
      {"http://", ""},
      {"http:///path", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(middleware::originOf(c.url), c.origin) << c.url;
}

}  // namespace
