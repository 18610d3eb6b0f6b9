// Length-prefixed SHA-256 digests of product texts.
#include "app/service/catalogueService/Digest.hpp"

#include <fmt/format.h>

#include "crypto/Crypto.hpp"

namespace catalogueService {

namespace {

using P = model::ProductDescription;

// The translated fields, in the prompt's order; the database makes the same digest from these names.
constexpr std::string_view kTranslatedColumns[] = {"description", "description_short", "meta_description",
                                                  "meta_title",  "name",              "available_now",
                                                  "available_later", "usage"};

// The length is counted in bytes and written in front of the text, so "ab" and "c" give "2:ab1:c"
// while "a" and "bc" give "1:a2:bc". An empty text still adds "0:".
void add(std::string& out, const std::string& text) {
  out += fmt::format("{}:", text.size());
  out += text;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The digest depends on the order of model::TextColumns(): reordering or extending that list
// changes every version, and ETags handed out before stop matching.
std::string RowVersion(const P& p) {
  std::string all;
  for (const auto& c : model::TextColumns()) add(all, p.*c.field);
  return crypto::Sha256Hex(all);
}

std::string TranslatedDigest(const P& p) {
  std::string all;
  // The outer loop over the names fixes the order of the texts, whatever order TextColumns() has.
  // A name without a column there adds nothing.
  for (std::string_view name : kTranslatedColumns)
    for (const auto& c : model::TextColumns())
      if (c.name == name) add(all, p.*c.field);
  return crypto::Sha256Hex(all);
}

std::span<const std::string_view> TranslatedColumns() { return kTranslatedColumns; }

std::string ETagOf(const P& p) { return "\"" + RowVersion(p) + "\""; }

// An empty value matches nothing and gives false.
bool MatchesVersion(std::string_view ifMatch, const P& current) {
  std::string version = RowVersion(current);
  while (!ifMatch.empty()) {
    size_t comma = ifMatch.find(',');
    std::string_view tag = trim(ifMatch.substr(0, comma));
    // Without a comma the tag is all that remains, and the emptied view ends the loop.
    ifMatch = comma == std::string_view::npos ? std::string_view() : ifMatch.substr(comma + 1);
    if (tag == "*") return true;
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    // The size test keeps a lone quote from counting as both ends. A digest without quotes is
    // compared as it stands.
    if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"') tag = tag.substr(1, tag.size() - 2);
    if (tag == version) return true;
  }
  return false;
}

}  // namespace catalogueService
