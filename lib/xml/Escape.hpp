// Writing resolved text back as markup: the characters that would end or open markup are
// escaped, and a carriage return (which a reader turns into a line feed) is written as a
// reference; every other character stays a character.
#pragma once

#include <string>
#include <string_view>

namespace xml {

// "&", "<" and ">" as "&amp;", "&lt;", "&gt;" (">" too, so that "]]>" cannot arise), CR as "&#13;".
void AppendEscapedText(std::string& out, std::string_view text);

// As for text, and '"' as "&quot;", for a value written between double quotes.
void AppendEscapedAttr(std::string& out, std::string_view value);

}  // namespace xml
