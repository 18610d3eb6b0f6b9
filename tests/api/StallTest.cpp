// Requests that wait on a network hold up nobody else: registrations answer at once while the
// outbox's exchanges are stuck on a server that never greets, and sign-in, the front end and its
// files answer meanwhile; a client that leaves during a sign-in, while no other
// database connection is open, does not make the next requests' statements fail.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/AuthFixture.hpp"
#include "app/service/emailService/Outbox.hpp"
#include "api/Suite.hpp"
#include "async/Async.hpp"
#include "lib/http/RawClient.hpp"
#include "support/CaptureFd.hpp"
#include "support/TcpForwarder.hpp"

namespace {

using namespace authtest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << content;
}

template <class F>
bool await(F&& done, std::chrono::seconds limit = 30s) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Mail goes to the silent peer through a forwarder that counts the connections made to it.
class MailStall : public AuthApi {
 protected:
  static constexpr auto kExchangeLimit = 10s;

  static void SetUpTestSuite() {
    auto peers = testsupport::SmtpPeers::FromEnv();
    ASSERT_TRUE(peers.has_value()) << peers.error().Message();
    silent_ = std::make_unique<testsupport::TcpForwarder>(peers->SilentPort);
    silent_->Listen();
    startSuite([](config::Config& c) {
      c.Email.SMTPPort = silent_->Port();
      c.Email.Timeout = kExchangeLimit;
    });
  }
  static void TearDownTestSuite() {
    AuthApi::TearDownTestSuite();
    silent_.reset();
  }

  // A deployed front end in a working directory of the test's own.
  void SetUp() override {
    before_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("tm-stall-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    writeFile(dir_ / "assets/public/dist/index.html", "<!doctype html><title>app shell</title>");
    writeFile(dir_ / "assets/public/dist/assets/app.js", "bundle();");
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(before_);
    fs::remove_all(dir_);
  }

  static inline std::unique_ptr<testsupport::TcpForwarder> silent_;
  fs::path before_, dir_;
};

TEST_F(MailStall, RegistrationsAnswerWhileTheirMailIsStuckOnASilentServer) {
  Account a = makeCustomer("stall-sign-in");
  // More than every thread of the pools together, which a mail exchange once occupied.
  const size_t stuck = async::WorkThreads(async::Work::Cpu) + async::WorkThreads(async::Work::Files) + 2;
  size_t before = silent_->Forwarded();
  std::vector<Reply> replies(stuck);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < stuck; ++i)
    threads.emplace_back([&, i] {
      Client c("127.0.0.1", port_);
      replies[i] = c.Do("POST", std::string(kAuth) + "/register", {{"Content-Type", "application/json"}},
                        bj::serialize(bj::object{{"first_name", "A"}, {"last_name", "B"},
                                                 {"email", UniqueAddress("stuck")}, {"password", "Secret-Pass-1"},
                                                 {"confirm_password", "Secret-Pass-1"}}));
    });
  // Each registration answers with its mail queued, not sent.
  for (auto& t : threads) t.join();
  for (const Reply& r : replies) EXPECT_EQ(r.status, 201) << r.body;
  // Every sender of the outbox is connected to the mail server, which says nothing.
  ASSERT_TRUE(await([&] { return silent_->Forwarded() >= before + emailService::kOutboxSenders; }));
  EXPECT_EQ(count("SELECT COUNT(*) AS n FROM kelmo_mail_outbox WHERE sent_at IS NULL AND recipient LIKE 'stuck%'"),
            static_cast<int64_t>(stuck));

  Reply signIn = login(a);
  EXPECT_EQ(signIn.status, 200) << signIn.body;
  Reply page = get("/en/sign-in");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<!doctype html><title>app shell</title>");
  Reply asset = get("/assets/app.js");
  EXPECT_EQ(asset.status, 200);
  EXPECT_EQ(asset.body, "bundle();");
  EXPECT_EQ(registerAccount(UniqueAddress("stuck-late")).status, 201);
}

// The database through a forwarder that can hold connection attempts, and no idle connection
// kept: while a statement connects, no other connection is open.
class SignInPause : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto created = testsupport::TestDb::Create(/*withSeed=*/true);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    db_ = std::move(*created);
    link_ = std::make_unique<testsupport::TcpForwarder>(static_cast<int>(db_->Options().port));
    link_->Listen();
    sql::Options o = db_->Options();
    o.port = link_->Port();
    o.maxIdle = 0;
    o.retryInterval = std::chrono::hours(1);  // a pause once started would last the test
    db::DB = sql::Pool::Create(o);
    i18n::TransStore = i18n::newTranslationsStore();
    langsService::LangSrv = langsService::NewLangService();
    ASSERT_FALSE(langsService::LangSrv->LoadTranslations());
    auto cfg = testConfig();
    cfg->Auth = {kSecret, kAccessLifetime, kRefreshLifetime};
    auto started = testhttp::StartServer(std::make_shared<http::App>(web::customErrorHandler), cfg);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    server_ = std::move(started->server);
    port_ = started->port;
  }
  static void TearDownTestSuite() {
    EXPECT_FALSE(testhttp::StopAll(server_, db_));
    link_.reset();
  }

  static inline std::unique_ptr<testsupport::TestDb> db_;
  static inline std::unique_ptr<testsupport::TcpForwarder> link_;
  static inline std::unique_ptr<web::Server> server_;
  static inline uint16_t port_ = 0;
};

TEST_F(SignInPause, AClientGoneDuringASignInLeavesTheNextStatementsToSucceed) {
  std::string email = UniqueAddress("pause");
  auto hash = authService::hashPassword("Secret-Pass-1");
  ASSERT_TRUE(hash.has_value());
  auto inserted = db_->Pool()->Exec(
      "INSERT INTO kelmo_customers (email, password, first_name, role, provider, is_active, email_verified, "
      "created_at, updated_at) VALUES (?, ?, 'Ann', 'user', 'local', 1, 1, NOW(), NOW())",
      {email, *hash});
  ASSERT_TRUE(inserted.has_value()) << inserted.error().Message();
  std::string body = bj::serialize(bj::object{{"email", email}, {"password", "Secret-Pass-1"}});
  std::string loginPath = std::string(kAuth) + "/login";

  testsupport::CaptureFd out(1);
  link_->SetHolding(true);
  testhttp::RawClient leaving(port_);
  ASSERT_TRUE(leaving.Send(testhttp::RequestText("POST", loginPath, "Content-Type: application/json\r\n", body)));
  bool connecting = await([&] { return link_->Held() == 1; });
  leaving.Reset();
  // Its request has ended once its log line is out.
  bool ended = await([&] { return out.SoFar().find(loginPath) != std::string::npos; });
  link_->SetHolding(false);
  const std::string& logged = out.Stop();
  ASSERT_TRUE(connecting) << "the sign-in's statement connects";
  ASSERT_TRUE(ended) << logged;

  Client c("127.0.0.1", port_);
  Reply r = c.Do("POST", loginPath, {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(c.Get("/api/v1/langs").status, 200);
}

}  // namespace
