// Statements on ps_product_lang. Column names come only from the record's own list of text
// columns; the upsert names the written ones, so its text is made from that list per set of names.
#include "app/repo/ProductDescriptionRepo.hpp"

#include <algorithm>

namespace repo {

namespace {

using model::ProductDescription;

// The three key values are bound in this order: product, shop, language.
constexpr std::string_view kKeyCondition = " WHERE `id_product` = ? AND `id_shop` = ? AND `id_lang` = ?";
// With no column named, the upsert still needs an assignment: one that changes nothing.
constexpr std::string_view kKeepRow = "`id_product` = `id_product`";

// Only adds backticks and escapes nothing, so it must be given names from the code's own lists.
std::string quoted(std::string_view column) { return "`" + std::string(column) + "`"; }

// The three keys first, then the text columns in the order of TextColumns(). The inserts bind
// their values in that same order.
std::string columnList() {
  std::string out = "`id_product`, `id_shop`, `id_lang`";
  for (const auto& c : model::TextColumns()) out += ", " + quoted(c.name);
  return out;
}

const std::string& findStatement() {
  // The text is put together once, on the first call, and reused from then on.
  static const std::string sql = "SELECT " + columnList() + " FROM " + quoted(ProductDescription::TableName()) +
                                 std::string(kKeyCondition) + " ORDER BY `id_product` LIMIT 1";
  return sql;
}

// INSERT of every column, the named ones taking the values of the insert when the row exists.
std::string upsertStatement(const std::vector<std::string_view>& named) {
  // One mark for each key and one for each text column, to match columnList().
  std::string marks = "?, ?, ?";
  for (size_t i = 0; i < model::TextColumns().size(); ++i) marks += ", ?";
  std::string updates;
  for (std::string_view column : named) {
    if (!updates.empty()) updates += ", ";
    // VALUES(column) is the value the insert would have stored. With only name given, the list is
    // `name` = VALUES(`name`), and an existing row keeps its other texts.
    updates += quoted(column) + " = VALUES(" + quoted(column) + ")";
  }
  return "INSERT INTO " + quoted(ProductDescription::TableName()) + " (" + columnList() + ") VALUES (" + marks +
         ") ON DUPLICATE KEY UPDATE " + (updates.empty() ? std::string(kKeepRow) : updates);
}

// Needs at least one row in rows; Find returns before this when QueryRow fails.
ProductDescription fromRow(const sql::Rows& rows) {
  sql::RowView r(rows, 0);
  ProductDescription p;
  p.ProductID = r.Uint("id_product");
  p.ShopID = r.Uint("id_shop");
  p.LangID = r.Uint("id_lang");
  // c.field is a pointer to a member, so each column fills the field listed beside its name, and a
  // column added to TextColumns() is read without a change here.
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
    // Every text column needs a value for the insert. One that the caller did not give gets an
    // empty string, which reaches the table only when the row is new, since it is not in named.
    // The given text is moved out, which is why texts is taken by value.
    args.emplace_back(it == texts.end() ? std::string() : std::move(it->second));
    if (it != texts.end()) named.push_back(c.name);
  }
  // The loop finds each known column at most once, so an unknown or repeated name leaves named
  // shorter than texts. Giving name twice makes 1 against 2. This comes before Exec, so nothing is
  // written in that case.
  if (named.size() != texts.size()) return errors::New("sql: not a text column of ps_product_lang, or named twice");
  auto res = db_.Exec(upsertStatement(named), args);
  if (!res) return res.error();
  return {};
}

}  // namespace repo

