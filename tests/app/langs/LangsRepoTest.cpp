// Language and translation reads against a real database: soft deletion, defaults, the
// zero-value conditions and the related records of the translation rows.
#include <gtest/gtest.h>

#include "app/db/Db.hpp"
#include "app/langs/LangsRepo.hpp"
#include "support/TestDb.hpp"

namespace {

class LangsRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto created = testsupport::TestDb::Create(false);
    ASSERT_TRUE(created.has_value()) << created.error().Message();
    db_ = std::move(*created);
    db::DB = db_->Pool();
  }
  void TearDown() override {
    db::DB.reset();
    db_.reset();
  }
  void sql(const std::string& s) {
    auto r = db::DB->Exec(s);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
  }
  // id, iso, default, active, deleted
  void lang(int id, const std::string& iso, bool def, bool active, bool deleted) {
    sql("INSERT INTO kelmo_language (id, created_at, updated_at, deleted_at, name, iso_code, lang_code, date_format, "
        "date_format_short, is_default, active, flag) VALUES (" +
        std::to_string(id) + ", '2024-05-06 07:08:09.250', NULL, " + (deleted ? "NOW()" : "NULL") + ", 'L" +
        std::to_string(id) + "', '" + iso + "', '" + iso + "-XX', 'd.m.Y', 'd.m', " + (def ? "1" : "0") + ", " +
        (active ? "1" : "0") + ", 'f')");
  }
  langs::LangsRepo repo_;
  std::unique_ptr<testsupport::TestDb> db_;
};

TEST_F(LangsRepoTest, NothingActiveIsAnEmptyList) {
  auto none = repo_.GetActive();
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  lang(1, "en", true, false, false);
  lang(2, "pl", false, true, true);
  auto still = repo_.GetActive();
  ASSERT_TRUE(still.has_value());
  EXPECT_TRUE(still->empty());
  EXPECT_TRUE(repo_.GetDefault().has_value());  // a live default need not be active
}

TEST_F(LangsRepoTest, SingleRowReads) {
  lang(1, "de", true, true, true);   // deleted default
  lang(2, "en", false, true, false);
  lang(3, "pl", true, false, false);  // inactive default
  lang(4, "pl", true, true, false);   // second default, higher id

  auto def = repo_.GetDefault();
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->ID, 3u);
  EXPECT_FALSE(def->Active);

  EXPECT_EQ(repo_.GetByISOCode("pl")->ID, 3u);
  EXPECT_EQ(repo_.GetByISOCode("PL")->ID, 3u);  // the column's collation folds case
  EXPECT_TRUE(errors::Is(repo_.GetByISOCode("de").error(), sql::ErrNoRows));
  EXPECT_TRUE(errors::Is(repo_.GetById(1).error(), sql::ErrNoRows));
  EXPECT_EQ(repo_.GetById(4)->ISOCode, "pl");
  // Zero values place no condition: the live language with the lowest id.
  EXPECT_EQ(repo_.GetById(0)->ID, 2u);
  EXPECT_EQ(repo_.GetByISOCode("")->ID, 2u);

  auto active = repo_.GetActive();
  ASSERT_TRUE(active.has_value());
  ASSERT_EQ(active->size(), 2u);

  // The view's fields come from the columns of the same name; times in local time.
  auto en = repo_.GetById(2);
  EXPECT_EQ(en->Name, "L2");
  EXPECT_EQ(en->LangCode, "en-XX");
  EXPECT_EQ(en->DateFormatShort, "d.m");
  EXPECT_FALSE(en->UpdatedAt.has_value());
  EXPECT_FALSE(en->DeletedAt.has_value());
  std::time_t t = std::chrono::system_clock::to_time_t(en->CreatedAt);
  std::tm tm{};
  localtime_r(&t, &tm);
  EXPECT_EQ(tm.tm_year + 1900, 2024);
  EXPECT_EQ(tm.tm_hour, 7);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(en->CreatedAt.time_since_epoch()).count() % 1000,
            250);
}

TEST_F(LangsRepoTest, NoLiveLanguageIsNotFound) {
  EXPECT_TRUE(errors::Is(repo_.GetById(0).error(), sql::ErrNoRows));
  EXPECT_TRUE(errors::Is(repo_.GetDefault().error(), sql::ErrNoRows));
}

