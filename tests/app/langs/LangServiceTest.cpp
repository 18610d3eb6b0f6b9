// Loading the translation store: concurrent loads share the one in progress (its result, good or
// bad, goes to every caller), and a store that could not load at start loads itself once the
// database is reached.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "app/db/Db.hpp"
#include "app/service/langsService/LangService.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "async/Async.hpp"
#include "lib/sql/SqlTestUtil.hpp"
#include "support/TcpForwarder.hpp"
#include "support/TestDb.hpp"

namespace {

using namespace std::chrono_literals;

using sqltest::Await;

class LangServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = testsupport::TestDb::Create(true);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    db_ = std::move(*created);
    sql::Options opts = db_->Options();
    opts.logFailures = false;
    db::DB = sql::Pool::Create(opts);
    sql::Options one = opts;
    one.maxOpen = 1;
    one.maxIdle = 1;
    locker_ = sql::Pool::Create(one);  // one session, so that its table lock stays
    i18n::TransStore = i18n::newTranslationsStore();
  }
  void TearDown() override {
    db::DB.reset();
    locker_.reset();
    db_.reset();
  }

  void exec(const std::string& s) {
    auto r = locker_->Exec(s);
    ASSERT_TRUE(r.has_value()) << s << ": " << r.error().Message();
  }

  // Session id of the statement reading the texts, once it waits for the locked table (a kill
  // that came earlier, while the session was still starting the statement, could be lost); 0 when
  // none came.
  uint64_t textReader() {
    uint64_t id = 0;
    Await([&] {
      auto r = locker_->Query(
          "SELECT ID FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE 'SELECT t.`lang_id`%' "
          "AND STATE LIKE 'Waiting for table%'",
          {db_->Name()});
      if (r && r->size() == 1) id = sql::RowView(*r, 0).Uint("ID");
      return id != 0;
    });
    return id;
  }

  // Runs n loads on coroutines of one loop while the texts table is locked; between the start of
  // all of them and the unlock, between() runs on this thread.
  std::vector<errors::Error> concurrentLoads(int n, const std::function<void()>& between) {
    std::vector<errors::Error> results(static_cast<size_t>(n));
    async::Loop loop;
    std::thread runner([&] { loop.Run(); });
    async::Event allStarted, allDone;
    std::atomic<int> finished{0};
    exec("LOCK TABLES kelmo_translations WRITE");
    loop.Post([&] {
      for (int i = 0; i < n; ++i)
        loop.Spawn([&, i] { results[static_cast<size_t>(i)] = srv_.LoadTranslations(); },
                   [&] {
                     if (++finished == n) allDone.Set();
                   });
      // Runs once every coroutine above has started and parked in its load.
      loop.Post([&] { allStarted.Set(); });
    });
    allStarted.WaitUncancellable();
    between();
    exec("UNLOCK TABLES");
    allDone.WaitUncancellable();
    loop.Stop();
    runner.join();
    return results;
  }

  // The service's pool through the forwarder: a database that is there once it listens.
  void poolThrough(const testsupport::TcpForwarder& link) {
    sql::Options opts = db_->Options();
    opts.port = link.Port();
    opts.retryInterval = std::chrono::milliseconds(20);
    opts.logFailures = false;
    db::DB = sql::Pool::Create(opts);
  }

  std::unique_ptr<testsupport::TestDb> db_;
  std::shared_ptr<sql::Pool> locker_;
  langsService::LangService srv_;
};

