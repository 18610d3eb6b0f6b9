// Accounts under other settings: cookies in production, an empty signing secret, mail that cannot
// be sent; and the refresh-token table, brought in line at start and once an absent database is
// first reached.
#include <functional>
#include <thread>

#include "api/AuthFixture.hpp"
#include "app/service/emailService/Outbox.hpp"
#include "support/CaptureFd.hpp"
#include "support/MysqlFault.hpp"
#include "support/TcpForwarder.hpp"
#include "lib/sql/SqlTestUtil.hpp"

namespace {

using namespace authtest;

class ProductionCookies : public AuthApi {
 protected:
  static void SetUpTestSuite() {
    startSuite([](config::Config& c) { c.App.Environment = "production"; });
  }
};

class CapitalisedProduction : public AuthApi {
 protected:
  static void SetUpTestSuite() {
    startSuite([](config::Config& c) { c.App.Environment = "Production"; });
  }
};

void expectSecure(const Reply& r, bool secure) {
  auto cookies = setCookies(r);
  ASSERT_EQ(cookies.size(), 3u);
  for (const auto& [name, c] : cookies) EXPECT_EQ(c.Has("secure"), secure) << name;
}

TEST_F(ProductionCookies, EveryCookieIsSecure) {
  Account a = makeCustomer("prod");
  Reply in = login(a);
  ASSERT_EQ(in.status, 200);
  expectSecure(in, true);
  expectSecure(client().Do("POST", std::string(kAuth) + "/logout"), true);
  expectSecure(refresh("unknown"), true);
}

TEST_F(CapitalisedProduction, NoCookieIsSecure) {
  Account a = makeCustomer("prod-cap");
  Reply in = login(a);
  ASSERT_EQ(in.status, 200);
  expectSecure(in, false);
  expectSecure(client().Do("POST", std::string(kAuth) + "/logout"), false);
}

class SchemelessBaseURL : public AuthApi {
 protected:
  static void SetUpTestSuite() {
    startSuite([](config::Config& c) { c.App.BaseURL = "front.test:8080"; });
  }
};

TEST_F(SchemelessBaseURL, ButtonsCarryThePlaceholderAndTheCopyTheLink) {
  std::string email = UniqueAddress("schemeless");
  ASSERT_EQ(registerAccount(email).status, 201);
  auto mails = peers_.AwaitMailsTo("auth", email);
  ASSERT_EQ(mails.size(), 1u);
  std::string body = mails[0].Body();
  std::string token = mails[0].Token();
  EXPECT_NE(body.find("<a href=\"about:invalid#unsafe-url\" class=\"button\">"), std::string::npos) << body;
  EXPECT_NE(body.find("<div class=\"link-container\">front.test:8080/en/verify-email?token=" + token + "</div>"),
            std::string::npos);
  EXPECT_EQ(body.find("href=\"front.test"), std::string::npos);
}

class EmptySecret : public AuthApi {
 protected:
  static void SetUpTestSuite() {
    startSuite([](config::Config& c) { c.Auth.JWTSecret = ""; });
  }
};

TEST_F(EmptySecret, NoTokenIsIssuedOrAccepted) {
  Account a = makeCustomer("nosecret");
  Reply r = login(a);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(errorOf(r), tr("error.err_internal_server_error"));
  EXPECT_TRUE(setCookies(r).empty());
  EXPECT_EQ(refreshRows(a.id), 0);
  // A token signed with the empty key, as anyone could make it.
  std::string forged = handMadeToken(R"({"alg":"HS256","typ":"JWT"})",
                                     bj::serialize(bj::object{{"user_id", a.id}, {"exp", unixNow() + 600}}), "");
  Reply who = me(forged);
  EXPECT_EQ(who.status, 401);
  EXPECT_EQ(errorOf(who), "invalid or expired token");
}

class MailDown : public AuthApi {
 protected:
  static void SetUpTestSuite() {
    closed_ = std::make_unique<testsupport::TcpForwarder>(1);  // bound, never listening
    startSuite([](config::Config& c) {
      c.Email.SMTPPort = closed_->Port();
      c.Email.OutboxPoll = std::chrono::milliseconds(200);
    });
  }
  static void TearDownTestSuite() {
    AuthApi::TearDownTestSuite();
    closed_.reset();
  }
  static inline std::unique_ptr<testsupport::TcpForwarder> closed_;
};

TEST_F(MailDown, AccountsWorkAndTheirMailWaitsWithItsError) {
  std::string email = UniqueAddress("nomail");
  Reply reg = registerAccount(email);
  EXPECT_EQ(reg.status, 201) << reg.body;
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_customers WHERE email = ?", {email}), 1);

  // The token never reached anyone; with the row's digest replaced by a known one, completion
  // works although the administrator's notice cannot be sent either.
  sql("UPDATE kelmo_customers SET email_verification_token = '" + authService::hashToken("known") +
      "' WHERE email = '" + email + "'");
  Reply done = post(std::string(kAuth) + "/complete-registration", R"({"token":"known"})");
  EXPECT_EQ(done.status, 201) << done.body;

  Reply forgot = post(std::string(kAuth) + "/forgot-password", bj::serialize(bj::object{{"email", email}}));
  EXPECT_EQ(forgot.status, 200);
  EXPECT_FALSE(text("SELECT password_reset_token AS v FROM kelmo_customers WHERE email = ?", {email}).empty());
  // Each mail waits in the outbox with the failure of its attempts, never the credentials.
  struct Want {
    std::string to;
    const char* kind;
  } wants[] = {{email, "verification"}, {cfg_->Email.AdminEmail, "admin_notification"}, {email, "password_reset"}};
  for (const Want& w : wants) {
    OutboxState st = awaitOutbox(w.to, w.kind, [](const OutboxState& s) { return s.attempts >= 1 && !s.leased; });
    EXPECT_GE(st.attempts, 1) << w.kind;
    EXPECT_FALSE(st.sent || st.givenUp) << w.kind;
    EXPECT_EQ(st.lastError.rfind("failed to send email: dial tcp", 0), 0u) << w.kind << ": " << st.lastError;
    EXPECT_EQ(st.lastError.find(peers_.Password), std::string::npos) << st.lastError;
  }
}

// Each failed attempt schedules the next one 1 s after it, then 2 s, 4 s: from its start to its
// due time the pause and at most the attempt's own (refused, so short) duration.
TEST_F(MailDown, RetriesBackOff) {
  std::string email = UniqueAddress("backoff");
  ASSERT_EQ(registerAccount(email).status, 201);
  for (int64_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    OutboxState st = awaitOutbox(email, "verification",
                                 [&](const OutboxState& s) { return s.attempts >= attempt && !s.leased; });
    ASSERT_EQ(st.attempts, attempt);
    int64_t pause = std::chrono::milliseconds(emailService::RetryDelay(static_cast<uint32_t>(attempt))).count();
    EXPECT_EQ(pause, 1000 << (attempt - 1));
    EXPECT_GE(st.delayMs, pause);
    EXPECT_LT(st.delayMs, pause + 1000);
  }
  // The cap.
  EXPECT_EQ(emailService::RetryDelay(6), std::chrono::seconds(30));
  EXPECT_EQ(emailService::RetryDelay(40), std::chrono::seconds(30));
}

// A mail whose link is no longer valid is given up with one line and never tried again.
TEST_F(MailDown, AnExpiredMailIsGivenUp) {
  std::string email = UniqueAddress("expired-mail");
  ASSERT_EQ(registerAccount(email).status, 201);
  OutboxState first = awaitOutbox(email, "verification", [](const OutboxState& s) { return s.attempts >= 1 && !s.leased; });
  ASSERT_EQ(first.attempts, 1);
  testsupport::CaptureFd err(2);
  sql("UPDATE kelmo_mail_outbox SET valid_until = NOW(3) - INTERVAL 1 SECOND, due_at = NOW(3) WHERE recipient = '" +
      email + "'");
  OutboxState st = awaitOutbox(email, "verification", [](const OutboxState& s) { return s.givenUp; });
  EXPECT_TRUE(st.givenUp);
  EXPECT_FALSE(st.sent);
  EXPECT_FALSE(st.leased);
  EXPECT_EQ(st.attempts, 2);  // the lease that found it expired; no exchange was made
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::string log = err.Stop();
  const std::string line = "(verification) given up, its link no longer valid, after 1 attempt(s)";
  size_t at = log.find(line);
  EXPECT_NE(at, std::string::npos) << log;
  if (at != std::string::npos) EXPECT_EQ(log.find("given up", at + line.size()), std::string::npos) << "one line: " << log;
  EXPECT_EQ(outboxState(email, "verification").attempts, 2);
}

// A short statement time limit, so that a statement held by a table lock fails soon.
class ShortDatabaseTimeout : public AuthApi {
 protected:
  static void SetUpTestSuite() {
    startSuite({}, [](sql::Options& o) { o.opTimeout = std::chrono::seconds(2); });
  }
};

// While another session holds the refresh-token table locked, a reset cannot end the sessions:
// it fails as a whole, and the password and the link stay as they were.
TEST_F(ShortDatabaseTimeout, AResetWhoseRevocationFailsChangesNothing) {
  Account a = makeCustomer("reset-locked");
  auto [access, refreshToken] = signIn(a);
  ASSERT_EQ(post(std::string(kAuth) + "/forgot-password", bj::serialize(bj::object{{"email", a.email}})).status, 200);
  auto mails = peers_.AwaitMailsTo("auth", a.email);
  ASSERT_EQ(mails.size(), 1u);
  const std::string token = mails[0].Token();
  const std::string hash = text("SELECT password AS v FROM kelmo_customers WHERE id = ?", {a.id});
  const std::string reset = std::string(kAuth) + "/reset-password";
  const std::string body = bj::serialize(bj::object{{"token", token}, {"password", "New-Secret-1"}});

  // One session of its own holds the lock from LOCK TABLES to UNLOCK TABLES.
  sql::Options lockerOptions = db_->Options();
  lockerOptions.maxOpen = lockerOptions.maxIdle = 1;
  auto locker = sql::Pool::Create(lockerOptions);
  ASSERT_TRUE(locker->Exec("LOCK TABLES kelmo_refresh_tokens WRITE"));
  testsupport::CaptureFd out(1);
  Reply refused = post(reset, body);
  out.Stop();
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(errorOf(refused), tr("error.err_internal_server_error"));
  EXPECT_EQ(text("SELECT password AS v FROM kelmo_customers WHERE id = ?", {a.id}), hash);
  EXPECT_EQ(text("SELECT password_reset_token AS v FROM kelmo_customers WHERE id = ?", {a.id}),
            authService::hashToken(token));

  // The session that waited for the lock goes once it has it and finds its client gone; what it
  // left open is rolled back.
  auto waiting = db::DB->Query(
      "SELECT ID AS id FROM information_schema.PROCESSLIST WHERE DB = DATABASE() AND INFO LIKE 'DELETE FROM `kelmo_refresh_tokens`%'");
  ASSERT_TRUE(locker->Exec("UNLOCK TABLES"));
  for (size_t i = 0; waiting && i < waiting->size(); ++i)
    EXPECT_TRUE(sqltest::AwaitSessionGone(*locker, sql::RowView(*waiting, i).Uint("id")));
  EXPECT_EQ(text("SELECT password AS v FROM kelmo_customers WHERE id = ?", {a.id}), hash);
  EXPECT_EQ(refreshRows(a.id), 1);
  EXPECT_EQ(login(a).status, 200) << "the old password still signs in";

  // The link still works, and now does both.
  Reply done = post(reset, body);
  EXPECT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(refreshRows(a.id), 0);
  EXPECT_EQ(refresh(refreshToken).status, 401);
  EXPECT_EQ(login({a.email, "New-Secret-1"}).status, 200);
}

// The server's pool passes a relay that answers the deletion of a rotated token as a Galera node
// does whose certification lost to the same deletion on another node.
class RefreshConflict : public AuthApi {
 protected:
  static void SetUpTestSuite() {
    startSuite({}, [](sql::Options& o) {
      relay_ = std::make_unique<testsupport::TcpForwarder>(static_cast<int>(o.port));
      relay_->SetTap(fault_.Taps());
      relay_->Listen();
      o.port = relay_->Port();
    });
  }
  static void TearDownTestSuite() {
    AuthApi::TearDownTestSuite();
    relay_.reset();
  }
  static inline testsupport::MysqlFault fault_{"DELETE FROM `kelmo_refresh_tokens` WHERE `id`",
                                               testsupport::DeadlockFound()};
  static inline std::unique_ptr<testsupport::TcpForwarder> relay_;
};

TEST_F(RefreshConflict, ARefreshWhoseDeletionMeetsAConflictLostTheRace) {
  Account a = makeCustomer("refresh-conflict");
  auto [access, token] = signIn(a);
  Reply lost = refresh(token);
  EXPECT_EQ(fault_.Answered(), 1);
  EXPECT_EQ(lost.status, 401) << lost.body;
  EXPECT_EQ(errorOf(lost), tr("error.err_invalid_token"));
  expectCleared(lost);
  EXPECT_EQ(refreshRows(a.id), 1) << "nothing was issued";
}

// "name type nullable key" of every column and "name unique columns" of every index.
std::pair<std::vector<std::string>, std::vector<std::string>> refreshTableShape(sql::Pool& db) {
  std::vector<std::string> columns, indexes;
  auto c = db.Query(
      "SELECT TRIM(CONCAT_WS(' ', COLUMN_NAME, COLUMN_TYPE, IS_NULLABLE, COLUMN_KEY, EXTRA)) AS v FROM "
      "information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'kelmo_refresh_tokens' "
      "ORDER BY ORDINAL_POSITION");
  for (size_t i = 0; c && i < c->size(); ++i) columns.push_back(sql::RowView(*c, i).Text("v"));
  auto x = db.Query(
      "SELECT CONCAT_WS(' ', INDEX_NAME, IF(NON_UNIQUE = 0, 'unique', 'plain'), GROUP_CONCAT(COLUMN_NAME)) AS v "
      "FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'kelmo_refresh_tokens' "
      "GROUP BY INDEX_NAME, NON_UNIQUE");
  for (size_t i = 0; x && i < x->size(); ++i) indexes.push_back(sql::RowView(*x, i).Text("v"));
  std::sort(indexes.begin(), indexes.end());
  return {columns, indexes};
}

const std::vector<std::string> kRefreshColumns = {
    "id bigint(20) unsigned NO PRI auto_increment", "customer_id bigint(20) unsigned NO MUL",
    "token_hash varchar(64) NO UNI",                "expires_at datetime(3) NO MUL",
    "created_at datetime(3) YES",                   "family_id varchar(32) NO MUL"};
const std::vector<std::string> kRefreshIndexes = {"PRIMARY unique id",
                                                  "idx_kelmo_refresh_tokens_customer_id plain customer_id",
                                                  "idx_kelmo_refresh_tokens_expires_at plain expires_at",
                                                  "idx_kelmo_refresh_tokens_family_id plain family_id",
                                                  "idx_kelmo_refresh_tokens_token_hash unique token_hash"};

class RefreshTable : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = testsupport::TestDb::Create(/*withSeed=*/true);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    db_ = std::move(*created);
  }
  void TearDown() override {
    db::DB.reset();
    db_.reset();
  }
  std::unique_ptr<testsupport::TestDb> db_;
};

