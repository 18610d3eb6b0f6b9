// Signing and verification of HMAC tokens: the header, the algorithms, forgeries, the time claims
// at their exact seconds and malformed input.
#include <gtest/gtest.h>

#include "crypto/Crypto.hpp"
#include "jwt/Jwt.hpp"

namespace {

using namespace std::chrono;
using jwt::Alg;

// Signs and verifies HMAC tokens against a fixed instant, so no result depends on the clock.
// Tokens come from jwt::Sign or, where a test needs its own header or claims, from handMade, while
// hmacKey supplies the key lookup handed to Verify. The error kinds show what a token was refused
// for: its algorithm or key, its signature, its time claims or its form.
const std::string kKey = "test-secret";
const system_clock::time_point kNow = system_clock::time_point(seconds(1'700'000'000));

// The lookup goes by the first two letters only. It refuses "none" and "RS256" but hands out the
// key for "HS1024", so that name has to be turned down by Verify itself. The key is captured by
// value and lives as long as the returned function.
jwt::KeyFunc hmacKey(std::string key = kKey) {
  return [key](std::string_view alg) -> errors::Result<std::string> {
    if (alg.substr(0, 2) != "HS") return errors::Fail(errors::New("unexpected signing method"));
    return key;
  };
}

// A token of any header and claims, signed with HMAC-SHA256 under key (or with a given signature).
std::string handMade(const std::string& header, const std::string& claims, const std::string& key = kKey) {
  // The signature covers the encoded parts with the dot between them, not the decoded JSON. It is
  // SHA-256 whatever algorithm the header names.
  std::string input = crypto::Base64UrlEncode(header) + "." + crypto::Base64UrlEncode(claims);
  return input + "." + crypto::Base64UrlEncode(*crypto::Hmac(crypto::Hash::Sha256, key, input));
}

TEST(Jwt, SignWritesTheHeaderAndVerifyGivesTheClaims) {
  auto token = jwt::Sign(Alg::HS256, R"({"user_id":7,"exp":1700000100})", kKey);
  ASSERT_TRUE(token.has_value());
  std::string_view t = *token;
  EXPECT_EQ(crypto::Base64UrlDecode(t.substr(0, t.find('.'))), R"({"alg":"HS256","typ":"JWT"})");
  EXPECT_EQ(t.find('='), std::string_view::npos);
  auto claims = jwt::Verify(*token, hmacKey(), kNow);
  // GoogleTest evaluates the streamed message only when the check fails, so error() is not called
  // on a result that holds claims.
  ASSERT_TRUE(claims.has_value()) << claims.error().Message();
  EXPECT_EQ(claims->at("user_id").as_int64(), 7);
}

TEST(Jwt, EveryHmacAlgorithmVerifiesUnderTheSameKey) {
  for (Alg alg : {Alg::HS256, Alg::HS384, Alg::HS512}) {
    auto token = jwt::Sign(alg, R"({"a":1})", kKey);
    ASSERT_TRUE(token.has_value());
    EXPECT_TRUE(jwt::Verify(*token, hmacKey(), kNow).has_value()) << jwt::AlgName(alg);
    auto other = jwt::Verify(*token, hmacKey("other-secret"), kNow);
    ASSERT_FALSE(other.has_value());
    EXPECT_TRUE(errors::Is(other.error(), jwt::ErrSignatureInvalid));
  }
}

TEST(Jwt, RefusedAlgorithmsAndKeys) {
  struct Case {
    const char* what;
    std::string token;
  } cases[] = {
      {"none without signature", crypto::Base64UrlEncode(R"({"alg":"none","typ":"JWT"})") + "." +
                                     crypto::Base64UrlEncode(R"({"user_id":1})") + "."},
      {"RS256 signed with the secret", handMade(R"({"alg":"RS256","typ":"JWT"})", R"({"user_id":1})")},
      {"alg missing", handMade(R"({"typ":"JWT"})", R"({"user_id":1})")},
      {"alg not a string", handMade(R"({"alg":256})", R"({"user_id":1})")},
      {"unknown HMAC name", handMade(R"({"alg":"HS1024"})", R"({"user_id":1})")},
  };
  // The kind must be ErrUnverifiable, not ErrSignatureInvalid. The RS256 token carries a correct
  // HMAC under the right key, and that must not help it.
  for (const Case& c : cases) {
    auto r = jwt::Verify(c.token, hmacKey(), kNow);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_TRUE(errors::Is(r.error(), jwt::ErrUnverifiable)) << c.what << ": " << r.error().Message();
  }
  // An empty key neither signs nor verifies, even for a token made with it.
  EXPECT_FALSE(jwt::Sign(Alg::HS256, "{}", "").has_value());
  // This signature is correct for the empty key, so comparing signatures would accept it; the key
  // itself has to be refused.
  std::string emptyKeyToken = handMade(R"({"alg":"HS256"})", "{}", "");
  auto r = jwt::Verify(emptyKeyToken, hmacKey(""), kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), jwt::ErrUnverifiable));
}

// A token is expired from the very second in exp: with exp 1700000000 it fails at that instant and
// passes one millisecond earlier. In contrast, nbf admits its own second. A null exp counts as
// absent, but a string is malformed.
TEST(Jwt, TimeClaimsAtTheirExactSeconds) {
  const std::string header = R"({"alg":"HS256","typ":"JWT"})";
  struct Case {
    std::string claims;
    system_clock::time_point now;
    const errors::Error* want;  // null: valid
  } cases[] = {
      {R"({"exp":1700000000})", kNow, &jwt::ErrExpired},
      {R"({"exp":1700000000})", kNow - milliseconds(1), nullptr},
      {R"({"exp":1700000000.9})", kNow, &jwt::ErrExpired},  // fractions are cut
      {R"({"exp":1699999999})", kNow, &jwt::ErrExpired},
      {R"({"nbf":1700000000})", kNow, nullptr},
      {R"({"nbf":1700000001})", kNow, &jwt::ErrNotValidYet},
      {R"({"iat":1800000000})", kNow, nullptr},  // not checked
      {R"({})", kNow, nullptr},                  // no exp: never expires
      {R"({"exp":null})", kNow, nullptr},
      {R"({"exp":"1800000000"})", kNow, &jwt::ErrMalformed},
  };
  for (const Case& c : cases) {
    auto r = jwt::Verify(handMade(header, c.claims), hmacKey(), c.now);
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.claims << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.claims;
      EXPECT_TRUE(errors::Is(r.error(), *c.want)) << c.claims << ": " << r.error().Message();
    }
  }
}

