// The customer record's operations and JSON form, the password rule, and bcrypt's limits.
#include <gtest/gtest.h>

#include "app/delivery/web/api/public/AuthHandler.hpp"
#include "app/model/Customer.hpp"
#include "app/service/authService/AuthService.hpp"
#include "app/service/authService/Password.hpp"
#include "app/utils/responseErrors/ResponseErrors.hpp"
#include "json/Writer.hpp"

namespace {

using model::Customer;

TEST(Customer, FullNameRoleAndSession) {
  Customer c;
  c.ID = 42;
  c.Email = "ann@example.test";
  c.Role = "admin";
  c.Lang = "pl";
  EXPECT_EQ(c.FullName(), "ann@example.test");
  c.FirstName = "Ann";
  EXPECT_EQ(c.FullName(), "Ann ");
  c.FirstName = "";
  c.LastName = "Lee";
  EXPECT_EQ(c.FullName(), " Lee");
  EXPECT_TRUE(c.IsAdmin());
  EXPECT_TRUE(c.CanManageUsers());
  for (const char* role : {"Admin", "admin ", "user", ""}) {
    c.Role = role;
    EXPECT_FALSE(c.IsAdmin()) << role;
    EXPECT_FALSE(c.CanManageUsers()) << role;
  }
  model::UserSession s = c.ToSession();
  EXPECT_EQ(s.UserID, 42u);
  EXPECT_EQ(s.Username, "");
  json::Writer w;
  model::ToJson(w, s);
  EXPECT_EQ(w.str(),
            R"({"user_id":42,"email":"ann@example.test","username":"","role":"","first_name":"","last_name":"Lee","lang":"pl"})");
}

TEST(Customer, JsonFormHidesSecrets) {
  Customer c;
  c.ID = 1;
  c.Email = "a@b.test";
  c.Password = "$2b$10$secret";
  c.EmailVerificationToken = "digest-v";
  c.PasswordResetToken = "digest-r";
  c.Role = "user";
  c.Provider = "local";
  c.IsActive = true;
  c.Lang = "en";
  json::Writer w;
  model::ToJson(w, c);
  std::string j = w.str();
  for (const char* hidden : {"password", "secret", "digest", "token", "expires", "deleted_at", "provider_id",
                             "avatar_url", "last_login_at"})
    EXPECT_EQ(j.find(hidden), std::string::npos) << hidden << " in " << j;
  c.ProviderID = "g-1";
  c.AvatarURL = "https://pic.test/a.png";
  c.LastLoginAt = std::chrono::system_clock::from_time_t(0);
  json::Writer w2;
  model::ToJson(w2, c);
  for (const char* shown : {"\"provider_id\":\"g-1\"", "\"avatar_url\":", "\"last_login_at\":"})
    EXPECT_NE(w2.str().find(shown), std::string::npos) << shown;
}

TEST(PasswordRule, Cases) {
  struct Case {
    std::string password;
    bool ok;
  } cases[] = {
      {"Abcdefgh12", true},
      {"Abcdefgh1", false},   // 9 characters
      {"abcdefgh12", false},  // no uppercase
      {"ABCDEFGH12", false},  // no lowercase
      {"Abcdefghij", false},  // no digit
      {"Ąbcdefgh1a", false},  // Ą is not an ASCII uppercase letter
      {"Abcdefgh1ą", true},   // 10 characters, 11 bytes
      {"Ab1ąąąąąąą", true},
      {"Ab1ąąąąąą", false},  // 9 characters, 15 bytes
      {"Abcdefgh12\n", true},  // one final line feed is tolerated and not counted
      {"Abcdefgh1\n", false},
      {"Abcde\nfgh12", false},
      {"Abcdefgh12\n\n", false},
      {"Abcdefgh12\r", true},
      {"Abcdefgh1\xff", false},  // invalid UTF-8
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!authService::validatePassword(c.password), c.ok) << c.password;
}

TEST(Bcrypt, HashesAndChecks) {
  auto h = authService::hashPassword("Correct-Horse-1");
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  EXPECT_EQ(h->substr(0, 7), "$2b$10$");
  EXPECT_EQ(h->size(), 60u);
  EXPECT_TRUE(authService::checkPassword("Correct-Horse-1", *h).value());
  EXPECT_FALSE(authService::checkPassword("Correct-Horse-2", *h).value());
  EXPECT_FALSE(authService::checkPassword("", *h).value());
  // Hashes with the other bcrypt prefixes verify too ("password").
  EXPECT_TRUE(authService::checkPassword("password", "$2a$10$CH6c0h9c0RGwel4yjRyRsurDItZbZA9rpPIm1cSPFESGZ4OQQze2G").value());
  EXPECT_TRUE(authService::checkPassword("password", "$2y$10$CH6c0h9c0RGwel4yjRyRsurDItZbZA9rpPIm1cSPFESGZ4OQQze2G").value());
  EXPECT_FALSE(authService::checkPassword("passwore", "$2y$10$CH6c0h9c0RGwel4yjRyRsurDItZbZA9rpPIm1cSPFESGZ4OQQze2G").value());
  // Stored values that are not bcrypt hashes never match, whatever crypt would make of them.
  for (const char* stored : {"", "password", "abJnggxhB/yWI", "$1$abc$abc", "$6$salt$x", "*0"})
    EXPECT_FALSE(authService::checkPassword("password", stored).value()) << stored;
}

TEST(Bcrypt, RefusesWhatItWouldCut) {
  std::string long73(73, 'a');
  long73[0] = 'A';
  long73[1] = '1';
  EXPECT_FALSE(authService::hashPassword(long73).has_value());
  std::string exactly72 = long73.substr(0, 72);
  auto h = authService::hashPassword(exactly72);
  ASSERT_TRUE(h.has_value());
  // A longer password that starts with the stored one does not match it.
  EXPECT_TRUE(authService::checkPassword(exactly72, *h).value());
  EXPECT_FALSE(authService::checkPassword(exactly72 + "x", *h).value());
  // Nor does one that differs after a NUL byte.
  std::string withNul("Abcdefgh12\0tail", 15);
  EXPECT_FALSE(authService::hashPassword(withNul).has_value());
  auto plain = authService::hashPassword("Abcdefgh12");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(authService::checkPassword(withNul, *plain).value());
}

TEST(PasswordRule, TheCatalogueTextNamesTheRulesLength) {
  EXPECT_NE(responseErrors::ErrInvalidPassword.Message().find("at least 10 characters"), std::string::npos);
  EXPECT_NE(authService::validatePassword("short").Message().find("at least 10 characters"), std::string::npos);
}

TEST(AuthHandler, MeWithoutTheGuardsUserIsNotAuthenticated) {
  public_::AuthHandler h(nullptr, std::make_shared<config::Config>());
  http::Ctx c;
  c.SetRequest("GET", "/api/v1/public/auth/me", {}, "", "192.0.2.1");
  ASSERT_FALSE(h.Me(c));
  EXPECT_EQ(c.StatusCode(), 401);
  EXPECT_EQ(c.ResponseBody(), R"({"error":"error.err_not_authenticated"})");  // no language chosen: the key
}

TEST(Tokens, HashTokenIsLowercaseSha256Hex) {
  EXPECT_EQ(authService::hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace

namespace {

// Which attempts share a count: an account whatever the case of its address, a client address, an
// IPv6 client by its /64; never two actions, nor an account and an address of the same text.
TEST(Throttle, KeysOfTheCounts) {
  using authService::Action;
  using authService::ThrottleKey;
  struct Case {
    const char* name;
    std::string a, b;
    bool same;
  } cases[] = {
      {"address case", ThrottleKey(Action::SignIn, true, "Ann@Example.Test"),
       ThrottleKey(Action::SignIn, true, "ann@example.test"), true},
      {"two accounts", ThrottleKey(Action::SignIn, true, "ann@example.test"),
       ThrottleKey(Action::SignIn, true, "bob@example.test"), false},
      {"two actions", ThrottleKey(Action::SignIn, true, "ann@example.test"),
       ThrottleKey(Action::PasswordReset, true, "ann@example.test"), false},
      {"account and address", ThrottleKey(Action::SignIn, true, "10.0.0.1"),
       ThrottleKey(Action::SignIn, false, "10.0.0.1"), false},
      {"two IPv4 addresses", ThrottleKey(Action::SignIn, false, "10.0.0.1"),
       ThrottleKey(Action::SignIn, false, "10.0.0.2"), false},
      {"one IPv6 /64", ThrottleKey(Action::SignIn, false, "2001:db8:1:2::1"),
       ThrottleKey(Action::SignIn, false, "2001:db8:1:2:ffff:1:2:3"), true},
      {"two IPv6 /64s", ThrottleKey(Action::SignIn, false, "2001:db8:1:2::1"),
       ThrottleKey(Action::SignIn, false, "2001:db8:1:3::1"), false},
  };
  for (const Case& k : cases) EXPECT_EQ(k.a == k.b, k.same) << k.name;
  EXPECT_EQ(ThrottleKey(Action::SignIn, false, "10.0.0.1").size(), 64u);
}

TEST(Throttle, EveryPolicyDelaysBeforeItRefuses) {
  using authService::Action;
  for (Action a : {Action::SignIn, Action::Register, Action::PasswordReset, Action::Verification}) {
    authService::Policy p = authService::PolicyOf(a);
    EXPECT_GT(p.address.most, 0u);
    for (const authService::Limit& l : {p.account, p.address})
      if (l.most > 0) EXPECT_LT(l.free, l.most);
  }
}

// The stand-in of a sign-in without a usable hash is a real cost-10 bcrypt hash, which no password
// of the rule matches.
TEST(Bcrypt, TheStandInHashIsCompared) {
  EXPECT_TRUE(authService::isBcryptHash(authService::kStandInHash));
  EXPECT_EQ(authService::kStandInHash.substr(0, 7), "$2b$10$");
  uint64_t before = authService::passwordComparisons();
  EXPECT_EQ(authService::checkPassword("Secret-Pass-1", authService::kStandInHash).value(), false);
  EXPECT_EQ(authService::passwordComparisons() - before, 1u);
}

}  // namespace
