// The fixture of the account tests: the real server with mail on (the aiosmtpd peer that requires
// AUTH PLAIN), a signing secret, helpers for cookies, customers made straight in the database and
// tokens made by hand.
#pragma once

#include <time.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "api/ApiFixture.hpp"
#include "app/service/authService/AuthService.hpp"
#include "app/service/authService/Password.hpp"
#include "crypto/Crypto.hpp"
#include "support/Mailbox.hpp"

namespace authtest {

using namespace apitest;
using testsupport::UniqueAddress;
using Clock = std::chrono::system_clock;

inline constexpr const char* kSecret = "test-signing-secret";
inline constexpr int64_t kAccessLifetime = 900;
inline constexpr int64_t kRefreshLifetime = 604800;
inline constexpr const char* kAuth = "/api/v1/public/auth";

struct SetCookie {
  std::string value;
  std::map<std::string, std::string> attrs;  // lower-cased names; flags have empty values
  bool Has(const std::string& a) const { return attrs.contains(a); }
  Clock::time_point Expires() const {
    std::tm tm{};
    auto it = attrs.find("expires");
    if (it == attrs.end() || !strptime(it->second.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm)) return {};
    return Clock::from_time_t(timegm(&tm));
  }
};

// Every Set-Cookie of an answer by cookie name (a later one of the same name wins).
inline std::map<std::string, SetCookie> setCookies(const Reply& r) {
  std::map<std::string, SetCookie> out;
  for (const auto& [k, v] : r.headers) {
    if (strcasecmp(k.c_str(), "Set-Cookie") != 0) continue;
    SetCookie c;
    std::string_view rest = v;
    size_t semi = rest.find(';');
    std::string_view pair = rest.substr(0, semi);
    std::string name(pair.substr(0, pair.find('=')));
    c.value = std::string(pair.substr(pair.find('=') + 1));
    rest = semi == std::string_view::npos ? "" : rest.substr(semi + 1);
    while (!rest.empty()) {
      size_t next = rest.find(';');
      std::string_view attr = rest.substr(0, next);
      rest = next == std::string_view::npos ? "" : rest.substr(next + 1);
      while (!attr.empty() && attr.front() == ' ') attr.remove_prefix(1);
      std::string key(attr.substr(0, attr.find('=')));
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      c.attrs[key] = attr.find('=') == std::string_view::npos ? "" : std::string(attr.substr(attr.find('=') + 1));
    }
    out[name] = std::move(c);
  }
  return out;
}

// A signed token of any header and claims, HMAC-SHA of the given size under key.
inline std::string handMadeToken(const std::string& header, const std::string& claims, const std::string& key,
                                 crypto::Hash hash = crypto::Hash::Sha256) {
  std::string input = crypto::Base64UrlEncode(header) + "." + crypto::Base64UrlEncode(claims);
  return input + "." + crypto::Base64UrlEncode(*crypto::Hmac(hash, key, input));
}

inline int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
}

// The decoded claims part of a token.
inline bj::object claimsOf(const std::string& token) {
  size_t a = token.find('.'), b = token.rfind('.');
  return bj::parse(crypto::Base64UrlDecode(token.substr(a + 1, b - a - 1)).value_or("{}")).as_object();
}

struct Account {
  std::string email;
  std::string password;
  uint64_t id = 0;
};

class AuthApi : public Api {
 protected:
  static std::shared_ptr<config::Config> authConfig() {
    auto cfg = testConfig();
    cfg->Auth = {kSecret, kAccessLifetime, kRefreshLifetime};
    auto peers = testsupport::SmtpPeers::FromEnv();
    if (peers) {
      peers_ = *peers;
      cfg->Email = {"127.0.0.1", peers_.AuthPort, peers_.User, peers_.Password, "noreply@trellan.test",
                    "Trellan Manager", UniqueAddress("admin"), true};
    } else {
      ADD_FAILURE() << peers.error().Message();
    }
    cfg->App.BaseURL = "http://front.test";
    return cfg;
  }

  // Starts the suite's server over a configuration that edit changes first (and a pool whose
  // settings editPool changes).
  static void startSuite(const std::function<void(config::Config&)>& edit = {},
                         const std::function<void(sql::Options&)>& editPool = {}) {
    cfg_ = authConfig();
    if (edit) edit(*cfg_);
    setUpSuite(/*loadTranslations=*/true, cfg_, editPool);
  }
  static void SetUpTestSuite() { startSuite(); }

  // A customer made in the database with a bcrypt hash of its password.
  static Account makeCustomer(const std::string& tag, bool active = true, bool verified = true,
                              const std::string& provider = "local", const std::string& password = "Secret-Pass-1") {
    Account a{UniqueAddress(tag), password, 0};
    std::string hash = password.empty() ? "" : authService::hashPassword(password).value();
    auto r = db::DB->Exec(
        "INSERT INTO kelmo_customers (email, password, first_name, last_name, role, provider, is_active, "
        "email_verified, lang, created_at, updated_at) VALUES (?, ?, 'Ann', 'Lee', 'user', ?, ?, ?, 'en', NOW(), NOW())",
        {a.email, hash, provider, int64_t{active}, int64_t{verified}});
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    if (r) a.id = r->lastInsertId;
    return a;
  }