TEST(Jwt, ASignatureIsCheckedBeforeAnyClaim) {
  // Both the key and the expiry are wrong here, since exp 1 is one second into 1970. Only the
  // signature error may be reported.
  std::string expired = handMade(R"({"alg":"HS256"})", R"({"exp":1})", "another-key");
  auto r = jwt::Verify(expired, hmacKey(), kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), jwt::ErrSignatureInvalid));
  EXPECT_FALSE(errors::Is(r.error(), jwt::ErrExpired));

  // Changing one claim byte breaks the signature.
  std::string good = handMade(R"({"alg":"HS256"})", R"({"user_id":1})");
  std::string forged = handMade(R"({"alg":"HS256"})", R"({"user_id":2})");
  // Joins the header and claims for user 2 to the signature made for user 1.
  std::string spliced = forged.substr(0, forged.rfind('.')) + good.substr(good.rfind('.'));
  auto s = jwt::Verify(spliced, hmacKey(), kNow);
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(errors::Is(s.error(), jwt::ErrSignatureInvalid));
}

TEST(Jwt, MalformedTokens) {
  std::string good = handMade(R"({"alg":"HS256"})", R"({"a":1})");
  // The genuine header and signature are kept so that a case can spoil the claims part alone.
  std::string header = good.substr(0, good.find('.'));
  std::string sig = good.substr(good.rfind('.') + 1);
  for (const std::string& t : {std::string(""), std::string("abc"), std::string("a.b"), good + ".x",
                               header + ".!!." + sig, "e30." + good.substr(good.find('.') + 1), good + "="}) {
    auto r = jwt::Verify(t, hmacKey(), kNow);
    ASSERT_FALSE(r.has_value()) << t;
    // The cases break at different stages, so any of the three kinds will do; what counts is that
    // each token is refused with one of them.
    EXPECT_TRUE(errors::Is(r.error(), jwt::ErrMalformed) || errors::Is(r.error(), jwt::ErrUnverifiable) ||
                errors::Is(r.error(), jwt::ErrSignatureInvalid))
        << t << ": " << r.error().Message();
  }
  // Claims that are not an object, under a valid signature.
  auto r = jwt::Verify(handMade(R"({"alg":"HS256"})", "[1,2]"), hmacKey(), kNow);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), jwt::ErrMalformed));
}

}  // namespace
