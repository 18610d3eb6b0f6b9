// One row of the shop's table ps_product_lang: a product's texts in one shop and one language.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace json {
class Writer;
}

namespace model {

struct ProductDescription {
  uint64_t ProductID = 0;  // id_product
  uint64_t ShopID = 0;     // id_shop
  uint64_t LangID = 0;     // id_lang
  std::string Description;
  std::string DescriptionShort;
  std::string LinkRewrite;
  std::string MetaDescription;
  std::string MetaKeywords;
  std::string MetaTitle;
  std::string Name;
  std::string AvailableNow;
  std::string AvailableLater;
  std::string DeliveryInStock;
  std::string DeliveryOutStock;
  std::string Usage;

  static constexpr std::string_view TableName() { return "ps_product_lang"; }
};

// A text column and its field; the column's name is also the field's JSON and form key.
struct TextColumn {
  std::string_view name;
  std::string ProductDescription::*field;
};
// The twelve text columns in the table's order.
std::span<const TextColumn> TextColumns();

// Every key written, empty texts included.
void ToJson(json::Writer& w, const ProductDescription& p);

}  // namespace model
