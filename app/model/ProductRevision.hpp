// Records of our own beside the shop's product texts: a kept earlier version of a row (revision),
// where a translated row came from (provenance) and a product's line in the catalogue list.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/model/ProductDescription.hpp"

namespace model {

// The texts a row had before a save through our routes replaced them.
struct ProductRevision {
  uint64_t ID = 0;
  std::chrono::system_clock::time_point CreatedAt{};
  uint64_t CustomerID = 0;     // who saved over these texts; 0 for a save without a signed-in user
  std::string CustomerEmail;   // read with the list, not stored
  std::string Route;           // "save", "restore", "approve", ...
  ProductDescription Texts;    // the three ids and the twelve texts

  static constexpr std::string_view TableName() { return "kelmo_product_revisions"; }
};

// A translated row's source: the language it was translated from and the digest of the source's
// translated fields at that time.
struct ProductProvenance {
  uint64_t ProductID = 0;
  uint64_t ShopID = 0;
  uint64_t LangID = 0;
  uint64_t SourceLangID = 0;
  std::string SourceDigest;

  static constexpr std::string_view TableName() { return "kelmo_product_provenance"; }
};

// One product of one shop in the list: its languages, the outdated ones among them and its names
// folded for searching.
struct CatalogueEntry {
  uint64_t ShopID = 0;
  uint64_t ProductID = 0;
  std::vector<uint64_t> Langs;     // languages with a row, ascending
  std::vector<uint64_t> Outdated;  // of those, the ones translated from a source changed since
  std::string SearchKey;           // every name folded, one a line

  static constexpr std::string_view TableName() { return "kelmo_catalogue_products"; }
};

}  // namespace model
