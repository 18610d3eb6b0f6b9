// The mail outbox against the real server and the SMTP peer: requests answer while the mail
// server is unreachable or silent and their mail arrives exactly once when it works again; a mail
// whose lease ended with its sender is taken over, one under a live lease is not; mail switched
// off queues nothing.
#include <chrono>
#include <thread>

#include "api/AuthFixture.hpp"
#include "support/TcpForwarder.hpp"

namespace authtest {
namespace {

using namespace std::chrono_literals;

// The mail server behind a forwarder that refuses until it listens, and may hold connections
// unanswered meanwhile; one second for a whole exchange.
class MailOutage : public AuthApi {
 protected:
  static void SetUpTestSuite() {
    auto peers = testsupport::SmtpPeers::FromEnv();
    ASSERT_TRUE(peers.has_value()) << peers.error().Message();
    relay_ = std::make_unique<testsupport::TcpForwarder>(peers->AuthPort);
    startSuite([](config::Config& c) {
      c.Email.SMTPPort = relay_->Port();
      c.Email.Timeout = 1s;
      c.Email.OutboxPoll = 200ms;
    });
  }
  static void TearDownTestSuite() {
    AuthApi::TearDownTestSuite();
    relay_.reset();
  }
  static inline std::unique_ptr<testsupport::TcpForwarder> relay_;
};

TEST_F(MailOutage, MailQueuedDuringAnOutageArrivesExactlyOnceAfterIt) {
  // Unreachable: the registration answers, its mail waits with the refusal.
  std::string first = UniqueAddress("outage-refused");
  ASSERT_EQ(registerAccount(first).status, 201);
  OutboxState st = awaitOutbox(first, "verification", [](const OutboxState& s) { return s.attempts >= 1 && !s.leased; });
  EXPECT_NE(st.lastError.find("connect"), std::string::npos) << st.lastError;

  // Silent: a server that takes the connection and never greets holds no request either.
  relay_->SetHolding(true);
  relay_->Listen();
  std::string second = UniqueAddress("outage-silent");
  ASSERT_EQ(registerAccount(second).status, 201);
  st = awaitOutbox(second, "verification", [](const OutboxState& s) { return s.attempts >= 1 && !s.leased; });
  EXPECT_NE(st.lastError.find("timed out"), std::string::npos) << st.lastError;
  EXPECT_TRUE(peers_.MailsTo("auth", first).empty());
  EXPECT_TRUE(peers_.MailsTo("auth", second).empty());

  // Working again: each mail arrives, once, and its row says so.
  relay_->SetHolding(false);
  for (const std::string& to : {first, second}) {
    auto mails = peers_.AwaitMailsTo("auth", to);
    ASSERT_EQ(mails.size(), 1u) << to;
    EXPECT_EQ(mails[0].Token().size(), 64u);
    st = awaitOutbox(to, "verification", [](const OutboxState& s) { return s.sent; });
    EXPECT_TRUE(st.sent) << to;
    EXPECT_FALSE(st.leased) << to;
    EXPECT_GE(st.attempts, 2) << to;
  }
  // Later looks of the sender send nothing again.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(peers_.MailsTo("auth", first).size(), 1u);
  EXPECT_EQ(peers_.MailsTo("auth", second).size(), 1u);
}

class Leases : public AuthApi {
 protected:
  static void SetUpTestSuite() {
    startSuite([](config::Config& c) { c.Email.OutboxPoll = 200ms; });
  }
  // A mail leased by another instance until NOW(3) plus offset seconds (negative: ended).
  static void leasedMail(const std::string& to, const std::string& owner, int offset) {
    sql("INSERT INTO kelmo_mail_outbox (kind, recipient, subject, body, due_at, valid_until, attempts, lease_owner, "
        "lease_until, attempted_at, created_at) VALUES ('verification', '" + to + "', 'Leased', '<p>token=" +
        std::string(64, 'a') + "</p>', NOW(3) + INTERVAL " + std::to_string(offset) +
        " SECOND, NOW(3) + INTERVAL 1 DAY, 1, '" + owner + "', NOW(3) + INTERVAL " + std::to_string(offset) +
        " SECOND, NOW(3) - INTERVAL 2 MINUTE, NOW(3) - INTERVAL 2 MINUTE)");
  }
};

// A sender that died mid-exchange leaves its lease; once that ends another instance sends the
// mail. A lease that still holds keeps everyone else off.
TEST_F(Leases, AnEndedLeaseIsTakenOverALiveOneIsNot) {
  std::string orphan = UniqueAddress("lease-ended");
  std::string held = UniqueAddress("lease-live");
  leasedMail(orphan, "dead-host:1:00000000", -1);
  leasedMail(held, "busy-host:2:00000000", 3600);

  auto mails = peers_.AwaitMailsTo("auth", orphan);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].Header("Subject"), "Leased");
  OutboxState st = awaitOutbox(orphan, "verification", [](const OutboxState& s) { return s.sent; });
  EXPECT_TRUE(st.sent);
  EXPECT_EQ(st.attempts, 2);

  // Several polls later the live lease still holds its mail.
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(peers_.MailsTo("auth", held).empty());
  st = outboxState(held, "verification");
  EXPECT_FALSE(st.sent);
  EXPECT_EQ(st.attempts, 1);
  EXPECT_EQ(text("SELECT lease_owner AS v FROM kelmo_mail_outbox WHERE recipient = ?", {held}), "busy-host:2:00000000");
  EXPECT_EQ(peers_.MailsTo("auth", orphan).size(), 1u);
}

class MailOff : public AuthApi {
 protected:
  static void SetUpTestSuite() {
    startSuite([](config::Config& c) { c.Email.Enabled = false; });
  }
};

// Mail switched off queues nothing: not the verification, not the notice, not the reset.
TEST_F(MailOff, NothingIsQueued) {
  std::string email = UniqueAddress("mail-off");
  ASSERT_EQ(registerAccount(email).status, 201);
  sql("UPDATE kelmo_customers SET email_verification_token = '" + authService::hashToken("known-off") +
      "' WHERE email = '" + email + "'");
  ASSERT_EQ(post(std::string(kAuth) + "/complete-registration", R"({"token":"known-off"})").status, 201);
  ASSERT_EQ(post(std::string(kAuth) + "/forgot-password", bj::serialize(bj::object{{"email", email}})).status, 200);
  EXPECT_FALSE(text("SELECT password_reset_token AS v FROM kelmo_customers WHERE email = ?", {email}).empty());
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_mail_outbox"), 0);
}

}  // namespace
}  // namespace authtest