// Reads for the catalogue, revisions and the creation of a language's row.
namespace repo {

namespace {

// Gives one record per row in the order of the query, and an empty list for no rows.
std::vector<model::ProductDescription> allFromRows(const sql::Rows& rows) {
  std::vector<model::ProductDescription> out;
  for (size_t i = 0; i < rows.size(); ++i) {
    sql::RowView r(rows, i);
    model::ProductDescription p;
    p.ProductID = r.Uint("id_product");
    p.ShopID = r.Uint("id_shop");
    p.LangID = r.Uint("id_lang");
    for (const auto& c : model::TextColumns()) p.*c.field = r.Text(c.name);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

// Runs the same statement as Find, but through Query, so a missing row is an empty optional here
// and not an error. front() needs the check for emptiness before it.
errors::Result<std::optional<model::ProductDescription>> ProductDescriptionRepo::FindIfAny(uint64_t productID,
                                                                                           uint64_t shopID,
                                                                                           uint64_t langID) {
  auto rows = db_.Query(findStatement(), {productID, shopID, langID});
  if (!rows) return errors::Fail(rows.error());
  if (rows->empty()) return std::optional<model::ProductDescription>();
  return std::optional<model::ProductDescription>(allFromRows(*rows).front());
}

// The lock on the row lasts until the transaction ends, so a caller that reads, decides and writes
// must do all of it in one transaction.
errors::Result<std::optional<model::ProductDescription>> ProductDescriptionRepo::FindForUpdate(uint64_t productID,
                                                                                               uint64_t shopID,
                                                                                               uint64_t langID) {
  static const std::string sql = "SELECT " + columnList() + " FROM `ps_product_lang`" + std::string(kKeyCondition) +
                                 " ORDER BY `id_product` LIMIT 1 FOR UPDATE";
  auto rows = db_.Query(sql, {productID, shopID, langID});
  if (!rows) return errors::Fail(rows.error());
  if (rows->empty()) return std::optional<model::ProductDescription>();
  return std::optional<model::ProductDescription>(allFromRows(*rows).front());
}

errors::Result<bool> ProductDescriptionRepo::EnsureRow(uint64_t productID, uint64_t shopID, uint64_t langID) {
  std::vector<sql::Value> args = {productID, shopID, langID};
  // Empty texts for a new row. No column is named in the upsert, so a row that exists keeps all
  // its texts.
  for (size_t i = 0; i < model::TextColumns().size(); ++i) args.emplace_back(std::string());
  auto res = db_.Exec(upsertStatement({}), args);
  if (!res) return errors::Fail(res.error());
  // In MySQL's default counting an inserted row gives 1 and an existing row set to its present
  // values gives 0, so true means that this call created the row.
  return res->affectedRows == 1;
}

// Has no ON DUPLICATE KEY part, unlike Upsert, so a row that is already there makes it fail and is
// not overwritten.
errors::Error ProductDescriptionRepo::Insert(const model::ProductDescription& p) {
  static const std::string sql = [] {
    std::string marks = "?, ?, ?";
    for (size_t i = 0; i < model::TextColumns().size(); ++i) marks += ", ?";
    return "INSERT INTO `ps_product_lang` (" + columnList() + ") VALUES (" + marks + ")";
  }();
  std::vector<sql::Value> args = {p.ProductID, p.ShopID, p.LangID};
  for (const auto& c : model::TextColumns()) args.emplace_back(p.*c.field);
  auto res = db_.Exec(sql, args);
  if (!res) return res.error();
  return {};
}

errors::Result<std::vector<model::ProductDescription>> ProductDescriptionRepo::ForProduct(uint64_t productID,
                                                                                        uint64_t shopID,
                                                                                        bool shareLock) {
  static const std::string sql = "SELECT " + columnList() +
                                 " FROM `ps_product_lang` WHERE `id_product` = ? AND `id_shop` = ? ORDER BY `id_lang`";
  // With the share lock, other transactions can still read these rows but cannot change them until
  // this transaction ends.
  static const std::string locked = sql + " LOCK IN SHARE MODE";
  auto rows = db_.Query(shareLock ? locked : sql, {productID, shopID});
  if (!rows) return errors::Fail(rows.error());
  return allFromRows(*rows);
}

errors::Result<sql::Rows> ProductDescriptionRepo::NamesOf(uint64_t shopID, const std::vector<uint64_t>& productIDs) {
  // IN () with nothing inside is a syntax error in MySQL, so an empty list is answered without a
  // query.
  if (productIDs.empty()) return sql::Rows{};
  std::string sql = "SELECT `id_product`, `id_shop`, `id_lang`, `name` FROM `ps_product_lang` WHERE `id_product` IN (";
  std::vector<sql::Value> args;
  for (size_t i = 0; i < productIDs.size(); ++i) {
    // One mark per product: for the ids 4 and 9 the text reads IN (?, ?). The shop's placeholder
    // follows the list, so its value is appended last.
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(productIDs[i]);
  }
  sql += ") AND `id_shop` = ? ORDER BY `id_product`, `id_lang`";
  args.emplace_back(shopID);
  return db_.Query(sql, args);
}

// The limit counts rows and not products, so a full page can end in the middle of a product. With
// a limit of 3 and two products of two languages each, the second product comes with one row, and
// a next call after its id would pass over the other.
errors::Result<sql::Rows> ProductDescriptionRepo::NamesAfter(uint64_t afterProductID, uint64_t limit) {
  return db_.Query(
      "SELECT `id_product`, `id_shop`, `id_lang`, `name` FROM `ps_product_lang` WHERE `id_product` > ? "
      "ORDER BY `id_product`, `id_shop`, `id_lang` LIMIT ? LOCK IN SHARE MODE",
      {afterProductID, limit});
}

errors::Result<std::vector<std::string>> ProductDescriptionRepo::LinkRewritesLike(uint64_t shopID, uint64_t langID,
                                                                                 std::string_view prefix) {
  std::string pattern;
  for (char ch : prefix) {
    // Makes the wildcards of LIKE, and its escape character, stand for themselves. The prefix a_b
    // becomes a\_b%, which matches a_b-2 but not axb. An empty prefix leaves just %, which matches
    // any text.
    if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  auto rows = db_.Query(
      "SELECT `link_rewrite` FROM `ps_product_lang` WHERE `id_shop` = ? AND `id_lang` = ? AND `link_rewrite` LIKE ?",
      {shopID, langID, pattern});
  if (!rows) return errors::Fail(rows.error());
  std::vector<std::string> out;
  for (size_t i = 0; i < rows->size(); ++i) out.push_back(sql::RowView(*rows, i).Text("link_rewrite"));
  return out;
}

}  // namespace repo