TEST_F(LangsRepoTest, TranslationsWithRelatedRecords) {
  lang(1, "en", true, true, false);
  lang(2, "pl", false, true, true);  // deleted: its texts still load
  sql("INSERT INTO kelmo_scopes (id, name) VALUES (5, 'Backend')");
  sql("INSERT INTO kelmo_components (id, name) VALUES (7, 'error'), (8, 'be')");
  sql("INSERT INTO kelmo_translations (lang_id, scope_id, component_id, `key`, data) VALUES "
      "(1, 5, 7, 'err_x', 'X'), (2, 5, 8, 'message_ok', 'W porządku'), (1, 5, 8, 'empty', NULL)");
  auto rows = repo_.GetAllTranslations();
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  std::map<std::string, model::Translation> byKey;
  for (auto& t : *rows) byKey[t.Key] = t;
  EXPECT_EQ(byKey["err_x"].Scope.Name, "Backend");
  EXPECT_EQ(byKey["err_x"].Component.Name, "error");
  EXPECT_EQ(byKey["err_x"].Language.ISOCode, "en");
  EXPECT_EQ(byKey["message_ok"].LangID, 2u);
  EXPECT_EQ(byKey["message_ok"].Language.ID, 0u);  // the deleted language stays empty
  EXPECT_EQ(*byKey["message_ok"].Data, "W porządku");
  EXPECT_FALSE(byKey["empty"].Data.has_value());
}

// Every kind of change to what the store is built from changes the fingerprint, and the same
// contents give the same fingerprint again.
TEST_F(LangsRepoTest, FingerprintFollowsEveryChangeTheStoreWouldSee) {
  lang(1, "en", true, true, false);
  lang(2, "pl", false, true, false);
  sql("INSERT INTO kelmo_scopes (id, name) VALUES (5, 'Backend')");
  sql("INSERT INTO kelmo_components (id, name) VALUES (7, 'error'), (8, 'be')");
  sql("INSERT INTO kelmo_translations (lang_id, scope_id, component_id, `key`, data) VALUES "
      "(1, 5, 7, 'err_x', 'X'), (2, 5, 8, 'message_ok', 'OK'), (1, 5, 8, 'empty', '')");
  struct Change {
    const char* statement;
    bool backToTheStart;  // the contents are those of the start again
  };
  const Change changes[] = {
      {"UPDATE kelmo_translations SET data = 'Y' WHERE `key` = 'err_x'", false},
      {"UPDATE kelmo_translations SET data = 'X' WHERE `key` = 'err_x'", true},
      {"UPDATE kelmo_translations SET data = NULL WHERE `key` = 'empty'", false},  // NULL is not ''
      {"UPDATE kelmo_translations SET data = '' WHERE `key` = 'empty'", true},
      // Two texts traded between keys: the same values, another store.
      {"UPDATE kelmo_translations SET data = IF(`key` = 'err_x', 'OK', 'X') WHERE `key` IN ('err_x', 'message_ok')",
       false},
      {"UPDATE kelmo_translations SET `key` = 'err_y' WHERE `key` = 'err_x'", false},
      {"UPDATE kelmo_translations SET component_id = 7 WHERE `key` = 'message_ok'", false},
      {"INSERT INTO kelmo_translations (lang_id, scope_id, component_id, `key`, data) VALUES (2, 5, 7, 'err_z', 'Z')",
       false},
      {"DELETE FROM kelmo_translations WHERE `key` = 'err_y'", false},
      {"UPDATE kelmo_scopes SET name = 'Frontend' WHERE id = 5", false},
      {"UPDATE kelmo_components SET name = 'be2' WHERE id = 8", false},
      {"INSERT INTO kelmo_components (id, name) VALUES (9, 'unused')", false},
      {"UPDATE kelmo_language SET name = 'Polski' WHERE id = 2", false},
      {"UPDATE kelmo_language SET deleted_at = '2025-01-01 00:00:00' WHERE id = 2", false},
      {"UPDATE kelmo_language SET flag = 'pl' WHERE id = 2", false},  // a deleted language's row counts too
  };
  auto start = repo_.GetTranslationsFingerprint();
  ASSERT_TRUE(start) << start.error().Message();
  std::string before = *start;
  for (const Change& c : changes) {
    sql(c.statement);
    auto fp = repo_.GetTranslationsFingerprint();
    ASSERT_TRUE(fp) << fp.error().Message();
    EXPECT_NE(*fp, before) << "unchanged after: " << c.statement;
    if (c.backToTheStart) {
      EXPECT_EQ(*fp, *start) << c.statement;
    }
    before = *fp;
  }
}

TEST_F(LangsRepoTest, DatabaseFailureIsReturned) {
  sql("DROP TABLE kelmo_translations");
  auto rows = repo_.GetAllTranslations();
  ASSERT_FALSE(rows.has_value());
  EXPECT_NE(rows.error().Message().find("kelmo_translations"), std::string::npos) << rows.error().Message();
}

}  // namespace
