// The room of kelmo_product_revisions (earlier texts of the shop's product rows) and of
// kelmo_product_provenance (where a translated row came from), over the pool or a transaction,
// with the tables' definitions, brought in line once per database handle.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <memory>
#include <vector>

#include "app/model/ProductRevision.hpp"
#include "app/repo/TableCheck.hpp"
#include "errors/Error.hpp"
#include "sql/Migrate.hpp"
#include "sql/Pool.hpp"

namespace repo {

class ProductRevisionRepo {
 public:
  explicit ProductRevisionRepo(sql::Runner& db) : db_(db) {}

  // Keeps r (its texts, ids, customer, route and time); fills in its id.
  errors::Error Insert(model::ProductRevision& r);
  // The revisions of one row, newest first, with the saving customer's address where it exists.
  errors::Result<std::vector<model::ProductRevision>> ListForRow(uint64_t productID, uint64_t shopID, uint64_t langID);
  // One revision; sql::ErrNoRows when none.
  errors::Result<model::ProductRevision> Find(uint64_t id);

 private:
  sql::Runner& db_;
};

class ProductProvenanceRepo {
 public:
  explicit ProductProvenanceRepo(sql::Runner& db) : db_(db) {}

  // One statement: the row's provenance set, replacing an earlier one.
  errors::Error Upsert(const model::ProductProvenance& p, uint64_t customerID);
  // Every language's provenance of a product in a shop.
  errors::Result<std::vector<model::ProductProvenance>> ForProduct(uint64_t productID, uint64_t shopID);
  // (shop, product, language) of the translated rows of the products in (afterProduct,
  // lastProduct] whose source row's digest now differs from the one recorded. The digest is
  // made by the database as TranslatedDigest makes it: over the given columns in their order,
  // each as its length in bytes, ":" and its bytes, SHA-256 in lowercase hex.
  errors::Result<std::vector<std::array<uint64_t, 3>>> Outdated(uint64_t afterProduct, uint64_t lastProduct,
                                                                std::span<const std::string_view> digestColumns);

 private:
  sql::Runner& db_;
};

const sql::TableDef& ProductRevisionTable();
const sql::TableDef& ProductProvenanceTable();

// Bring the tables in line over db (see TableGuard).
void EnsureProductRevisionTable(const std::shared_ptr<sql::Pool>& db, TableCheck when);
void EnsureProductProvenanceTable(const std::shared_ptr<sql::Pool>& db, TableCheck when);

}  // namespace repo
