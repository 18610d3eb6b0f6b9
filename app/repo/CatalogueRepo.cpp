// Statements on kelmo_catalogue_products. The key is shop and product in one number (shop in the
// high 32 bits), so a shop's products are one range of the clustered index in product order.
#include "app/repo/CatalogueRepo.hpp"

#include <charconv>

#include <fmt/format.h>

namespace repo {

namespace {

uint64_t keyOf(uint64_t shopID, uint64_t productID) { return (shopID << 32) | (productID & 0xFFFFFFFFu); }

std::string likeContaining(std::string_view text) {
  std::string out = "%";
  for (char ch : text) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out + "%";
}

std::string langPattern(uint64_t lang) { return fmt::format("%,{},%", lang); }

// The WHERE clause of f and its arguments.
std::string where(const CatalogueFilter& f, std::vector<sql::Value>& args) {
  std::string out = " WHERE `shop_product` BETWEEN ? AND ?";
  args.emplace_back(keyOf(f.ShopID, 0));
  args.emplace_back(keyOf(f.ShopID, 0xFFFFFFFFu));
  if (!f.FoldedQuery.empty()) {
    out += f.ProductID ? " AND (`search_key` LIKE ? OR `id_product` = ?)" : " AND `search_key` LIKE ?";
    args.emplace_back(likeContaining(f.FoldedQuery));
    if (f.ProductID) args.emplace_back(*f.ProductID);
  }
  if (f.MissingIn) {
    out += " AND `langs` NOT LIKE ?";
    args.emplace_back(langPattern(f.MissingIn));
  }
  if (f.PresentIn) {
    out += " AND `langs` LIKE ? AND `outdated` NOT LIKE ?";
    args.emplace_back(langPattern(f.PresentIn));
    args.emplace_back(langPattern(f.PresentIn));
  }
  if (f.OutdatedIn) {
    out += " AND `outdated` LIKE ?";
    args.emplace_back(langPattern(f.OutdatedIn));
  }
  return out;
}

errors::Result<std::vector<uint64_t>> ids(sql::Runner& db, const std::string& sql, const std::vector<sql::Value>& args) {
  auto rows = db.Query(sql, args);
  if (!rows) return errors::Fail(rows.error());
  std::vector<uint64_t> out;
  out.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) out.push_back(sql::RowView(*rows, i).Uint("id_product"));
  return out;
}

}  // namespace

std::string LangList(const std::vector<uint64_t>& langs) {
  std::string out = ",";
  for (uint64_t l : langs) out += fmt::format("{},", l);
  return out;
}

std::vector<uint64_t> ParseLangList(std::string_view text) {
  std::vector<uint64_t> out;
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    uint64_t v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec == std::errc()) {
      out.push_back(v);
      p = next;
    } else {
      ++p;
    }
  }
  return out;
}

errors::Error CatalogueRepo::Upsert(const std::vector<model::CatalogueEntry>& entries) {
  if (entries.empty()) return {};
  std::string sql =
      "INSERT INTO `kelmo_catalogue_products` (`shop_product`, `id_shop`, `id_product`, `langs`, `outdated`, "
      "`search_key`) VALUES ";
  std::vector<sql::Value> args;
  args.reserve(entries.size() * 6);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    sql += i == 0 ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
    args.emplace_back(keyOf(e.ShopID, e.ProductID));
    args.emplace_back(e.ShopID);
    args.emplace_back(e.ProductID);
    args.emplace_back(LangList(e.Langs));
    args.emplace_back(LangList(e.Outdated));
    args.emplace_back(e.SearchKey);
  }
  sql += " ON DUPLICATE KEY UPDATE `langs` = VALUES(`langs`), `outdated` = VALUES(`outdated`), "
         "`search_key` = VALUES(`search_key`)";
  auto res = db_.Exec(sql, args);
  if (!res) return res.error();
  return {};
}

errors::Error CatalogueRepo::Delete(uint64_t shopID, uint64_t productID) {
  auto res = db_.Exec("DELETE FROM `kelmo_catalogue_products` WHERE `shop_product` = ?", {keyOf(shopID, productID)});
  if (!res) return res.error();
  return {};
}

