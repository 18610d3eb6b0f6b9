// The fixture of the API tests: the real server on a free port against a fresh database with the
// demo data, one server and database for each suite.
#pragma once

#include <gtest/gtest.h>

#include <functional>

#include <boost/json.hpp>

#include "api/Client.hpp"
#include "app/db/Db.hpp"
#include "app/delivery/web/Server.hpp"
#include "app/service/langsService/LangService.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "support/TestDb.hpp"

namespace apitest {

namespace bj = boost::json;
using testhttp::Client;
using testhttp::Reply;

inline std::shared_ptr<config::Config> testConfig() {
  auto cfg = std::make_shared<config::Config>();
  cfg->Server = {3000, "127.0.0.1"};
  // The tests' clients come through the loopback, each with an X-Forwarded-For of its own, so that
  // the throttle of the account operations counts each test's client apart.
  cfg->Server.TrustedProxies = {"127.0.0.1"};
  cfg->App = {"Trellan Manager", "1.0.0", "development", "http://localhost:5173"};
  cfg->Auth = {"", 900, 604800};
  cfg->Email.Enabled = false;
  return cfg;
}

// One server and one fresh database for the suite.
class Api : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setUpSuite(/*loadTranslations=*/true); }

  // editPool changes the settings of the server's pool (its time limit, say).
  static void setUpSuite(bool loadTranslations, std::shared_ptr<const config::Config> cfg = testConfig(),
                         const std::function<void(sql::Options&)>& editPool = {}) {
    auto created = testsupport::TestDb::Create(/*withSeed=*/true);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    db_ = std::move(*created);
    db::DB = db_->Pool();
    if (editPool) {
      sql::Options o = db_->Options();
      editPool(o);
      db::DB = sql::Pool::Create(o);
    }
    i18n::TransStore = i18n::newTranslationsStore();
    langsService::LangSrv = langsService::NewLangService();
    if (loadTranslations) {
      ASSERT_FALSE(langsService::LangSrv->LoadTranslations());
    }
    start(std::move(cfg));
  }

  static void start(std::shared_ptr<const config::Config> cfg) {
    auto app = std::make_shared<http::App>(web::customErrorHandler);
    server_ = std::make_unique<web::Server>(app, cfg);
    ASSERT_FALSE(server_->Setup());
    // A route that crashes, registered after the tree: no other entry serves PUT.
    server_->App().Put("/test/crash", [](http::Ctx&) -> errors::Error { throw std::runtime_error("boom"); });
    auto port = server_->Start("127.0.0.1", 0);
    ASSERT_TRUE(port.has_value()) << port.error().Message();
    port_ = *port;
  }

  static void TearDownTestSuite() {
    if (server_) {
      EXPECT_FALSE(server_->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    }
    server_.reset();
    db::DB.reset();
    db_.reset();
  }

  Reply get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return client().Get(target, headers);
  }
  Reply post(const std::string& target, const std::string& json,
             std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return client().Do("POST", target, headers, json);
  }
  Client& client() {
    if (!client_) client_ = std::make_unique<Client>("127.0.0.1", port_);
    return *client_;
  }
  static bj::value parse(const Reply& r) {
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    EXPECT_FALSE(ec) << r.body;
    return v;
  }
  static void sql(const std::string& statement) {
    auto r = db::DB->Exec(statement);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }

  static inline std::unique_ptr<testsupport::TestDb> db_;
  static inline std::unique_ptr<web::Server> server_;
  static inline uint16_t port_ = 0;
  std::unique_ptr<Client> client_;
};

inline void expectCors(const Reply& r) {
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET, POST, PUT, DELETE, OPTIONS");
  EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
}

}  // namespace apitest
