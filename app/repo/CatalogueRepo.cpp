// Statements on kelmo_catalogue_products and kelmo_catalogue_state. The key of a line is shop and
// product in one number (shop in the high 32 bits), a shop's products in product order.
#include "app/repo/CatalogueRepo.hpp"

#include <charconv>

#include <fmt/format.h>

namespace repo {

namespace {

// Keeps the catalogue's lines, each stamped with the generation that last wrote it. A writer gets
// a number from NextGeneration and passes it to Upsert, Clear or ClearOrphans; a reader asks
// ChangedAfter for the lines stamped since its last look, or FindMany for given keys. Clearing
// empties a line but keeps its row, so that it too reaches such a reader as a change. Keys are
// built here: shop 2, product 5 gives 8589934597.
uint64_t keyOf(uint64_t shopID, uint64_t productID) { return (shopID << 32) | (productID & 0xFFFFFFFFu); }

}  // namespace

// Languages 1 and 12 become ",1,12,", and none becomes ",". With a comma on both sides of each id,
// a search for ",1," finds 1 and not 12. The clearing statements write the same "," for an empty
// list.
std::string LangList(const std::vector<uint64_t>& langs) {
  std::string out = ",";
  for (uint64_t l : langs) out += fmt::format("{},", l);
  return out;
}

// Reads what LangList writes: ",1,12," gives 1 and 12, "," gives an empty list.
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
      // from_chars moves nothing when no number starts here, so without this step the loop would
      // stay on the comma forever.
      ++p;
    }
  }
  return out;
}

// The first call inserts the single row with generation 1, later ones add 1; a second statement
// then reads the number back.
errors::Result<uint64_t> CatalogueRepo::NextGeneration() {
  auto bumped = db_.Exec(
      "INSERT INTO `kelmo_catalogue_state` (`id`, `generation`) VALUES (1, 1) "
      "ON DUPLICATE KEY UPDATE `generation` = `generation` + 1");
  if (!bumped) return errors::Fail(bumped.error());
  return Generation();
}

errors::Result<uint64_t> CatalogueRepo::Generation() {
  auto rows = db_.Query("SELECT `generation` FROM `kelmo_catalogue_state` WHERE `id` = 1");
  if (!rows) return errors::Fail(rows.error());
  // 0 means that no generation was taken yet; it lies below the first one, 1.
  return rows->empty() ? 0 : sql::RowView(*rows, 0).Uint("generation");
}

// All entries go in one statement. An empty list returns early, since VALUES without a row is not
// valid SQL.
errors::Error CatalogueRepo::Upsert(const std::vector<model::CatalogueEntry>& entries, uint64_t g) {
  if (entries.empty()) return {};
  std::string sql =
      "INSERT INTO `kelmo_catalogue_products` (`shop_product`, `id_shop`, `id_product`, `langs`, `outdated`, "
      "`search_key`, `generation`) VALUES ";
  std::vector<sql::Value> args;
  // Seven values an entry, appended below in the order of the column list: 3 entries make 21.
  args.reserve(entries.size() * 7);
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    sql += i == 0 ? "(?, ?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?, ?)";
    args.emplace_back(keyOf(e.ShopID, e.ProductID));
    args.emplace_back(e.ShopID);
    args.emplace_back(e.ProductID);
    args.emplace_back(LangList(e.Langs));
    args.emplace_back(LangList(e.Outdated));
    args.emplace_back(e.SearchKey);
    args.emplace_back(g);
  }
  // Shop and product are not updated: the key is made from them, so a row with the same key
  // already has them.
  sql += " ON DUPLICATE KEY UPDATE `langs` = VALUES(`langs`), `outdated` = VALUES(`outdated`), "
         "`search_key` = VALUES(`search_key`), `generation` = VALUES(`generation`)";
  auto res = db_.Exec(sql, args);
  if (!res) return res.error();
  return {};
}

// Changes an existing line only; a key without a row changes nothing and is still a success.
errors::Error CatalogueRepo::Clear(uint64_t shopID, uint64_t productID, uint64_t g) {
  auto res = db_.Exec(
      "UPDATE `kelmo_catalogue_products` SET `langs` = ',', `outdated` = ',', `search_key` = '', `generation` = ? "
      "WHERE `shop_product` = ?",
      {g, keyOf(shopID, productID)});
  if (!res) return res.error();
  return {};
}