errors::Result<std::vector<uint64_t>> CatalogueRepo::Page(const CatalogueFilter& f, uint64_t offset, uint64_t limit) {
  std::vector<sql::Value> args;
  std::string sql = "SELECT `id_product` FROM `kelmo_catalogue_products`" + where(f, args) +
                    " ORDER BY `shop_product` LIMIT ? OFFSET ?";
  args.emplace_back(limit);
  args.emplace_back(offset);
  return ids(db_, sql, args);
}

errors::Result<uint64_t> CatalogueRepo::Count(const CatalogueFilter& f) {
  std::vector<sql::Value> args;
  std::string sql = "SELECT COUNT(*) AS n FROM `kelmo_catalogue_products`" + where(f, args);
  auto rows = db_.QueryRow(sql, args);
  if (!rows) return errors::Fail(rows.error());
  return sql::RowView(*rows, 0).Uint("n");
}

errors::Result<std::vector<uint64_t>> CatalogueRepo::After(const CatalogueFilter& f, uint64_t afterID, uint64_t limit) {
  std::vector<sql::Value> args;
  std::string sql = "SELECT `id_product` FROM `kelmo_catalogue_products`" + where(f, args) +
                    " AND `shop_product` > ? ORDER BY `shop_product` LIMIT ?";
  args.emplace_back(keyOf(f.ShopID, afterID));
  args.emplace_back(limit);
  return ids(db_, sql, args);
}

errors::Result<uint64_t> CatalogueRepo::DeleteOrphans() {
  auto res = db_.Exec(
      "DELETE FROM `kelmo_catalogue_products` WHERE NOT EXISTS (SELECT 1 FROM `ps_product_lang` p WHERE "
      "p.`id_product` = `kelmo_catalogue_products`.`id_product` AND p.`id_shop` = `kelmo_catalogue_products`.`id_shop`)");
  if (!res) return errors::Fail(res.error());
  return res->affectedRows;
}

errors::Result<std::optional<model::CatalogueEntry>> CatalogueRepo::Find(uint64_t shopID, uint64_t productID) {
  auto rows = db_.Query(
      "SELECT `langs`, `outdated`, `search_key` FROM `kelmo_catalogue_products` WHERE `shop_product` = ?",
      {keyOf(shopID, productID)});
  if (!rows) return errors::Fail(rows.error());
  if (rows->empty()) return std::optional<model::CatalogueEntry>();
  sql::RowView r(*rows, 0);
  return std::optional<model::CatalogueEntry>(model::CatalogueEntry{
      shopID, productID, ParseLangList(r.Text("langs")), ParseLangList(r.Text("outdated")), r.Text("search_key")});
}

errors::Result<std::vector<model::CatalogueEntry>> CatalogueRepo::FindMany(uint64_t shopID,
                                                                         const std::vector<uint64_t>& productIDs) {
  std::vector<model::CatalogueEntry> out;
  if (productIDs.empty()) return out;
  std::string sql = "SELECT `id_product`, `langs`, `outdated` FROM `kelmo_catalogue_products` WHERE `shop_product` IN (";
  std::vector<sql::Value> args;
  for (size_t i = 0; i < productIDs.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(keyOf(shopID, productIDs[i]));
  }
  sql += ") ORDER BY `shop_product`";
  auto rows = db_.Query(sql, args);
  if (!rows) return errors::Fail(rows.error());
  for (size_t i = 0; i < rows->size(); ++i) {
    sql::RowView r(*rows, i);
    out.push_back({shopID, r.Uint("id_product"), ParseLangList(r.Text("langs")), ParseLangList(r.Text("outdated")), {}});
  }
  return out;
}

const sql::TableDef& CatalogueTable() {
  static const sql::TableDef table{
      std::string(model::CatalogueEntry::TableName()),
      {
          {"shop_product", "BIGINT UNSIGNED NOT NULL"},
          {"id_shop", "INT UNSIGNED NOT NULL"},
          {"id_product", "INT UNSIGNED NOT NULL"},
          {"langs", "VARCHAR(1000) NOT NULL DEFAULT ','"},
          {"outdated", "VARCHAR(1000) NOT NULL DEFAULT ','"},
          // Compared byte by byte: the text is folded already, and a binary LIKE is the fast one.
          {"search_key", "TEXT CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL"},
      },
      "shop_product",
      {},
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
  };
  return table;
}

void EnsureCatalogueTable(const std::shared_ptr<sql::Pool>& db, TableCheck when) {
  static TableGuard guard(CatalogueTable());
  guard.Ensure(db, when);
}

}  // namespace repo
