// The access guard in both of its places: the header and cookie rules, forged, unsigned, other-
// algorithm and expired tokens, and the customer read again on every request.
#include "api/AuthFixture.hpp"

namespace {

using namespace authtest;

const std::string kHeader = R"({"alg":"HS256","typ":"JWT"})";

std::string claimsFor(uint64_t id, int64_t exp) {
  return bj::serialize(bj::object{{"user_id", id}, {"email", "x@y.test"}, {"exp", exp}});
}

class Guard : public AuthApi {};

TEST_F(Guard, HeaderAndCookieRules) {
  Account a = makeCustomer("guard");
  auto [token, refreshToken] = signIn(a);
  const std::string me = std::string(kAuth) + "/me";
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;  // empty: passes
  } cases[] = {
      {{}, 401, "authorization token required"},
      {{{"Cookie", "access_token="}}, 401, "authorization token required"},
      {{{"Cookie", "access_token=" + token}}, 200, ""},
      {{{"Authorization", "Bearer " + token}}, 200, ""},
      {{{"Authorization", "Bearer  " + token}}, 401, "invalid authorization header format"},
      {{{"Authorization", "bearer " + token}}, 401, "invalid authorization header format"},
      {{{"Authorization", "Bearer"}}, 401, "invalid authorization header format"},
      // Blanks at the end are not part of a header's value, so this is the scheme alone.
      {{{"Authorization", "Bearer "}}, 401, "invalid authorization header format"},
      {{{"Authorization", "Bearer " + token + " x"}}, 401, "invalid authorization header format"},
      {{{"Authorization", "Basic dXNlcjpwdw=="}, {"Cookie", "access_token=" + token}}, 401,
       "invalid authorization header format"},
      {{{"Authorization", "Bearer not-a-token"}, {"Cookie", "access_token=" + token}}, 401,
       "invalid or expired token"},
  };
  for (const Case& c : cases) {
    Reply r = get(me, c.headers);
    EXPECT_EQ(r.status, c.status) << (c.headers.empty() ? "" : c.headers[0].second);
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, bj::serialize(bj::object{{"error", c.error}}));
      expectCors(r);
    }
  }
}

TEST_F(Guard, TokensThatAreNotOurs) {
  Account a = makeCustomer("guard-tokens");
  int64_t later = unixNow() + 600;
  struct Case {
    const char* what;
    std::string token;
    int status;
  } cases[] = {
      {"right secret", handMadeToken(kHeader, claimsFor(a.id, later), kSecret), 200},
      {"HS384 under the secret", handMadeToken(R"({"alg":"HS384"})", claimsFor(a.id, later), kSecret, crypto::Hash::Sha384), 200},
      {"HS512 under the secret", handMadeToken(R"({"alg":"HS512"})", claimsFor(a.id, later), kSecret, crypto::Hash::Sha512), 200},
      {"no expiry", handMadeToken(kHeader, bj::serialize(bj::object{{"user_id", a.id}}), kSecret), 200},
      {"forged", handMadeToken(kHeader, claimsFor(a.id, later), "guessed-secret"), 401},
      {"empty key", handMadeToken(kHeader, claimsFor(a.id, later), ""), 401},
      {"none", crypto::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                   crypto::Base64UrlEncode(claimsFor(a.id, later)) + ".", 401},
      {"RS256 header", handMadeToken(R"({"alg":"RS256","typ":"JWT"})", claimsFor(a.id, later), kSecret), 401},
      {"expired", handMadeToken(kHeader, claimsFor(a.id, unixNow() - 1), kSecret), 401},
      {"expired and forged", handMadeToken(kHeader, claimsFor(a.id, unixNow() - 1), "guessed-secret"), 401},
      {"user_id as text", handMadeToken(kHeader, R"({"user_id":")" + std::to_string(a.id) + R"("})", kSecret), 401},
      {"negative user_id", handMadeToken(kHeader, R"({"user_id":-1})", kSecret), 401},
      {"no such customer", handMadeToken(kHeader, claimsFor(a.id + 100000, later), kSecret), 401},
  };
  for (const Case& c : cases) {
    Reply r = me(c.token);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    if (c.status == 401 && std::string(c.what) != "no such customer") {
      EXPECT_EQ(errorOf(r), "invalid or expired token") << c.what;
    }
  }
  EXPECT_EQ(errorOf(me(handMadeToken(kHeader, claimsFor(a.id + 100000, later), kSecret))), "user not found");
}

TEST_F(Guard, TheCustomerIsReadAgain) {
  Account a = makeCustomer("guard-state");
  auto [token, refreshToken] = signIn(a);
  const std::string id = std::to_string(a.id);

  // A change of name shows on the next request; the token's claims are not what is answered.
  sql("UPDATE kelmo_customers SET first_name = 'Renamed', role = 'admin' WHERE id = " + id);
  Reply r = me(token);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(parse(r).at("user").at("first_name"), "Renamed");
  EXPECT_EQ(parse(r).at("user").at("role"), "admin");

  sql("UPDATE kelmo_customers SET email_verified = 0 WHERE id = " + id);
  EXPECT_EQ(me(token).status, 200);
  sql("UPDATE kelmo_customers SET is_active = 0 WHERE id = " + id);
  r = me(token);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(errorOf(r), "user account is inactive");
  sql("UPDATE kelmo_customers SET is_active = 1, deleted_at = NOW() WHERE id = " + id);
  r = me(token);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(errorOf(r), "user not found");
}

TEST_F(Guard, BothPlacesInTheRouteTree) {
  Account a = makeCustomer("guard-tree");
  auto [token, refreshToken] = signIn(a);
  // Under /api/v1/public/auth the guard takes what the open routes did not serve.
  for (std::string path : {"/api/v1/public/auth/login", "/api/v1/public/auth/nothing-here", "/API/V1/PUBLIC/AUTH/ME/"}) {
    Reply r = get(path);
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(errorOf(r), "authorization token required") << path;
  }
  EXPECT_EQ(get("/api/v1/public/auth/me/", {{"Authorization", "Bearer " + token}}).status, 200);
  // Under /api/v1/restricted every request meets it first, whether or not a route serves it.
  for (std::string method : {"GET", "POST", "DELETE"}) {
    Reply r = client().Do(method, "/api/v1/restricted/repo/get-repos");
    EXPECT_EQ(r.status, 401) << method;
    EXPECT_EQ(errorOf(r), "authorization token required") << method;
  }
  // With a token the request goes on: GET ends at the front end (missing in the test's working
  // directory), another method finds no route.
  Reply through = get("/api/v1/restricted/repo/get-repos", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(through.status, 404);
  EXPECT_NE(through.body.find("index.html"), std::string::npos) << through.body;
  Reply post = client().Do("POST", "/api/v1/restricted/repo/get-repos", {{"Authorization", "Bearer " + token}});
  EXPECT_EQ(post.status, 405);
  // Sign-in routes stay open, and OPTIONS never meets the guard.
  EXPECT_EQ(client().Do("OPTIONS", "/api/v1/restricted/anything").status, 200);
  EXPECT_EQ(client().Do("OPTIONS", "/api/v1/public/auth/me").status, 200);
}

}  // namespace