TEST_F(RefreshTable, CreatedAtStart) {
  db::DB = db_->Pool();
  authService::NewAuthService(testConfig());
  auto [columns, indexes] = refreshTableShape(*db_->Pool());
  EXPECT_EQ(columns, kRefreshColumns);
  EXPECT_EQ(indexes, kRefreshIndexes);
}

TEST_F(RefreshTable, AnOlderTableIsCompletedAndKeepsItsRows) {
  auto pool = db_->Pool();
  ASSERT_TRUE(pool->Exec("CREATE TABLE kelmo_refresh_tokens (id BIGINT UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY, "
                         "customer_id BIGINT UNSIGNED NOT NULL, token_hash VARCHAR(64) NOT NULL)"));
  ASSERT_TRUE(pool->Exec("INSERT INTO kelmo_refresh_tokens (customer_id, token_hash) VALUES (5, 'kept')"));
  db::DB = pool;
  authService::NewAuthService(testConfig());
  auto [columns, indexes] = refreshTableShape(*pool);
  EXPECT_EQ(columns, kRefreshColumns);
  EXPECT_EQ(indexes, kRefreshIndexes);
  EXPECT_TRUE(pool->QueryRow("SELECT id FROM kelmo_refresh_tokens WHERE token_hash = 'kept' AND customer_id = 5"));
}

