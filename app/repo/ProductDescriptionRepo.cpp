// Statements on ps_product_lang. Column names come only from the record's own list of text
// columns; the upsert names the written ones, so its text is made from that list per set of names.
#include "app/repo/ProductDescriptionRepo.hpp"

#include <algorithm>

namespace repo {

namespace {

using model::ProductDescription;

constexpr std::string_view kKeyCondition = " WHERE `id_product` = ? AND `id_shop` = ? AND `id_lang` = ?";
// With no column named, the upsert still needs an assignment: one that changes nothing.
constexpr std::string_view kKeepRow = "`id_product` = `id_product`";

std::string quoted(std::string_view column) { return "`" + std::string(column) + "`"; }

std::string columnList() {
  std::string out = "`id_product`, `id_shop`, `id_lang`";
  for (const auto& c : model::TextColumns()) out += ", " + quoted(c.name);
  return out;
}

const std::string& findStatement() {
  static const std::string sql = "SELECT " + columnList() + " FROM " + quoted(ProductDescription::TableName()) +
                                 std::string(kKeyCondition) + " ORDER BY `id_product` LIMIT 1";
  return sql;
}

// INSERT of every column, the named ones taking the values of the insert when the row exists.
std::string upsertStatement(const std::vector<std::string_view>& named) {
  std::string marks = "?, ?, ?";
  for (size_t i = 0; i < model::TextColumns().size(); ++i) marks += ", ?";
  std::string updates;
  for (std::string_view column : named) {
    if (!updates.empty()) updates += ", ";
    updates += quoted(column) + " = VALUES(" + quoted(column) + ")";
  }
  return "INSERT INTO " + quoted(ProductDescription::TableName()) + " (" + columnList() + ") VALUES (" + marks +
         ") ON DUPLICATE KEY UPDATE " + (updates.empty() ? std::string(kKeepRow) : updates);
}

ProductDescription fromRow(const sql::Rows& rows) {
  sql::RowView r(rows, 0);
  ProductDescription p;
  p.ProductID = r.Uint("id_product");
  p.ShopID = r.Uint("id_shop");
  p.LangID = r.Uint("id_lang");
  for (const auto& c : model::TextColumns()) p.*c.field = r.Text(c.name);
  return p;
}

}  // namespace

errors::Result<ProductDescription> ProductDescriptionRepo::Find(uint64_t productID, uint64_t shopID, uint64_t langID) {
  auto rows = db_.QueryRow(findStatement(), {productID, shopID, langID});
  if (!rows) return errors::Fail(rows.error());
  return fromRow(*rows);
}

errors::Error ProductDescriptionRepo::Upsert(uint64_t productID, uint64_t shopID, uint64_t langID,
                                             ColumnTexts texts) {
  std::vector<sql::Value> args = {productID, shopID, langID};
  std::vector<std::string_view> named;
  for (const auto& c : model::TextColumns()) {
    auto it = std::find_if(texts.begin(), texts.end(), [&](const auto& t) { return t.first == c.name; });
    args.emplace_back(it == texts.end() ? std::string() : std::move(it->second));
    if (it != texts.end()) named.push_back(c.name);
  }
  if (named.size() != texts.size()) return errors::New("sql: not a text column of ps_product_lang, or named twice");
  auto res = db_.Exec(upsertStatement(named), args);
  if (!res) return res.error();
  return {};
}

}  // namespace repo
