// Accounts against guessing, takeover and a database blip, through the real endpoints: the
// throttle of sign-in, registration and the mail requests (per account, per client address, its
// window, its end at a reset); registering again over an expired registration and asking for a new
// verification mail; the work an answer costs whatever the address; refresh-token reuse; the
// purge of expired rows; the guard and the refresh while the database is unreachable.
#include <thread>
#include <vector>

#include "api/AuthFixture.hpp"
#include "support/MysqlFault.hpp"
#include "support/TcpForwarder.hpp"

namespace {

using namespace authtest;
using authService::Action;
using authService::ThrottleKey;

constexpr const char* kWrong = "Wrong-Pass-99";

class AccountSafety : public AuthApi {
 protected:
  Reply loginAs(Client& c, const std::string& email, const std::string& password) {
    return c.Do("POST", std::string(kAuth) + "/login", {{"Content-Type", "application/json"}},
                bj::serialize(bj::object{{"email", email}, {"password", password}}));
  }
  Reply mailRequest(Client& c, const std::string& route, const std::string& email) {
    return c.Do("POST", std::string(kAuth) + route, {{"Content-Type", "application/json"}},
                bj::serialize(bj::object{{"email", email}}));
  }
  // Sets a key's count as if that many attempts had been made in a window that is still open.
  static void seedCount(const std::string& key, int attempts) {
    ASSERT_TRUE(db::DB->Exec("REPLACE INTO kelmo_auth_throttle (key_hash, attempts, window_ends) "
                             "VALUES (?, ?, NOW(3) + INTERVAL 10 MINUTE)",
                             {key, int64_t{attempts}}));
  }
  static int64_t attemptsOf(const std::string& key) {
    return count("SELECT COALESCE(SUM(attempts), 0) AS n FROM kelmo_auth_throttle WHERE key_hash = ?", {key});
  }
  static void expectTooMany(const Reply& r) {
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(errorOf(r), tr("error.err_too_many_attempts"));
    int retry = std::atoi(r.Header("Retry-After").c_str());
    EXPECT_GE(retry, 1) << r.Header("Retry-After");
    EXPECT_LE(retry, 15 * 60);
  }
  // The token of the last mail of a kind to the address (its link's token).
  static std::string lastLinkToken(const std::string& email, size_t n, const std::string& path) {
    auto mails = peers_.AwaitMailsTo("auth", email, n);
    EXPECT_EQ(mails.size(), n);
    if (mails.size() < n) return "";
    Link l = linkIn(mails.back(), "http://front.test");
    EXPECT_NE(l.path.find(path), std::string::npos) << l.path;
    return l.token;
  }
};

// Guesses of one account from ever new addresses: each answered 401, later ones delayed, then
// refused for every address, the right password too; a reset through the mail ends it.
TEST_F(AccountSafety, GuessesOfOneAccountAreDelayedThenRefusedUntilAReset) {
  Account a = makeCustomer("guessed");
  const auto policy = authService::PolicyOf(Action::SignIn);
  for (uint64_t i = 1; i <= policy.account.most; ++i) {
    Client c("127.0.0.1", port_);
    auto start = std::chrono::steady_clock::now();
    Reply r = loginAs(c, a.email, kWrong);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, 401) << i << " " << r.body;
    // The delay is a floor: the answer never comes sooner (never a timed upper bound).
    if (i > policy.account.free) EXPECT_GE(took, authService::kThrottleDelayStep) << i;
  }
  for (const std::string& password : {std::string(kWrong), a.password}) {
    Client c("127.0.0.1", port_);
    expectTooMany(loginAs(c, a.email, password));
  }
  EXPECT_EQ(refreshRows(a.id), 0);

