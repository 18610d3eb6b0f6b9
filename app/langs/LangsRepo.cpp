// Language and translation reads through the process-wide pool, each statement named once.
#include "app/langs/LangsRepo.hpp"

#include <map>
#include <string>
#include <string_view>

#include "app/db/Db.hpp"

namespace langs {

namespace {

// Reads languages and interface texts with fixed SQL through db::DB and builds view or model
// records from the rows by column name. The language queries share this column list, and lookups
// of a single language go through one(), which hands the pool's error on unchanged.
// GetAllTranslations joins scopes and components in SQL but attaches languages in memory from a
// second query. The class keeps no state of its own; db::DB must be set before the first call.
#define TM_LANGUAGE_COLUMNS                                                                              \
  "SELECT `id`, `created_at`, `updated_at`, `deleted_at`, `name`, `iso_code`, `lang_code`, `date_format`, " \
  "`date_format_short`, `rtl`, `is_default`, `active`, `flag` FROM `kelmo_language` "

constexpr std::string_view kActive = TM_LANGUAGE_COLUMNS "WHERE `active` = 1 AND `deleted_at` IS NULL";
constexpr std::string_view kLive = TM_LANGUAGE_COLUMNS "WHERE `deleted_at` IS NULL";
// Ordering by id makes the choice repeatable when several rows qualify; LIMIT 1 alone would leave
// it to the database.
constexpr std::string_view kFirstLive = TM_LANGUAGE_COLUMNS "WHERE `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
constexpr std::string_view kDefault =
    TM_LANGUAGE_COLUMNS "WHERE `is_default` = 1 AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
constexpr std::string_view kByISOCode =
    TM_LANGUAGE_COLUMNS "WHERE `iso_code` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
constexpr std::string_view kByID = TM_LANGUAGE_COLUMNS "WHERE `id` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
// LEFT JOIN keeps a text whose scope or component row is gone; its name column is then NULL.
// Without ORDER BY the row order is the database's.
constexpr std::string_view kTranslations =
    "SELECT t.`lang_id`, t.`scope_id`, t.`component_id`, t.`key`, t.`data`, s.`name` AS scope_name, "
    "c.`name` AS component_name FROM `kelmo_translations` t "
    "LEFT JOIN `kelmo_scopes` s ON s.`id` = t.`scope_id` "
    "LEFT JOIN `kelmo_components` c ON c.`id` = t.`component_id`";
// NULL and the empty text are told apart; 0x1f keeps neighbouring values from running together.
constexpr std::string_view kFingerprint =
    "SELECT CONCAT_WS('/', "
    "(SELECT CONCAT(COUNT(*), ':', IFNULL(BIT_XOR(CRC32(CONCAT_WS(0x1f, `lang_id`, `scope_id`, `component_id`, "
    "`key`, `data` IS NULL, IFNULL(`data`, '')))), 0)) FROM `kelmo_translations`), "
    "(SELECT CONCAT(COUNT(*), ':', IFNULL(BIT_XOR(CRC32(CONCAT_WS(0x1f, `id`, `name`))), 0)) FROM `kelmo_scopes`), "
    "(SELECT CONCAT(COUNT(*), ':', IFNULL(BIT_XOR(CRC32(CONCAT_WS(0x1f, `id`, `name`))), 0)) "
    "FROM `kelmo_components`), "
    "(SELECT CONCAT(COUNT(*), ':', IFNULL(MAX(`updated_at`), ''), ':', IFNULL(BIT_XOR(CRC32(CONCAT_WS(0x1f, `id`, "
    "`created_at`, IFNULL(`updated_at`, ''), IFNULL(`deleted_at`, ''), `name`, `iso_code`, `lang_code`, "
    "`date_format`, `date_format_short`, `rtl`, `is_default`, `active`, `flag`))), 0)) FROM `kelmo_language`)"
    ") AS fingerprint";

// The record and the view have the same fields by the same names.
template <class L = view::Language>
L languageFrom(const sql::Rows& rows, size_t i) {
  // Columns are found by name, so a field added here also needs its column in TM_LANGUAGE_COLUMNS.
  sql::RowView r(rows, i);
  L l;
  l.ID = r.Uint("id");
  // A NULL creation time becomes a default Time, while the two times below keep their absence.
  l.CreatedAt = r.TimeOf("created_at").value_or(view::Time{});
  l.UpdatedAt = r.TimeOf("updated_at");
  l.DeletedAt = r.TimeOf("deleted_at");
  l.Name = r.Text("name");
  l.ISOCode = r.Text("iso_code");
  l.LangCode = r.Text("lang_code");
  l.DateFormat = r.Text("date_format");
  l.DateFormatShort = r.Text("date_format_short");
  l.RTL = r.Bool("rtl");
  l.IsDefault = r.Bool("is_default");
  l.Active = r.Bool("active");
  l.Flag = r.Text("flag");
  return l;
}

// The default argument is evaluated where one() is called, so the location given to the pool is
// that of the calling repository method, not of this helper.
errors::Result<view::Language> one(std::string_view sqlText, const std::vector<sql::Value>& args,
                                   std::source_location loc = std::source_location::current()) {
  auto rows = db::DB->QueryRow(sqlText, args, loc);
  if (!rows) return errors::Fail(rows.error());
  return languageFrom(*rows, 0);
}

}  // namespace

errors::Result<std::vector<view::Language>> LangsRepo::GetActive() const {
  auto rows = db::DB->Query(kActive);
  if (!rows) return errors::Fail(rows.error());
  std::vector<view::Language> out;
  out.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) out.push_back(languageFrom(*rows, i));
  return out;
}

