// Read-only repository of languages and interface texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/Translation.hpp"
#include "app/view/Language.hpp"
#include "errors/Error.hpp"

namespace langs {

class LangsRepo {
 public:
  // Live, active languages in the database's order; none is an empty list.
  errors::Result<std::vector<view::Language>> GetActive() const;
  // Every text row with its scope and component (and its language when that is live).
  errors::Result<std::vector<model::Translation>> GetAllTranslations() const;
  // One text that changes whenever anything GetAllTranslations reads changes: per table a count
  // and an order-free checksum of the rows (one statement, one scan of each table).
  errors::Result<std::string> GetTranslationsFingerprint() const;
  // First live default language by id; not found is sql::ErrNoRows.
  errors::Result<view::Language> GetDefault() const;
  // First live language with the code (the column's collation decides); an empty code places no
  // condition, so the first live language by id is found.
  errors::Result<view::Language> GetByISOCode(std::string_view isoCode) const;
  // Live language by id; id 0 places no condition.
  errors::Result<view::Language> GetById(uint64_t id) const;
};

}  // namespace langs