  Client c("127.0.0.1", port_);
  ASSERT_EQ(mailRequest(c, "/forgot-password", a.email).status, 200);
  std::string token = lastLinkToken(a.email, 1, "/reset-password");
  Reply reset = post(std::string(kAuth) + "/reset-password",
                     bj::serialize(bj::object{{"token", token}, {"password", "Brand-New-Pass-2"}}));
  ASSERT_EQ(reset.status, 200) << reset.body;
  EXPECT_EQ(attemptsOf(ThrottleKey(Action::SignIn, true, a.email)), 0);
  EXPECT_EQ(login({a.email, "Brand-New-Pass-2"}).status, 200);
}

// One address guessing many accounts is refused past its own limit; other addresses, and the
// accounts themselves, are not held up by it.
TEST_F(AccountSafety, OneAddressGuessingManyAccountsIsRefused) {
  const auto policy = authService::PolicyOf(Action::SignIn);
  Client guesser("127.0.0.1", port_);
  std::string key = ThrottleKey(Action::SignIn, false, guesser.ForwardedFor());
  seedCount(key, static_cast<int>(policy.address.most) - 1);
  EXPECT_EQ(loginAs(guesser, UniqueAddress("nobody"), kWrong).status, 401);
  expectTooMany(loginAs(guesser, UniqueAddress("nobody"), kWrong));
  Account a = makeCustomer("bystander");
  expectTooMany(loginAs(guesser, a.email, a.password));
  // The count is per address as the trusted proxy names it, not per connection or peer.
  Client other("127.0.0.1", port_);
  EXPECT_EQ(loginAs(other, a.email, a.password).status, 200);
  EXPECT_EQ(loginAs(guesser, a.email, a.password).status, 429);
}

TEST_F(AccountSafety, OnlyFailuresCountAndAWindowEnds) {
  Account a = makeCustomer("counted");
  Client c("127.0.0.1", port_);
  std::string account = ThrottleKey(Action::SignIn, true, a.email);
  std::string address = ThrottleKey(Action::SignIn, false, c.ForwardedFor());
  for (int i = 0; i < 12; ++i) ASSERT_EQ(loginAs(c, a.email, a.password).status, 200) << i;
  EXPECT_EQ(attemptsOf(account), 0);
  EXPECT_EQ(attemptsOf(address), 0);
  // Sign-ins of one account from one address at once, more than either limit allows guesses:
  // waiting for their password checks together, none is taken for a guess.
  {
    const size_t n = authService::PolicyOf(Action::SignIn).account.most + 4;
    std::vector<int> statuses(n, 0);
    std::vector<std::thread> together;
    for (size_t i = 0; i < n; ++i)
      together.emplace_back([&, i] {
        Client same("127.0.0.1", port_);
        same.SetForwardedFor(c.ForwardedFor());
        statuses[i] = loginAs(same, a.email, a.password).status;
      });
    for (auto& t : together) t.join();
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(statuses[i], 200) << i;
    EXPECT_EQ(attemptsOf(account), 0);
    EXPECT_EQ(attemptsOf(address), 0);
  }
  // Server-side failures are none of the client's guesses either; client-side ones count on both.
  EXPECT_EQ(loginAs(c, a.email, kWrong).status, 401);
  // The address is compared without regard to case, as the account's is.
  std::string upper = a.email;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(loginAs(c, upper, kWrong).status, 401);
  EXPECT_EQ(attemptsOf(account), 2);
  EXPECT_EQ(attemptsOf(address), 2);

  // A full count whose window has ended starts again from one.
  seedCount(account, 100);
  expectTooMany(loginAs(c, a.email, a.password));
  ASSERT_TRUE(db::DB->Exec("UPDATE kelmo_auth_throttle SET window_ends = NOW(3) - INTERVAL 1 SECOND WHERE key_hash = ?",
                           {account}));
  EXPECT_EQ(loginAs(c, a.email, kWrong).status, 401);
  EXPECT_EQ(attemptsOf(account), 1);
  EXPECT_EQ(loginAs(c, a.email, a.password).status, 200);
}