TEST_F(LangServiceTest, ConcurrentLoadsShareTheOneInProgress) {
  constexpr int kCallers = 16;
  uint64_t before = i18n::TransStore->Generation();
  int readers = 0;
  auto results = concurrentLoads(kCallers, [&] {
    ASSERT_NE(textReader(), 0u);
    auto r = locker_->Query("SELECT COUNT(*) AS n FROM information_schema.PROCESSLIST WHERE DB = ? AND INFO LIKE "
                            "'SELECT t.`lang_id`%'",
                            {db_->Name()});
    ASSERT_TRUE(r);
    readers = static_cast<int>(sql::RowView(*r, 0).Int("n"));
  });
  EXPECT_EQ(readers, 1) << "one read of the texts for all callers";
  for (const auto& err : results) EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(i18n::TransStore->Generation(), before + 1) << "one build of the store";
  EXPECT_EQ(i18n::T___(1, "message_ok"), "OK");
  // Once it is over, the next call loads anew.
  EXPECT_FALSE(srv_.LoadTranslations());
  EXPECT_EQ(i18n::TransStore->Generation(), before + 2);
}

TEST_F(LangServiceTest, EveryCallerGetsTheErrorOfTheSharedLoad) {
  constexpr int kCallers = 8;
  uint64_t before = i18n::TransStore->Generation();
  auto results = concurrentLoads(kCallers, [&] {
    uint64_t id = textReader();
    ASSERT_NE(id, 0u);
    exec("KILL QUERY " + std::to_string(id));
  });
  ASSERT_TRUE(results[0]);
  EXPECT_EQ(sql::ErrorNumber(results[0]), 1317u) << results[0].Message();  // query interrupted
  for (const auto& err : results) EXPECT_TRUE(err == results[0]) << err.Message();
  EXPECT_EQ(i18n::TransStore->Generation(), before) << "a failed read leaves the store alone";
}

TEST_F(LangServiceTest, StoreLoadsItselfOnceTheDatabaseIsReached) {
  testsupport::TcpForwarder later(static_cast<int>(db_->Options().port));
  poolThrough(later);

  ASSERT_TRUE(srv_.LoadTranslations());  // no database at start
  uint64_t before = i18n::TransStore->Generation();
  srv_.LoadTranslationsWhenReachable();
  EXPECT_FALSE(srv_.GetDefaultLanguage());
  EXPECT_EQ(i18n::TransStore->Generation(), before);

  // The first load after the database appears fails (no texts table), so the next connection
  // tries again.
  exec("RENAME TABLE kelmo_translations TO kelmo_translations_away");
  later.Listen();
  ASSERT_TRUE(Await([&] { return srv_.GetDefaultLanguage().has_value(); }));
  EXPECT_EQ(i18n::TransStore->Generation(), before);
  exec("RENAME TABLE kelmo_translations_away TO kelmo_translations");
  ASSERT_TRUE(srv_.GetDefaultLanguage());  // an idle connection: nothing new
  EXPECT_EQ(i18n::TransStore->Generation(), before);
  ASSERT_FALSE(db::DB->ExecScript("DO 1"));  // a session of its own: a new connection
  EXPECT_EQ(i18n::TransStore->Generation(), before + 1);
  EXPECT_EQ(i18n::T___(2, "message_ok"), "W porządku");
  ASSERT_FALSE(db::DB->ExecScript("DO 1"));
  EXPECT_EQ(i18n::TransStore->Generation(), before + 1) << "loaded once";
}

// The statement that reaches the database may be a load's own: the hook then leaves it to that
// load instead of waiting for it (which would wait for itself).
TEST_F(LangServiceTest, ALoadThatReachesTheDatabaseIsTheLoadItWaitedFor) {
  testsupport::TcpForwarder later(static_cast<int>(db_->Options().port));
  poolThrough(later);
  ASSERT_TRUE(srv_.LoadTranslations());
  uint64_t before = i18n::TransStore->Generation();
  srv_.LoadTranslationsWhenReachable();
  later.Listen();
  ASSERT_TRUE(Await([&] { return !srv_.LoadTranslations(); }));
  EXPECT_EQ(i18n::TransStore->Generation(), before + 1) << "one load, not one more from the hook";
  ASSERT_FALSE(db::DB->ExecScript("DO 1"));
  EXPECT_EQ(i18n::TransStore->Generation(), before + 1) << "the hook is spent";
}

}  // namespace
