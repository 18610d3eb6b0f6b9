// Texts made blind to case and accents for searching names: the stored key of a product and the
// searched text are folded the same way, so that a plain byte comparison finds "Cafe" in "CAFÉ".
#pragma once

#include <string>
#include <string_view>

namespace catalogueService {

// Lower case, Latin letters without their marks (ł → l, ß → ss, æ → ae), Greek and Cyrillic capitals
// in lower case; every other character as it is. Invalid UTF-8 bytes are kept as they are.
std::string Fold(std::string_view text);

// A link_rewrite made from a name: folded, every run of other characters than a-z and 0-9 one
// "-", none at the ends, at most max bytes; empty when nothing is left.
std::string Slug(std::string_view name, size_t max);

}  // namespace catalogueService