errors::Result<view::Language> LangsRepo::GetDefault() const {
  return one(kDefault, {});
}

errors::Result<view::Language> LangsRepo::GetByISOCode(std::string_view isoCode) const {
  // The first-row query has no placeholder, hence no arguments; binding the empty code would
  // search for a row whose iso_code is empty.
  if (isoCode.empty()) return one(kFirstLive, {});
  return one(kByISOCode, {std::string(isoCode)});
}

errors::Result<view::Language> LangsRepo::GetById(uint64_t id) const {
  if (id == 0) return one(kFirstLive, {});
  return one(kByID, {id});
}

errors::Result<std::vector<model::Translation>> LangsRepo::GetAllTranslations() const {
  auto rows = db::DB->Query(kTranslations);
  if (!rows) return errors::Fail(rows.error());
  // Related languages: live ones only, so texts of a deleted language keep an empty record.
  auto langRows = db::DB->Query(kLive);
  // Either query failing fails the whole call, so a caller gets no texts without their languages.
  if (!langRows) return errors::Fail(langRows.error());
  // Indexed by id, so that each text finds its language by lookup instead of every joined row
  // repeating all language columns.
  std::map<uint64_t, model::Language> live;
  for (size_t i = 0; i < langRows->size(); ++i) {
    model::Language l = languageFrom<model::Language>(*langRows, i);
    live.emplace(l.ID, std::move(l));
  }
  std::vector<model::Translation> out;
  out.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    sql::RowView r(*rows, i);
    model::Translation t;
    t.LangID = r.Uint("lang_id");
    t.ScopeID = r.Uint("scope_id");
    t.ComponentID = r.Uint("component_id");
    t.Key = r.Text("key");
    if (!r.IsNull("data")) t.Data = r.Text("data");
    // The ids come from the text row itself, so they survive a missing scope or component.
    t.Scope = {t.ScopeID, r.Text("scope_name")};
    t.Component = {t.ComponentID, r.Text("component_name")};
    // Copied, not moved: many texts share one language, and a move would leave an emptied record
    // for the next.
    if (auto it = live.find(t.LangID); it != live.end()) t.Language = it->second;
    out.push_back(std::move(t));
  }
  return out;
}

// Meant for comparison as a whole: four empty tables give "0:0/0:0/0:0/0::0". The counts matter
// because equal checksums cancel out under XOR: two identical rows give "2:0", not "0:0".
errors::Result<std::string> LangsRepo::GetTranslationsFingerprint() const {
  auto row = db::DB->QueryRow(kFingerprint);
  if (!row) return errors::Fail(row.error());
  return sql::RowView(*row, 0).Text("fingerprint");
}

}  // namespace langs
