// The room of kelmo_catalogue_products: one line per product and shop with its languages, its
// outdated languages and its folded names, which the product list filters, counts and pages by,
// and the table's definition, brought in line once per database handle.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/model/ProductRevision.hpp"
#include "app/repo/TableCheck.hpp"
#include "errors/Error.hpp"
#include "sql/Migrate.hpp"
#include "sql/Pool.hpp"

namespace repo {

// Which products of a shop a list takes. Zero languages place no condition.
struct CatalogueFilter {
  uint64_t ShopID = 0;
  std::string FoldedQuery;             // a part of a folded name; empty: any
  std::optional<uint64_t> ProductID;   // with FoldedQuery: this product matches too
  uint64_t MissingIn = 0;
  uint64_t PresentIn = 0;
  uint64_t OutdatedIn = 0;
};

class CatalogueRepo {
 public:
  explicit CatalogueRepo(sql::Runner& db) : db_(db) {}

  // One statement each: the entries set (inserted or replaced).
  errors::Error Upsert(const std::vector<model::CatalogueEntry>& entries);
  errors::Error Delete(uint64_t shopID, uint64_t productID);
  // Product ids matching f in ascending order: the page after offset, and the count of all.
  errors::Result<std::vector<uint64_t>> Page(const CatalogueFilter& f, uint64_t offset, uint64_t limit);
  errors::Result<uint64_t> Count(const CatalogueFilter& f);
  // The ids matching f above afterID, ascending, at most limit.
  errors::Result<std::vector<uint64_t>> After(const CatalogueFilter& f, uint64_t afterID, uint64_t limit);
  // Entries whose product has no row left in the shop's table go.
  errors::Result<uint64_t> DeleteOrphans();
  // The entry of a product; nothing when there is none.
  errors::Result<std::optional<model::CatalogueEntry>> Find(uint64_t shopID, uint64_t productID);
  // The entries of the given products of a shop, ascending by product (the missing left out).
  errors::Result<std::vector<model::CatalogueEntry>> FindMany(uint64_t shopID, const std::vector<uint64_t>& productIDs);

 private:
  sql::Runner& db_;
};

// ",1,2," for {1, 2}: the stored form of a language list, found with LIKE "%,2,%".
std::string LangList(const std::vector<uint64_t>& langs);
std::vector<uint64_t> ParseLangList(std::string_view text);

const sql::TableDef& CatalogueTable();
void EnsureCatalogueTable(const std::shared_ptr<sql::Pool>& db, TableCheck when);

}  // namespace repo