// Clears the lines whose product has no text row left in that shop and returns how many. The test
// on `langs` passes over lines already cleared; without it each run would stamp them anew and
// ChangedAfter would report them again.
errors::Result<uint64_t> CatalogueRepo::ClearOrphans(uint64_t g) {
  auto res = db_.Exec(
      "UPDATE `kelmo_catalogue_products` SET `langs` = ',', `outdated` = ',', `search_key` = '', `generation` = ? "
      "WHERE `langs` <> ',' AND NOT EXISTS (SELECT 1 FROM `ps_product_lang` p WHERE "
      "p.`id_product` = `kelmo_catalogue_products`.`id_product` AND p.`id_shop` = `kelmo_catalogue_products`.`id_shop`)",
      {g});
  if (!res) return errors::Fail(res.error());
  return res->affectedRows;
}

// Keys without a row are missing from the result, and the order is the database's, so match
// entries by their ids and not by position. Cleared lines come back with empty lists.
errors::Result<std::vector<model::CatalogueEntry>> CatalogueRepo::FindMany(const std::vector<uint64_t>& keys) {
  std::vector<model::CatalogueEntry> out;
  if (keys.empty()) return out;
  std::string sql =
      "SELECT `id_shop`, `id_product`, `langs`, `outdated`, `search_key` FROM `kelmo_catalogue_products` "
      "WHERE `shop_product` IN (";
  std::vector<sql::Value> args;
  for (size_t i = 0; i < keys.size(); ++i) {
    sql += i == 0 ? "?" : ", ?";
    args.emplace_back(keys[i]);
  }
  sql += ")";
  auto rows = db_.Query(sql, args);
  if (!rows) return errors::Fail(rows.error());
  for (size_t i = 0; i < rows->size(); ++i) {
    sql::RowView r(*rows, i);
    out.push_back({r.Uint("id_shop"), r.Uint("id_product"), ParseLangList(r.Text("langs")),
                   ParseLangList(r.Text("outdated")), r.Text("search_key")});
  }
  return out;
}

// The lower end is excluded and the upper included: since 5 and upto 8 gives generations 6, 7 and
// 8. Passing one call's upto as the next call's since therefore neither skips nor repeats a
// generation.
errors::Result<std::vector<StampedEntry>> CatalogueRepo::ChangedAfter(uint64_t since, uint64_t upto) {
  auto rows = db_.Query(
      "SELECT `id_shop`, `id_product`, `langs`, `outdated`, `search_key`, `generation` FROM `kelmo_catalogue_products` "
      "WHERE `generation` > ? AND `generation` <= ? ORDER BY `generation`",
      {since, upto});
  if (!rows) return errors::Fail(rows.error());
  std::vector<StampedEntry> out;
  out.reserve(rows->size());
  for (size_t i = 0; i < rows->size(); ++i) {
    sql::RowView r(*rows, i);
    out.push_back({{r.Uint("id_shop"), r.Uint("id_product"), ParseLangList(r.Text("langs")),
                    ParseLangList(r.Text("outdated")), r.Text("search_key")},
                   r.Uint("generation")});
  }
  return out;
}

// Upsert depends on `shop_product` being unique to find the row to update, and the index on
// `generation` serves ChangedAfter's range and order.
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
          {"generation", "BIGINT UNSIGNED NOT NULL DEFAULT 0"},
      },
      "shop_product",
      {{"idx_kelmo_catalogue_products_generation", {"generation"}, false}},
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
  };
  return table;
}

// Holds one row, with id 1, which NextGeneration creates when it is first needed.
const sql::TableDef& CatalogueStateTable() {
  static const sql::TableDef table{
      "kelmo_catalogue_state",
      {
          {"id", "INT UNSIGNED NOT NULL"},
          {"generation", "BIGINT UNSIGNED NOT NULL DEFAULT 0"},
      },
      "id",
      {},
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
  };
  return table;
}

// The guard is static, so all calls in the process share one for this table, whichever pool they
// pass.
void EnsureCatalogueStateTable(const std::shared_ptr<sql::Pool>& db, TableCheck when) {
  static TableGuard guard(CatalogueStateTable());
  guard.Ensure(db, when);
}

void EnsureCatalogueTable(const std::shared_ptr<sql::Pool>& db, TableCheck when) {
  static TableGuard guard(CatalogueTable());
  guard.Ensure(db, when);
}

}  // namespace repo
