// Escaping of text and attribute values; the plain runs between specials are copied whole.
#include "xml/Escape.hpp"

#include "xml/Scan.hpp"

namespace xml {
namespace {

using detail::ByteTable;

// Appends a text to a string with its markup characters replaced. Both public functions share one
// loop, which finds the next special byte, copies the run before it in one piece and adds the
// replacement; the attribute form also treats the double quote as special.
constexpr ByteTable makeSpecials(bool attr) {
  ByteTable t{};
  t['&'] = t['<'] = t['>'] = t['\r'] = true;
  t['"'] = attr;
  return t;
}
constexpr ByteTable kTextSpecials = makeSpecials(false);
constexpr ByteTable kAttrSpecials = makeSpecials(true);

const char* replacement(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '\r': return "&#13;";
    // Only '"' gets here, as the tables mark no other byte.
    default: return "&quot;";
  }
}

template <bool Attr>
void appendEscaped(std::string& out, std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  for (;;) {
    // The listed bytes must cover the table's, or the SSE2 path would step over one.
    const char* chunk = p;
    p = Attr ? detail::Scan<false, '&', '<', '>', '\r', '"'>(p, end, kAttrSpecials)
             : detail::Scan<false, '&', '<', '>', '\r'>(p, end, kTextSpecials);
    out.append(chunk, p);
    if (p == end) return;
    out.append(replacement(*p));
    ++p;
  }
}

}  // namespace

void AppendEscapedText(std::string& out, std::string_view text) { appendEscaped<false>(out, text); }

void AppendEscapedAttr(std::string& out, std::string_view value) { appendEscaped<true>(out, value); }

}  // namespace xml