  // A local registration of the address with a valid password.
  Reply registerAccount(const std::string& email) {
    return post(std::string(kAuth) + "/register",
                bj::serialize(bj::object{{"first_name", "A"}, {"last_name", "B"}, {"email", email},
                                         {"password", "Secret-Pass-1"}, {"confirm_password", "Secret-Pass-1"}}));
  }
  Reply login(const Account& a) {
    return post(std::string(kAuth) + "/login",
                bj::serialize(bj::object{{"email", a.email}, {"password", a.password}}));
  }
  // A signed-in session: the access token and the refresh token of the cookies.
  std::pair<std::string, std::string> signIn(const Account& a) {
    Reply r = login(a);
    EXPECT_EQ(r.status, 200) << r.body;
    auto c = setCookies(r);
    return {c["access_token"].value, c["refresh_token"].value};
  }
  Reply me(const std::string& accessToken) {
    return get(std::string(kAuth) + "/me", {{"Authorization", "Bearer " + accessToken}});
  }
  Reply refresh(const std::string& refreshToken) {
    return client().Do("POST", std::string(kAuth) + "/refresh", {{"Cookie", "refresh_token=" + refreshToken}});
  }

  static int64_t count(const std::string& query, std::vector<sql::Value> args = {}) {
    auto r = db::DB->QueryRow(query, args);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? sql::RowView(*r, 0).Int("n") : -1;
  }
  static std::string text(const std::string& query, std::vector<sql::Value> args = {}) {
    auto r = db::DB->QueryRow(query, args);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? sql::RowView(*r, 0).Text("v") : "";
  }
  // Mails in the outbox whose recipient holds the text: what the server will ever send there.
  static int64_t queued(const std::string& to) {
    return count("SELECT COUNT(*) AS n FROM kelmo_mail_outbox WHERE LOCATE(?, recipient) > 0", {to});
  }
  static int64_t refreshRows(uint64_t customer) {
    return count("SELECT COUNT(*) AS n FROM kelmo_refresh_tokens WHERE customer_id = ?", {customer});
  }
  // The "error" text of an answer.
  static std::string errorOf(const Reply& r) {
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("error")) return "<no error: " + r.body + ">";
    return std::string(v.at("error").as_string());
  }

  static inline std::shared_ptr<config::Config> cfg_;
  static inline testsupport::SmtpPeers peers_;
};

// The English text of a message key; a key without a text fails the test, so that a wrong key is
// never taken for the right one.
inline std::string tr(const std::string& key) {
  std::string t = i18n::T___(1, key);
  EXPECT_NE(t, key) << "no English text for " << key;
  return t;
}

// Every auth cookie expired with an empty value (a failed refresh, a sign-out).
inline void expectCleared(const Reply& r) {
  auto c = setCookies(r);
  for (const char* name : {"access_token", "refresh_token", "is_authenticated"}) {
    ASSERT_TRUE(c.contains(name)) << name;
    EXPECT_EQ(c[name].value, "") << name;
    EXPECT_LT(c[name].Expires(), Clock::now()) << name;
    EXPECT_EQ(c[name].Has("httponly"), std::string(name) != "is_authenticated") << name;
  }
}

// A verification or reset link of the mail: the path after the base address and the token.
struct Link {
  std::string path;
  std::string token;
};
inline Link linkIn(const testsupport::Mail& m, const std::string& base) {
  std::string body = m.Body();
  size_t at = body.find("href=\"" + base);
  if (at == std::string::npos) return {};
  at += 6 + base.size();
  std::string url = body.substr(at, body.find('"', at) - at);
  size_t q = url.find("?token=");
  if (q == std::string::npos) return {url, ""};
  return {url.substr(0, q), url.substr(q + 7)};
}

// An outbox row's state: attempts, whether a lease holds it, due time less the last attempt's
// start in milliseconds, sent, given up, last error.
struct OutboxState {
  int64_t attempts = -1;
  bool leased = false;
  int64_t delayMs = 0;
  bool sent = false;
  bool givenUp = false;
  std::string lastError;
};

inline OutboxState outboxState(const std::string& recipient, const std::string& kind) {
  OutboxState st;
  auto rows = db::DB->Query(
      "SELECT attempts, lease_owner <> '' AS leased, "
      "COALESCE(TIMESTAMPDIFF(MICROSECOND, attempted_at, due_at) DIV 1000, 0) AS delay_ms, "
      "sent_at IS NOT NULL AS sent, given_up_at IS NOT NULL AS given_up, last_error FROM kelmo_mail_outbox "
      "WHERE recipient = ? AND kind = ?",
      {recipient, kind});
  EXPECT_TRUE(rows.has_value()) << rows.error().Message();
  if (!rows || rows->size() != 1) return st;
  sql::RowView r(*rows, 0);
  st = {r.Int("attempts"), r.Int("leased") != 0, r.Int("delay_ms"), r.Int("sent") != 0, r.Int("given_up") != 0,
        r.Text("last_error")};
  return st;
}

// Polls the row until done accepts its state (at most 20 s); gives the last state seen.
inline OutboxState awaitOutbox(const std::string& recipient, const std::string& kind,
                               const std::function<bool(const OutboxState&)>& done) {
  OutboxState st;
  for (int i = 0; i < 1000; ++i) {
    st = outboxState(recipient, kind);
    if (done(st)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return st;
}

}  // namespace authtest