// Every service made over one database handle shares one check: the server's three read each
// table's columns once.
TEST_F(RefreshTable, CheckedOnceForAllServicesOverOneDatabase) {
  testsupport::MysqlFault columnsRead("information_schema.`COLUMNS`", testsupport::NodeNotReady(), 0);
  testsupport::TcpForwarder relay(db_->Options().port);
  relay.SetTap(columnsRead.Taps());
  relay.Listen();
  sql::Options o = db_->Options();
  o.port = relay.Port();
  o.maxIdle = 0;  // every statement prepared on a new session, so that each run shows
  db::DB = sql::Pool::Create(o);
  i18n::TransStore = i18n::newTranslationsStore();
  langsService::LangSrv = langsService::NewLangService();
  web::Server server(std::make_shared<http::App>(web::customErrorHandler), testConfig());
  ASSERT_FALSE(server.Setup());
  // One read for each table of ours: refresh tokens and their families, the mail outbox, the
  // throttle's counts, the Google sign-in states, the catalogue's four (revisions, provenance,
  // lines and state) and the translation jobs' four (jobs, items, drafts, memory).
  constexpr int kOurTables = 13;
  EXPECT_EQ(columnsRead.Seen(), kOurTables);
  authService::NewAuthService(testConfig());
  EXPECT_EQ(columnsRead.Seen(), kOurTables);
  auto [columns, indexes] = refreshTableShape(*db_->Pool());
  EXPECT_EQ(columns, kRefreshColumns);
}

