// Digests of a product row's texts: the version of a row (its ETag) and the digest of the fields a
// translation is made from, which a translated row keeps as its provenance.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "app/model/ProductDescription.hpp"

namespace catalogueService {

// SHA-256, lowercase hex, of the twelve text columns in the table's order, each as its length in
// bytes, ":" and its bytes (so no two rows share a digest by shifting text between fields).
std::string RowVersion(const model::ProductDescription& p);

// The same over the eight fields a translation translates, in the prompt's order: a target row is
// outdated when the digest it was translated from differs from its source's current one.
std::string TranslatedDigest(const model::ProductDescription& p);

// The columns of the eight fields TranslatedDigest reads, in its order.
std::span<const std::string_view> TranslatedColumns();

// RowVersion as an ETag value: the digest in double quotes.
std::string ETagOf(const model::ProductDescription& p);

// True when an If-Match value names the current version: "*", or one of its comma-separated
// entity tags (weak or strong) equal to current.
bool MatchesVersion(std::string_view ifMatch, const model::ProductDescription& current);

}  // namespace catalogueService
