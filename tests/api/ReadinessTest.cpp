// GET /health/ready on both listeners while the database comes and goes: the pool reaches it
// through a relay that can cut and refuse connections, and a silent port stands for a database
// that accepts and never answers. The store's first load is part of being ready.
#include "api/ApiFixture.hpp"
#include "api/Suite.hpp"
#include "support/CaptureFd.hpp"
#include "support/SilentServer.hpp"
#include "support/TcpForwarder.hpp"

namespace {

using namespace apitest;
using namespace std::chrono_literals;

class Readiness : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto opened = testhttp::OpenDemoDatabase(/*loadTranslations=*/false);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    db_ = std::move(*opened);
    relay_ = std::make_unique<testsupport::TcpForwarder>(static_cast<int>(db_->Options().port));
    relay_->Listen();
    sql::Options o = db_->Options();
    o.port = relay_->Port();
    o.retryInterval = 100ms;  // the outage's pause between attempts, short for the way back
    db::DB = sql::Pool::Create(o);
    auto cfg = testConfig();
    cfg->Server.MetricsAddr = "127.0.0.1:0";
    auto started = testhttp::StartServer(std::make_shared<http::App>(web::customErrorHandler), cfg);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    server_ = std::move(started->server);
    port_ = started->port;
  }
  static void TearDownTestSuite() {
    EXPECT_FALSE(testhttp::StopAll(server_, db_));
    relay_.reset();
  }

  struct Probe {
    int status = 0;
    bj::object body;
  };
  // The answer of one listener: the public one, or the operators'.
  static Probe probe(bool operators) {
    Client c("127.0.0.1", operators ? server_->MetricsPort() : port_);
    Reply r = c.Get("/health/ready");
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    return {r.status, v.is_object() ? v.as_object() : bj::object{}};
  }
  static bj::object answer(const char* status, const char* database, const char* translations) {
    return {{"status", status}, {"database", database}, {"translations", translations}};
  }
  static bool awaitReady() {
    for (int i = 0; i < 200; ++i) {
      if (probe(false).status == 200 && probe(true).status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  static inline std::unique_ptr<testsupport::TestDb> db_;
  static inline std::unique_ptr<testsupport::TcpForwarder> relay_;
  static inline std::unique_ptr<web::Server> server_;
  static inline uint16_t port_ = 0;
};

TEST_F(Readiness, NotReadyUntilTheTranslationStoreFirstLoaded) {
  for (bool operators : {false, true}) {
    Probe p = probe(operators);
    EXPECT_EQ(p.status, 503) << operators;
    EXPECT_EQ(p.body, answer("not ready", "ok", "never loaded")) << operators;
  }
  ASSERT_FALSE(langsService::LangSrv->LoadTranslations());
  for (bool operators : {false, true}) {
    Probe p = probe(operators);
    EXPECT_EQ(p.status, 200) << operators;
    EXPECT_EQ(p.body, answer("ready", "ok", "loaded")) << operators;
  }
  // Liveness keeps its own answer.
  Client c("127.0.0.1", port_);
  EXPECT_EQ(bj::parse(c.Get("/health").body), (bj::object{{"app", "Trellan Manager"}, {"status", "ok"}, {"version", "1.0.0"}}));
}

TEST_F(Readiness, FollowsTheDatabaseThroughAnOutageAndTellsOfEachChangeOnce) {
  if (i18n::TransStore->Generation() == 0) {
    ASSERT_FALSE(langsService::LangSrv->LoadTranslations());
  }
  ASSERT_TRUE(awaitReady());

  testsupport::CaptureFd out(1), err(2);
  relay_->SetRefusing(true);  // new connections closed at once, and the open ones cut
  relay_->DropAll();
  for (int i = 0; i < 5; ++i) {
    Probe pub = probe(false);
    EXPECT_EQ(pub.status, 503);
    // The public port names no address or error of the database.
    EXPECT_EQ(pub.body, answer("not ready", "unavailable", "loaded"));
    Probe ops = probe(true);
    EXPECT_EQ(ops.status, 503);
    EXPECT_EQ(ops.body.at("status"), "not ready");
    std::string why(ops.body.at("database").as_string());
    EXPECT_NE(why, "ok");
    EXPECT_NE(why, "unavailable");
    EXPECT_NE(why.find("onnect"), std::string::npos) << why;  // "Lost connection…", "Can't connect…"
  }
  relay_->SetRefusing(false);
  ASSERT_TRUE(awaitReady());
  std::string logged = err.Stop();
  std::string statements = out.Stop();

  // No failed-statement entry for the probes (the request log's lines are all there is)...
  EXPECT_EQ(statements.find("[error]"), std::string::npos) << statements;
  // ...and one line for each change of readiness.
  auto occurrences = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = logged.find(text); at != std::string::npos; at = logged.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(occurrences("Not ready: database: "), 1u) << logged;
  EXPECT_EQ(occurrences("Ready: the database answers"), 1u) << logged;
}

TEST_F(Readiness, ASilentDatabaseHoldsAProbeNoLongerThanItsOwnLimit) {
  if (i18n::TransStore->Generation() == 0) {
    ASSERT_FALSE(langsService::LangSrv->LoadTranslations());
  }
  testsupport::SilentServer silent;
  sql::Options o = db_->Options();
  o.port = silent.Port();
  o.opTimeout = 0s;         // no statement limit of the pool's own
  o.connectTimeout = 600s;  // nor a near one of the client: only the probe's limit can end the wait
  std::shared_ptr<sql::Pool> live = db::DB;
  db::DB = sql::Pool::Create(o);
  Probe ops = probe(true);
  Probe pub = probe(false);
  db::DB = live;
  EXPECT_EQ(ops.status, 503);
  EXPECT_EQ(ops.body, answer("not ready", "database did not answer within 1s", "loaded"));
  EXPECT_EQ(pub.status, 503);
  EXPECT_EQ(pub.body, answer("not ready", "unavailable", "loaded"));
  EXPECT_TRUE(awaitReady());
}

}  // namespace
