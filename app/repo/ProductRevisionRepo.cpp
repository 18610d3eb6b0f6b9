// Statements on kelmo_product_revisions and kelmo_product_provenance, and their definitions. The
// revision's text columns are those of ps_product_lang, named from the record's own list.
#include "app/repo/ProductRevisionRepo.hpp"

#include <string>

namespace repo {

namespace {

// Backticks are needed because MySQL reserves the word USAGE, and `usage` is one of the revision's
// columns. Nothing is escaped here, so the argument has to be a plain column name.
std::string quoted(std::string_view column) { return "`" + std::string(column) + "`"; }

// Each name gets a leading comma, so the result has to follow an earlier column: prefix "r." with
// columns a and b gives ", r.`a`, r.`b`".
std::string textColumns(std::string_view prefix) {
  std::string out;
  for (const auto& c : model::TextColumns()) out += ", " + std::string(prefix) + quoted(c.name);
  return out;
}

// Built once, on the first call. Six marks are written out for the fixed columns, and each text
// column adds one name and one mark, so two text columns would make eight of each.
const std::string& insertStatement() {
  static const std::string sql = [] {
    std::string marks;
    for (size_t i = 0; i < model::TextColumns().size(); ++i) marks += ", ?";
    return "INSERT INTO `kelmo_product_revisions` (`id_product`, `id_shop`, `id_lang`, `customer_id`, `route`, "
           "`created_at`" +
           textColumns("") + ") VALUES (?, ?, ?, ?, ?, ?" + marks + ")";
  }();
  return sql;
}

// The left join keeps a revision whose customer_id matches no customer, and COALESCE turns the
// missing address into an empty text. The statement ends in a space because callers append their
// WHERE directly.
const std::string& selectColumns() {
  static const std::string sql =
      "SELECT r.`id`, r.`id_product`, r.`id_shop`, r.`id_lang`, r.`customer_id`, r.`route`, r.`created_at`, "
      "COALESCE(c.`email`, '') AS `customer_email`" +
      textColumns("r.") +
      " FROM `kelmo_product_revisions` r LEFT JOIN `kelmo_customers` c ON c.`id` = r.`customer_id` ";
  return sql;
}

model::ProductRevision fromRow(const sql::Rows& rows, size_t i) {
  sql::RowView r(rows, i);
  model::ProductRevision out;
  out.ID = r.Uint("id");
  out.CustomerID = r.Uint("customer_id");
  out.CustomerEmail = r.Text("customer_email");
  out.Route = r.Text("route");
  // A created_at that yields no time becomes a default sql::Time instead of failing the read.
  out.CreatedAt = r.TimeOf("created_at").value_or(sql::Time{});
  out.Texts.ProductID = r.Uint("id_product");
  out.Texts.ShopID = r.Uint("id_shop");
  out.Texts.LangID = r.Uint("id_lang");
  for (const auto& c : model::TextColumns()) out.Texts.*c.field = r.Text(c.name);
  return out;
}

// The unique index over product, shop and language turns a second insert for the same row into the
// update, which keeps the row's id and replaces the other four columns.
constexpr std::string_view kUpsertProvenance =
    "INSERT INTO `kelmo_product_provenance` (`id_product`, `id_shop`, `id_lang`, `source_lang_id`, `source_digest`, "
    "`customer_id`, `updated_at`) VALUES (?, ?, ?, ?, ?, ?, NOW(3)) ON DUPLICATE KEY UPDATE "
    "`source_lang_id` = VALUES(`source_lang_id`), `source_digest` = VALUES(`source_digest`), "
    "`customer_id` = VALUES(`customer_id`), `updated_at` = VALUES(`updated_at`)";
constexpr std::string_view kProvenanceOfProduct =
    "SELECT `id_lang`, `source_lang_id`, `source_digest` FROM `kelmo_product_provenance` "
    "WHERE `id_product` = ? AND `id_shop` = ? ORDER BY `id_lang`";
constexpr std::string_view kProvenanceProducts =
    "SELECT DISTINCT `id_shop`, `id_product` FROM `kelmo_product_provenance` ORDER BY `id_shop`, `id_product`";

}  // namespace

errors::Error ProductRevisionRepo::Insert(model::ProductRevision& r) {
  std::vector<sql::Value> args = {r.Texts.ProductID, r.Texts.ShopID, r.Texts.LangID, r.CustomerID, r.Route, r.CreatedAt};
  // The texts follow the six fixed values in the order of model::TextColumns(), as the names do in
  // insertStatement(); another order would store texts under the wrong columns.
  for (const auto& c : model::TextColumns()) args.emplace_back(r.Texts.*c.field);
  auto res = db_.Exec(insertStatement(), args);
  if (!res) return res.error();
  // Set only once the insert succeeded; on an error r keeps the id it came with.
  r.ID = res->lastInsertId;
  return {};
}

// Ids come from AUTO_INCREMENT, so descending id puts the latest insert first, and the table's
// index on the three ids and id serves both the filter and the order. A row without revisions
// gives an empty list, not an error.
errors::Result<std::vector<model::ProductRevision>> ProductRevisionRepo::ListForRow(uint64_t productID, uint64_t shopID,
                                                                                  uint64_t langID) {
  static const std::string sql =
      selectColumns() + "WHERE r.`id_product` = ? AND r.`id_shop` = ? AND r.`id_lang` = ? ORDER BY r.`id` DESC";
  auto rows = db_.Query(sql, {productID, shopID, langID});
  if (!rows) return errors::Fail(rows.error());
  std::vector<model::ProductRevision> out;
  for (size_t i = 0; i < rows->size(); ++i) out.push_back(fromRow(*rows, i));
  return out;
}

errors::Result<model::ProductRevision> ProductRevisionRepo::Find(uint64_t id) {
  static const std::string sql = selectColumns() + "WHERE r.`id` = ? ORDER BY r.`id` LIMIT 1";
  // QueryRow reports a missing row as an error, so row 0 exists once the check below has passed.
  auto rows = db_.QueryRow(sql, {id});
  if (!rows) return errors::Fail(rows.error());
  return fromRow(*rows, 0);
}

errors::Error ProductProvenanceRepo::Upsert(const model::ProductProvenance& p, uint64_t customerID) {
  auto res = db_.Exec(kUpsertProvenance, {p.ProductID, p.ShopID, p.LangID, p.SourceLangID, p.SourceDigest, customerID});
  if (!res) return res.error();
  return {};
}

errors::Result<std::vector<model::ProductProvenance>> ProductProvenanceRepo::ForProduct(uint64_t productID,
                                                                                      uint64_t shopID) {
  auto rows = db_.Query(kProvenanceOfProduct, {productID, shopID});
  if (!rows) return errors::Fail(rows.error());
  std::vector<model::ProductProvenance> out;
  for (size_t i = 0; i < rows->size(); ++i) {
    sql::RowView r(*rows, i);
    // Product and shop come from the arguments, as the query filters on them without selecting
    // them. The values are positional and must follow the field order of model::ProductProvenance.
    out.push_back({productID, shopID, r.Uint("id_lang"), r.Uint("source_lang_id"), r.Text("source_digest")});
  }
  return out;
}

// The range is open below and closed above, so slices join without gap or overlap: after (0, 500]
// the next call passes 500 as afterProduct. Both joins are inner, so provenance whose source row
// or translated row is gone is left out.
errors::Result<std::vector<std::array<uint64_t, 3>>> ProductProvenanceRepo::Outdated(
    uint64_t afterProduct, uint64_t lastProduct, std::span<const std::string_view> digestColumns) {
  std::string parts;
  for (std::string_view c : digestColumns) {
    if (!parts.empty()) parts += ", ";
    // The length keeps the column borders in the digest: "ab" and "c" give "2:ab1:c", while "a"
    // and "bc" give "1:a2:bc"; without it both would be "abc". Names are put into the SQL text
    // because a parameter cannot stand for a column.
    parts += "LENGTH(s." + quoted(c) + "), ':', s." + quoted(c);
  }
  std::string sql =
      "SELECT pv.`id_shop`, pv.`id_product`, pv.`id_lang` FROM `kelmo_product_provenance` pv "
      "JOIN `ps_product_lang` s ON s.`id_product` = pv.`id_product` AND s.`id_shop` = pv.`id_shop` AND "
      "s.`id_lang` = pv.`source_lang_id` "
      "JOIN `ps_product_lang` t ON t.`id_product` = pv.`id_product` AND t.`id_shop` = pv.`id_shop` AND "
      "t.`id_lang` = pv.`id_lang` "
      "WHERE pv.`id_product` > ? AND pv.`id_product` <= ? AND SHA2(CONCAT(" + parts + "), 256) <> pv.`source_digest` "
      "ORDER BY pv.`id_shop`, pv.`id_product`, pv.`id_lang`";
  auto rows = db_.Query(sql, {afterProduct, lastProduct});
  if (!rows) return errors::Fail(rows.error());
  std::vector<std::array<uint64_t, 3>> out;
  for (size_t i = 0; i < rows->size(); ++i) {
    sql::RowView r(*rows, i);
    out.push_back({r.Uint("id_shop"), r.Uint("id_product"), r.Uint("id_lang")});
  }
  return out;
}

// ProductRevisionRepo::Insert names every column of model::TextColumns(), so a text column added
// there needs a definition here as well. The table is static because TableGuard keeps a reference
// to it, not a copy.
const sql::TableDef& ProductRevisionTable() {
  static const sql::TableDef table{
      std::string(model::ProductRevision::TableName()),
      {
          {"id", "BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
          {"id_product", "INT UNSIGNED NOT NULL"},
          {"id_shop", "INT UNSIGNED NOT NULL"},
          {"id_lang", "INT UNSIGNED NOT NULL"},
          {"customer_id", "BIGINT UNSIGNED NOT NULL DEFAULT 0"},
          {"route", "VARCHAR(16) NOT NULL"},
          {"created_at", "DATETIME(3) NOT NULL"},
          // The shop's text columns, wide enough for any of their values.
          {"description", "MEDIUMTEXT NOT NULL"},
          {"description_short", "MEDIUMTEXT NOT NULL"},
          {"link_rewrite", "VARCHAR(128) NOT NULL DEFAULT ''"},
          {"meta_description", "VARCHAR(512) NOT NULL DEFAULT ''"},
          {"meta_keywords", "VARCHAR(255) NOT NULL DEFAULT ''"},
          {"meta_title", "VARCHAR(128) NOT NULL DEFAULT ''"},
          {"name", "VARCHAR(128) NOT NULL DEFAULT ''"},
          {"available_now", "VARCHAR(255) NOT NULL DEFAULT ''"},
          {"available_later", "VARCHAR(255) NOT NULL DEFAULT ''"},
          {"delivery_in_stock", "VARCHAR(255) NOT NULL DEFAULT ''"},
          {"delivery_out_stock", "VARCHAR(255) NOT NULL DEFAULT ''"},
          {"usage", "MEDIUMTEXT NOT NULL"},
      },
      "id",
      {{"idx_kelmo_product_revisions_row", {"id_product", "id_shop", "id_lang", "id"}, false}},
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
  };
  return table;
}

// The index on the three ids is unique, and ProductProvenanceRepo::Upsert depends on that: without
// it each save would add another row instead of replacing the earlier one.
const sql::TableDef& ProductProvenanceTable() {
  static const sql::TableDef table{
      std::string(model::ProductProvenance::TableName()),
      {
          {"id", "BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
          {"id_product", "INT UNSIGNED NOT NULL"},
          {"id_shop", "INT UNSIGNED NOT NULL"},
          {"id_lang", "INT UNSIGNED NOT NULL"},
          {"source_lang_id", "INT UNSIGNED NOT NULL"},
          {"source_digest", "CHAR(64) NOT NULL"},
          {"customer_id", "BIGINT UNSIGNED NOT NULL DEFAULT 0"},
          {"updated_at", "DATETIME(3) NOT NULL"},
      },
      "id",
      {{"idx_kelmo_product_provenance_row", {"id_product", "id_shop", "id_lang"}, true}},
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
  };
  return table;
}

// The guard is static because it remembers the handle over which the table was brought in line;
// one made per call would run the migration every time.
void EnsureProductRevisionTable(const std::shared_ptr<sql::Pool>& db, TableCheck when) {
  static TableGuard guard(ProductRevisionTable());
  guard.Ensure(db, when);
}

void EnsureProductProvenanceTable(const std::shared_ptr<sql::Pool>& db, TableCheck when) {
  static TableGuard guard(ProductProvenanceTable());
  guard.Ensure(db, when);
}

}  // namespace repo
