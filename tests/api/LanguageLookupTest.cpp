// The request language under concurrent requests: a language changed before a request is always
// seen by it (one request after another, and while many others read the same language), and many
// requests share few statements. Statements are counted on the wire, by a relay between the
// server's pool and the database that sees every command.
#include <atomic>
#include <thread>
#include <vector>

#include "api/ApiFixture.hpp"
#include "api/Suite.hpp"
#include "support/MysqlFault.hpp"
#include "support/TcpForwarder.hpp"

namespace {

using namespace apitest;
using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kEnglish = "OK";
constexpr const char* kPolish = "W porządku";

class LanguageLookup : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto opened = testhttp::OpenDemoDatabase(/*loadTranslations=*/true);
    ASSERT_TRUE(opened.has_value()) << opened.error().Message();
    db_ = std::move(*opened);
    relay_ = std::make_unique<testsupport::TcpForwarder>(static_cast<int>(db_->Options().port));
    relay_->SetTap(statements_.Taps());
    relay_->Listen();
    sql::Options o = db_->Options();
    o.port = relay_->Port();
    db::DB = sql::Pool::Create(o);
    auto cfg = testConfig();
    // Generous: a busy test machine must not make a lookup give up and the answer change.
    cfg->I18n.LookupTimeout = 30s;
    auto started = testhttp::StartServer(std::make_shared<http::App>(web::customErrorHandler), cfg);
    ASSERT_TRUE(started.has_value()) << started.error().Message();
    started_ = std::move(*started);
  }
  static void TearDownTestSuite() {
    EXPECT_FALSE(testhttp::StopAll(started_.server, db_));
    relay_.reset();
  }

  // Straight to the database, past the relay.
  static void exec(const std::string& statement) {
    auto r = db_->Pool()->Exec(statement);
    ASSERT_TRUE(r.has_value()) << statement << ": " << r.error().Message();
  }
  // The message of the language list, in the language the request was given.
  static std::string message(Client& c, const std::string& target, const Headers& headers) {
    Reply r = c.Get(target, headers);
    if (r.status != 200) return "status " + std::to_string(r.status);
    boost::system::error_code ec;
    bj::value v = bj::parse(r.body, ec);
    if (ec || !v.is_object() || !v.as_object().contains("message")) return r.body;
    return std::string(v.as_object().at("message").as_string());
  }

  static inline std::unique_ptr<testsupport::TestDb> db_;
  static inline testsupport::MysqlStatementCount statements_;
  static inline std::unique_ptr<testsupport::TcpForwarder> relay_;
  static inline testhttp::Started started_;
};

// One case per kind of lookup: the request's hints, a change that alters what they choose, and
// the change undone.
struct Change {
  const char* name;
  std::string target;
  Headers headers;
  std::string change;
  std::string undo;
  const char* before;
  const char* after;
};

const std::vector<Change>& changes() {
  static const std::vector<Change> cases = {
      {"the default language", "/api/v1/langs", {}, "UPDATE kelmo_language SET is_default = (id = 2)",
       "UPDATE kelmo_language SET is_default = (id = 1)", kEnglish, kPolish},
      {"a language by the query's id", "/api/v1/langs?lang_id=2", {},
       "UPDATE kelmo_language SET deleted_at = NOW() WHERE id = 2",
       "UPDATE kelmo_language SET deleted_at = NULL WHERE id = 2", kPolish, kEnglish},
      {"a language by the cookie's id", "/api/v1/langs", {{"Cookie", "lang_id=2"}},
       "UPDATE kelmo_language SET deleted_at = NOW() WHERE id = 2",
       "UPDATE kelmo_language SET deleted_at = NULL WHERE id = 2", kPolish, kEnglish},
      {"a language by its code", "/api/v1/langs", {{"Accept-Language", "xx-YY,en;q=0.5"}},
       "UPDATE kelmo_language SET iso_code = 'xx' WHERE id = 2",
       "UPDATE kelmo_language SET iso_code = 'pl' WHERE id = 2", kEnglish, kPolish},
  };
  return cases;
}

TEST_F(LanguageLookup, AChangeCommittedBetweenTwoRequestsIsSeenByTheSecond) {
  Client c("127.0.0.1", started_.port);
  for (const Change& k : changes()) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(message(c, k.target, k.headers), k.before);
    exec(k.change);
    EXPECT_EQ(message(c, k.target, k.headers), k.after);
    exec(k.undo);
    EXPECT_EQ(message(c, k.target, k.headers), k.before);
  }
}

// Other clients keep asking for the same language, so that a read of it is nearly always running
// when the checked request comes; that read began before the change and must not answer it.
TEST_F(LanguageLookup, AChangeIsSeenAtOnceWhileOthersReadTheSameLanguage) {
  constexpr int kOthers = 8;
  constexpr int kFlips = 60;
  for (const Change& k : changes()) {
    SCOPED_TRACE(k.name);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, wrong{0};
    std::vector<std::thread> others;
    for (int i = 0; i < kOthers; ++i)
      others.emplace_back([&] {
        Client o("127.0.0.1", started_.port);
        while (!stop) {
          std::string m = message(o, k.target, k.headers);
          if (m != k.before && m != k.after) ++wrong;
          ++answered;
        }
      });
    Client c("127.0.0.1", started_.port);
    int stale = 0;
    for (int flip = 0; flip < kFlips; ++flip) {
      bool changed = flip % 2 == 0;
      exec(changed ? k.change : k.undo);
      if (message(c, k.target, k.headers) != (changed ? k.after : k.before)) ++stale;
    }
    exec(k.undo);
    stop = true;
    for (auto& t : others) t.join();
    EXPECT_EQ(stale, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(answered, 0);
  }
}

// Many clients at once, each request looking up the same languages: the statements the server
// runs per request fall far below the lookups each request makes.
TEST_F(LanguageLookup, ConcurrentRequestsShareTheirStatements) {
  struct Load {
    const char* name;
    Headers headers;
    int lookups;  // per request: the sources it reaches, each one statement when read alone
  } loads[] = {
      {"the default language only", {}, 1},
      {"an unknown cookie id and code, then the default", {{"Cookie", "lang_id=99"}, {"Accept-Language", "xx"}}, 3},
  };
  constexpr int kClients = 32;
  constexpr int kRequests = 60;
  for (const Load& l : loads) {
    SCOPED_TRACE(l.name);
    std::atomic<int> failed{0};
    uint64_t before = statements_.Statements();
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
      clients.emplace_back([&] {
        Client c("127.0.0.1", started_.port);
        for (int n = 0; n < kRequests; ++n)
          if (c.Get("/health", l.headers).status != 200) ++failed;
      });
    for (auto& t : clients) t.join();
    uint64_t ran = statements_.Statements() - before;
    double perRequest = static_cast<double>(ran) / (kClients * kRequests);
    EXPECT_EQ(failed, 0);
    EXPECT_LT(perRequest, 0.5 * l.lookups) << ran << " statements";
    EXPECT_GT(ran, 0u);  // the relay does see the lookups
    std::printf("%s: %.3f statements per request (%d lookups each)\n", l.name, perRequest, l.lookups);
  }
}

}  // namespace
