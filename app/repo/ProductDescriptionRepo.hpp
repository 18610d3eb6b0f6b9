// The room of the shop's ps_product_lang: one product's texts in one shop and language, read by
// the three ids and written by one upsert, over the pool or a transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/model/ProductDescription.hpp"
#include "errors/Error.hpp"
#include "sql/Types.hpp"

namespace repo {

// A text column's name and its new text.
using ColumnTexts = std::vector<std::pair<std::string_view, std::string>>;

class ProductDescriptionRepo {
 public:
  explicit ProductDescriptionRepo(sql::Runner& db) : db_(db) {}

  // The row of the three ids; sql::ErrNoRows when none.
  errors::Result<model::ProductDescription> Find(uint64_t productID, uint64_t shopID, uint64_t langID);
  // One statement: a missing row is inserted with the named texts and every other text column
  // empty, an existing row gets exactly the named columns; with none named a missing row is made
  // empty and an existing one left as it is. Names that are no text column of the table are
  // refused before anything is sent.
  errors::Error Upsert(uint64_t productID, uint64_t shopID, uint64_t langID, ColumnTexts texts);

  // Reads for the catalogue, revisions and the creation of a language's row.
  // Find without a failed-statement entry for a missing row: nothing when there is none.
  errors::Result<std::optional<model::ProductDescription>> FindIfAny(uint64_t productID, uint64_t shopID,
                                                                     uint64_t langID);
  // Find, the row locked for the rest of the transaction; nothing when there is none.
  errors::Result<std::optional<model::ProductDescription>> FindForUpdate(uint64_t productID, uint64_t shopID,
                                                                         uint64_t langID);
  // The row made with every text empty unless it exists (one statement, no gap lock taken before
  // it); true when it was made.
  errors::Result<bool> EnsureRow(uint64_t productID, uint64_t shopID, uint64_t langID);
  // Inserts the row with every text column; a row that exists already fails (duplicate entry).
  errors::Error Insert(const model::ProductDescription& p);
  // Every language's row of a product in a shop, by language; shared-locked when asked.
  errors::Result<std::vector<model::ProductDescription>> ForProduct(uint64_t productID, uint64_t shopID,
                                                                    bool shareLock = false);
  // Product, shop, language and name of the rows of the given products in a shop.
  errors::Result<sql::Rows> NamesOf(uint64_t shopID, const std::vector<uint64_t>& productIDs);
  // Product, shop, language and name of the rows of the products after afterProductID, in key
  // order, at most limit rows; shared-locked for the rest of the transaction, so that a save of
  // one of them waits for the catalogue lines made from them.
  errors::Result<sql::Rows> NamesAfter(uint64_t afterProductID, uint64_t limit);
  // The link_rewrite texts of a shop language that begin with prefix.
  errors::Result<std::vector<std::string>> LinkRewritesLike(uint64_t shopID, uint64_t langID, std::string_view prefix);

 private:
  sql::Runner& db_;
};

}  // namespace repo