TEST_F(RefreshTable, BroughtInLineWhenTheDatabaseIsFirstReached) {
  // The server's pool goes through a forwarder that refuses until the database "comes up".
  testsupport::TcpForwarder gate(db_->Options().port);
  sql::Options o = db_->Options();
  o.port = gate.Port();
  o.retryInterval = std::chrono::milliseconds(0);
  o.logFailures = false;
  db::DB = sql::Pool::Create(o);
  i18n::TransStore = i18n::newTranslationsStore();
  langsService::LangSrv = langsService::NewLangService();

  auto cfg = testConfig();
  cfg->Auth = {kSecret, kAccessLifetime, kRefreshLifetime};
  auto app = std::make_shared<http::App>(web::customErrorHandler);
  web::Server server(app, cfg);
  ASSERT_FALSE(server.Setup());
  auto port = server.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.has_value());
  auto direct = db_->Pool();
  EXPECT_FALSE(direct->QueryRow("SELECT 1 AS n FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() "
                                "AND TABLE_NAME = 'kelmo_refresh_tokens'"));

  std::string hash = authService::hashPassword("Secret-Pass-1").value();
  ASSERT_TRUE(direct->Exec("INSERT INTO kelmo_customers (email, password, is_active, email_verified, created_at, "
                           "updated_at) VALUES ('late@example.test', ?, 1, 1, NOW(), NOW())",
                           {hash}));
  gate.Listen();
  Client c("127.0.0.1", *port);
  Reply r = c.Do("POST", std::string(kAuth) + "/login", {{"Content-Type", "application/json"}},
                 R"({"email":"late@example.test","password":"Secret-Pass-1"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto [columns, indexes] = refreshTableShape(*direct);
  EXPECT_EQ(columns, kRefreshColumns);
  EXPECT_EQ(indexes, kRefreshIndexes);
  EXPECT_TRUE(direct->QueryRow("SELECT id FROM kelmo_refresh_tokens"));
  EXPECT_FALSE(server.Stop(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
}

}  // namespace
