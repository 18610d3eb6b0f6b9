// The room of kelmo_catalogue_products (one line per product and shop with its languages, its
// outdated languages and its folded names, which the product list filters, counts and pages by)
// and of kelmo_catalogue_state (the generation of the last change of any line), and the tables'
// definitions, brought in line once per database handle.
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

// Which products of a shop a list takes (see catalogueService::CatalogueIndex). Zero languages
// place no condition.
struct CatalogueFilter {
  uint64_t ShopID = 0;
  std::string FoldedQuery;             // a part of a folded name; empty: any
  std::optional<uint64_t> ProductID;   // with FoldedQuery: this product matches too
  uint64_t MissingIn = 0;
  uint64_t PresentIn = 0;
  uint64_t OutdatedIn = 0;
};

// A line as stored, with the generation that wrote it.
struct StampedEntry {
  model::CatalogueEntry Entry;  // no languages: the product has no row left
  uint64_t Generation = 0;
};

class CatalogueRepo {
 public:
  explicit CatalogueRepo(sql::Runner& db) : db_(db) {}

  // The next generation, taken first in every transaction that changes lines: the row stays
  // locked until the transaction ends, so generations commit in their order.
  errors::Result<uint64_t> NextGeneration();
  // The last committed generation; 0 before the first.
  errors::Result<uint64_t> Generation();
  // One statement each: the entries set (inserted or replaced) with generation g.
  errors::Error Upsert(const std::vector<model::CatalogueEntry>& entries, uint64_t g);
  // The line of a product that has no row left: kept empty, so that every index learns of it.
  errors::Error Clear(uint64_t shopID, uint64_t productID, uint64_t g);
  // Lines whose product has no row left in the shop's table are cleared.
  errors::Result<uint64_t> ClearOrphans(uint64_t g);
  // The stored lines of the given products (shop << 32 | product), the missing left out.
  errors::Result<std::vector<model::CatalogueEntry>> FindMany(const std::vector<uint64_t>& keys);
  // The lines written by generations after since up to upto, in generation order.
  errors::Result<std::vector<StampedEntry>> ChangedAfter(uint64_t since, uint64_t upto);

 private:
  sql::Runner& db_;
};

// ",1,2," for {1, 2}: the stored form of a language list, found with LIKE "%,2,%".
std::string LangList(const std::vector<uint64_t>& langs);
std::vector<uint64_t> ParseLangList(std::string_view text);

const sql::TableDef& CatalogueTable();
const sql::TableDef& CatalogueStateTable();
void EnsureCatalogueTable(const std::shared_ptr<sql::Pool>& db, TableCheck when);
void EnsureCatalogueStateTable(const std::shared_ptr<sql::Pool>& db, TableCheck when);

}  // namespace repo