// Registration counts its failures per address; the mail requests count every request per
// account and per address, and answer alike whether or not the account exists.
TEST_F(AccountSafety, RegistrationAndMailRequestsAreThrottled) {
  Account existing = makeCustomer("reg-exists");
  {
    Client c("127.0.0.1", port_);
    seedCount(ThrottleKey(Action::Register, false, c.ForwardedFor()),
              static_cast<int>(authService::PolicyOf(Action::Register).address.most) - 1);
    Reply r = c.Do("POST", std::string(kAuth) + "/register", {{"Content-Type", "application/json"}},
                   bj::serialize(bj::object{{"first_name", "A"}, {"last_name", "B"}, {"email", existing.email},
                                            {"password", "Secret-Pass-1"}, {"confirm_password", "Secret-Pass-1"}}));
    EXPECT_EQ(r.status, 409) << r.body;
    expectTooMany(c.Do("POST", std::string(kAuth) + "/register", {{"Content-Type", "application/json"}},
                       bj::serialize(bj::object{{"first_name", "A"}, {"last_name", "B"}, {"email", UniqueAddress("new")},
                                                {"password", "Secret-Pass-1"}, {"confirm_password", "Secret-Pass-1"}})));
  }
  struct Case {
    std::string route;
    Action action;
    std::string email;
  } cases[] = {{"/forgot-password", Action::PasswordReset, existing.email},
               {"/forgot-password", Action::PasswordReset, UniqueAddress("no-account")},
               {"/resend-verification", Action::Verification, makeCustomer("resend", true, false).email},
               {"/resend-verification", Action::Verification, UniqueAddress("no-account")}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.route + " " + k.email);
    const auto policy = authService::PolicyOf(k.action);
    std::string first;
    for (uint64_t i = 1; i <= policy.account.most; ++i) {
      Client c("127.0.0.1", port_);
      Reply r = mailRequest(c, k.route, k.email);
      EXPECT_EQ(r.status, 200) << r.body;
      if (i == 1) first = r.body;
      EXPECT_EQ(r.body, first);
    }
    Client c("127.0.0.1", port_);
    expectTooMany(mailRequest(c, k.route, k.email));
  }
}

// A registration whose link was lost and expired can be made again; one still pending, or a
// verified account, cannot.
TEST_F(AccountSafety, RegisteringAgainReplacesAnExpiredRegistration) {
  std::string email = UniqueAddress("again");
  ASSERT_EQ(registerAccount(email).status, 201);
  std::string oldToken = lastLinkToken(email, 1, "/verify-email");
  EXPECT_EQ(registerAccount(email).status, 409) << "the link is still valid";
  ASSERT_TRUE(db::DB->Exec(
      "UPDATE kelmo_customers SET email_verification_expires = NOW(3) - INTERVAL 1 SECOND WHERE email = ?", {email}));
  Reply again = post(std::string(kAuth) + "/register",
                     bj::serialize(bj::object{{"first_name", "New"}, {"last_name", "Owner"}, {"email", email},
                                              {"password", "Other-Secret-7"}, {"confirm_password", "Other-Secret-7"},
                                              {"lang", "pl"}}));
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_customers WHERE email = ?", {email}), 1);
  std::string newToken = lastLinkToken(email, 2, "/pl/verify-email");
  auto complete = [&](const std::string& token) {
    return post(std::string(kAuth) + "/complete-registration", bj::serialize(bj::object{{"token", token}}));
  };
  EXPECT_EQ(errorOf(complete(oldToken)), tr("error.err_invalid_verification_token"));
  ASSERT_EQ(complete(newToken).status, 201);
  EXPECT_EQ(text("SELECT CONCAT_WS('|', first_name, last_name, lang) AS v FROM kelmo_customers WHERE email = ?",
                 {email}),
            "New|Owner|pl");
  EXPECT_EQ(login({email, "Secret-Pass-1"}).status, 401);
  EXPECT_EQ(login({email, "Other-Secret-7"}).status, 200);
  EXPECT_EQ(registerAccount(email).status, 409) << "verified";
}

