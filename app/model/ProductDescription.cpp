// The text columns of a product description and its JSON form.
#include "app/model/ProductDescription.hpp"

#include "json/Writer.hpp"

namespace model {

// Ties each text column's name to its field once, so that code can loop over the texts instead of
// naming them. ToJson writes the three ids by hand and the rest through this table.
std::span<const TextColumn> TextColumns() {
  using P = ProductDescription;
  // Static, because the returned span only points at the array and must outlive the call.
  static const TextColumn columns[] = {
      {"description", &P::Description},
      {"description_short", &P::DescriptionShort},
      {"link_rewrite", &P::LinkRewrite},
      {"meta_description", &P::MetaDescription},
      {"meta_keywords", &P::MetaKeywords},
      {"meta_title", &P::MetaTitle},
      {"name", &P::Name},
      {"available_now", &P::AvailableNow},
      {"available_later", &P::AvailableLater},
      {"delivery_in_stock", &P::DeliveryInStock},
      {"delivery_out_stock", &P::DeliveryOutStock},
      {"usage", &P::Usage},
  };
  return columns;
}

void ToJson(json::Writer& w, const ProductDescription& p) {
  w.BeginObject();
  w.Field("product_id", p.ProductID).Field("shop_id", p.ShopID).Field("lang_id", p.LangID);
  // A column added to the table above appears in the JSON without a change here.
  for (const TextColumn& c : TextColumns()) w.Field(c.name, p.*c.field);
  w.EndObject();
}

}  // namespace model
