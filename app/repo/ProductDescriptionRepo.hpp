// The room of the shop's ps_product_lang: one product's texts in one shop and language, read by
// the three ids and written by one upsert, over the pool or a transaction.
#pragma once

#include <cstdint>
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

 private:
  sql::Runner& db_;
};

}  // namespace repo
