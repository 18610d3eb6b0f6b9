// Named character entities the strict tokenizer accepts: the five of XML and the 252 of
// HTML 4.01 (the lat1, symbol and special sets of its DTDs).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace xml {

struct Entity {
  std::string_view name;
  char32_t code;
};

// The 252 entities of HTML 4.01 in the order of its DTDs.
std::span<const Entity> HtmlEntities();

// The character a named entity stands for (name without "&" and ";"), or nothing when the name
// is neither an XML nor an HTML 4.01 entity. Case-sensitive, as in both languages.
std::optional<char32_t> LookupEntity(std::string_view name);

}  // namespace xml