TEST_F(AccountSafety, ANewVerificationMailKillsTheOldLink) {
  std::string email = UniqueAddress("resend");
  ASSERT_EQ(registerAccount(email).status, 201);
  std::string oldToken = lastLinkToken(email, 1, "/verify-email");
  Client c("127.0.0.1", port_);
  ASSERT_EQ(mailRequest(c, "/resend-verification", email).status, 200);
  std::string newToken = lastLinkToken(email, 2, "/verify-email");
  EXPECT_NE(newToken, oldToken);
  auto complete = [&](const std::string& token) {
    return post(std::string(kAuth) + "/complete-registration", bj::serialize(bj::object{{"token", token}}));
  };
  EXPECT_EQ(errorOf(complete(oldToken)), tr("error.err_invalid_verification_token"));
  EXPECT_EQ(complete(newToken).status, 201);
  // Verified now: a further request sends nothing, as for an address without an account.
  for (const std::string& to : {email, UniqueAddress("nobody-here")}) {
    Client other("127.0.0.1", port_);
    int64_t before = queued(to);
    EXPECT_EQ(mailRequest(other, "/resend-verification", to).status, 200);
    EXPECT_EQ(queued(to), before) << to;
  }
}

TEST_F(AccountSafety, TheVerificationLinkNeverReopensADeactivatedAccount) {
  std::string email = UniqueAddress("closed");
  ASSERT_EQ(registerAccount(email).status, 201);
  std::string token = lastLinkToken(email, 1, "/verify-email");
  ASSERT_TRUE(db::DB->Exec("UPDATE kelmo_customers SET is_active = 0 WHERE email = ?", {email}));
  Reply r = post(std::string(kAuth) + "/complete-registration", bj::serialize(bj::object{{"token", token}}));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(errorOf(r), tr("error.err_user_inactive"));
  EXPECT_FALSE(setCookies(r).contains("access_token"));
  EXPECT_EQ(text("SELECT CAST(is_active AS CHAR) AS v FROM kelmo_customers WHERE email = ?", {email}), "0");
}

// Every sign-in makes one bcrypt comparison, whatever the address and the account's state, so that
// the time of its answer tells nothing (the times themselves: bench/auth).
TEST_F(AccountSafety, EverySignInMakesOneBcryptComparison) {
  Account unverified = makeCustomer("cmp-unverified", true, false);
  Account inactive = makeCustomer("cmp-inactive", false, true);
  Account google = makeCustomer("cmp-google", true, true, "google", "");
  Account good = makeCustomer("cmp-good");
  struct Case {
    const char* name;
    std::string email, password;
    int status;
  } cases[] = {{"unknown address", UniqueAddress("cmp-nobody"), kWrong, 401},
               {"wrong password", good.email, kWrong, 401},
               {"right password", good.email, good.password, 200},
               {"unverified", unverified.email, unverified.password, 400},
               {"inactive", inactive.email, inactive.password, 400},
               {"account without a password", google.email, kWrong, 401}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c("127.0.0.1", port_);
    uint64_t before = authService::passwordComparisons();
    EXPECT_EQ(loginAs(c, k.email, k.password).status, k.status);
    EXPECT_EQ(authService::passwordComparisons() - before, 1u);
  }
}

