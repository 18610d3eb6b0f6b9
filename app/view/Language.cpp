// JSON form of the language view.
#include "app/view/Language.hpp"

#include "json/Writer.hpp"

namespace view {

// Writes a language as one JSON object with its members in a fixed order, and a list as an array
// by calling the single-language overload per element. An unset updated_at or deleted_at leaves
// its member out instead of writing null. An empty list gives an empty array.
void ToJson(json::Writer& w, const Language& l) {
  w.BeginObject();
  w.Field("id", l.ID).Field("created_at", l.CreatedAt);
  if (l.UpdatedAt) w.Field("updated_at", *l.UpdatedAt);
  if (l.DeletedAt) w.Field("deleted_at", *l.DeletedAt);
  w.Field("name", l.Name)
      .Field("iso_code", l.ISOCode)
      .Field("lang_code", l.LangCode)
      .Field("date_format", l.DateFormat)
      .Field("date_format_short", l.DateFormatShort)
      .Field("rtl", l.RTL)
      .Field("is_default", l.IsDefault)
      .Field("active", l.Active)
      .Field("flag", l.Flag);
  w.EndObject();
}

void ToJson(json::Writer& w, const std::vector<Language>& list) {
  w.BeginArray();
  for (const auto& l : list) ToJson(w, l);
  w.EndArray();
}

}  // namespace view