// The refresh token of one sign-in used again after its rotation ends every token of that sign-in,
// and no other sign-in's.
TEST_F(AccountSafety, ARotatedRefreshTokenUsedAgainRevokesItsFamily) {
  Account a = makeCustomer("family");
  auto [access1, first] = signIn(a);
  auto [access2, otherDevice] = signIn(a);
  Reply rotated = refresh(first);
  ASSERT_EQ(rotated.status, 200) << rotated.body;
  std::string second = setCookies(rotated)["refresh_token"].value;
  Reply rotatedAgain = refresh(second);
  ASSERT_EQ(rotatedAgain.status, 200);
  std::string third = setCookies(rotatedAgain)["refresh_token"].value;

  // Right after a rotation the old token is a lost race (another tab): refused, nothing revoked.
  EXPECT_EQ(refresh(second).status, 401);
  EXPECT_EQ(refreshRows(a.id), 2);
  // Later it is a copy.
  ASSERT_TRUE(db::DB->Exec("UPDATE kelmo_refresh_families SET rotated_at = NOW(3) - INTERVAL 1 MINUTE"));
  Reply reused = refresh(first);
  EXPECT_EQ(reused.status, 401) << reused.body;
  EXPECT_EQ(errorOf(reused), tr("error.err_invalid_token"));
  EXPECT_EQ(refresh(third).status, 401) << "the newest token of the family is gone too";
  EXPECT_EQ(refresh(otherDevice).status, 200) << "another sign-in is untouched";
}

TEST_F(AccountSafety, ExpiredRowsArePurged) {
  Account a = makeCustomer("purge");
  ASSERT_TRUE(db::DB->Exec("INSERT INTO kelmo_refresh_tokens (customer_id, token_hash, expires_at, created_at) VALUES "
                           "(?, 'purge-old', NOW(3) - INTERVAL 1 SECOND, NOW(3)), (?, 'purge-live', NOW(3) + INTERVAL 1 DAY, NOW(3))",
                           {a.id, a.id}));
  ASSERT_TRUE(db::DB->Exec("INSERT INTO kelmo_refresh_families (token_hash, family_id, customer_id, expires_at, rotated_at) "
                           "VALUES ('purge-used-old', 'f', ?, NOW(3) - INTERVAL 1 SECOND, NOW(3)), "
                           "('purge-used-live', 'f', ?, NOW(3) + INTERVAL 1 DAY, NOW(3))",
                           {a.id, a.id}));
  ASSERT_TRUE(db::DB->Exec("INSERT INTO kelmo_oauth_states (state_hash, expires_at) VALUES "
                           "('purge-old', NOW(3) - INTERVAL 1 SECOND), ('purge-live', NOW(3) + INTERVAL 1 MINUTE)"));
  ASSERT_TRUE(db::DB->Exec("INSERT INTO kelmo_auth_throttle (key_hash, attempts, window_ends) VALUES "
                           "('purge-old', 3, NOW(3) - INTERVAL 1 SECOND), ('purge-live', 3, NOW(3) + INTERVAL 1 MINUTE)"));
  ASSERT_FALSE(authService::PurgeExpired(*db::DB));
  struct Table {
    const char* name;
    const char* key;
  } tables[] = {{"kelmo_refresh_tokens", "token_hash"},
                {"kelmo_refresh_families", "token_hash"},
                {"kelmo_oauth_states", "state_hash"},
                {"kelmo_auth_throttle", "key_hash"}};
  for (const Table& t : tables) {
    SCOPED_TRACE(t.name);
    std::string q = std::string("SELECT GROUP_CONCAT(") + t.key + " ORDER BY " + t.key + ") AS v FROM " + t.name +
                    " WHERE " + t.key + " LIKE 'purge-%'";
    EXPECT_EQ(text(q), std::string(t.name) == "kelmo_refresh_families" ? "purge-used-live" : "purge-live");
  }
}

// The server's pool passes a relay that counts the outbox inserts: a password-reset request does
// the same work (one transaction with one outbox insert, then a commit or a rollback) whatever the
// address, so that neither its time nor its statements tell whether an account exists.
class ForgotPasswordWork : public AuthApi {
 protected:
  static void SetUpTestSuite() {
    startSuite({}, [](sql::Options& o) {
      relay_ = std::make_unique<testsupport::TcpForwarder>(static_cast<int>(o.port));
      relay_->SetTap(inserts_.Taps());
      relay_->Listen();
      o.port = relay_->Port();
      o.maxIdle = 0;  // every statement prepared on a new session, so that each run shows
    });
  }
  static void TearDownTestSuite() {
    AuthApi::TearDownTestSuite();
    relay_.reset();
  }
  static inline testsupport::MysqlFault inserts_{"INSERT INTO `kelmo_mail_outbox`", testsupport::DeadlockFound(), 0};
  static inline std::unique_ptr<testsupport::TcpForwarder> relay_;
};

TEST_F(ForgotPasswordWork, TheSameWorkWhateverTheAddress) {
  Account served = makeCustomer("work-served");
  Account unverified = makeCustomer("work-unverified", true, false);
  std::string nobody = UniqueAddress("work-nobody");
  struct Case {
    const char* name;
    std::string email;
    int64_t mails;  // mails kept
  } cases[] = {{"served", served.email, 1},
               {"again within the hour", served.email, 0},
               {"no account", nobody, 0},
               {"unverified account", unverified.email, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    int before = inserts_.Seen();
    int64_t queuedBefore = queued(k.email);
    Reply r = post(std::string(kAuth) + "/forgot-password", bj::serialize(bj::object{{"email", k.email}}));
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(inserts_.Seen() - before, 1);
    EXPECT_EQ(queued(k.email) - queuedBefore, k.mails);
  }
}

// The server's pool passes a relay that can be cut: a database that cannot be reached is a
// failure of ours, never the end of the client's session.
class DatabaseOutage : public AuthApi {
 protected:
  static void SetUpTestSuite() {
    startSuite({}, [](sql::Options& o) {
      relay_ = std::make_unique<testsupport::TcpForwarder>(static_cast<int>(o.port));
      relay_->Listen();
      o.port = relay_->Port();
      o.retryInterval = std::chrono::milliseconds(0);
      o.opTimeout = std::chrono::seconds(2);
    });
  }
  static void TearDownTestSuite() {
    AuthApi::TearDownTestSuite();
    relay_.reset();
  }
  static inline std::unique_ptr<testsupport::TcpForwarder> relay_;
};

TEST_F(DatabaseOutage, GuardAndRefreshAnswerAFailureAndKeepTheSession) {
  Account a = makeCustomer("outage");
  auto [access, refreshToken] = signIn(a);
  ASSERT_EQ(me(access).status, 200);

  struct Mode {
    const char* name;
    bool holding;  // a frozen database (held connections) or a cut one (refused)
  } modes[] = {{"cut", false}, {"frozen", true}};
  for (const Mode& m : modes) {
    SCOPED_TRACE(m.name);
    relay_->SetRefusing(!m.holding);
    relay_->SetHolding(m.holding);
    relay_->DropAll();
    Reply guarded = me(access);
    EXPECT_EQ(guarded.status, 500) << guarded.body;
    // The catalogue's internal error, not the guard's "user not found" (without the database no
    // language could be chosen, so the text may be its key).
    std::string text = errorOf(guarded);
    EXPECT_TRUE(text == tr("error.err_internal_server_error") || text == "error.err_internal_server_error") << text;
    Reply refreshed = refresh(refreshToken);
    EXPECT_GE(refreshed.status, 500) << refreshed.body;
    EXPECT_TRUE(setCookies(refreshed).empty()) << "the cookies are left alone";

    relay_->SetRefusing(false);
    relay_->SetHolding(false);
    relay_->DropAll();
    EXPECT_EQ(me(access).status, 200);
    Reply after = refresh(refreshToken);
    ASSERT_EQ(after.status, 200) << "the same refresh token still works: " << after.body;
    refreshToken = setCookies(after)["refresh_token"].value;
  }
  // A customer that is gone is still refused as one.
  ASSERT_TRUE(db::DB->Exec("UPDATE kelmo_customers SET deleted_at = NOW() WHERE id = ?", {a.id}));
  EXPECT_EQ(me(access).status, 401);
}

}  // namespace
