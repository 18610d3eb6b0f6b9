// Case and accent folding by table: Latin-1 Supplement and Latin Extended-A to their base letters,
// Greek and Cyrillic capitals to their small letters.
#include "app/service/catalogueService/Fold.hpp"

#include <array>
#include <cstdint>

#include "text/Utf8.hpp"

namespace catalogueService {

namespace {

// U+00C0..U+017F, each to its folded ASCII text; "" keeps the character (×, ÷).
constexpr std::array<const char*, 0x180 - 0xC0> kLatin = {
    // U+00C0
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    // U+00D0
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "ss",
    // U+00E0
    "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i", "i",
    // U+00F0
    "d", "n", "o", "o", "o", "o", "o", "", "o", "u", "u", "u", "u", "y", "th", "y",
    // U+0100
    "a", "a", "a", "a", "a", "a", "c", "c", "c", "c", "c", "c", "c", "c", "d", "d",
    // U+0110
    "d", "d", "e", "e", "e", "e", "e", "e", "e", "e", "e", "e", "g", "g", "g", "g",
    // U+0120
    "g", "g", "g", "g", "h", "h", "h", "h", "i", "i", "i", "i", "i", "i", "i", "i",
    // U+0130
    "i", "i", "ij", "ij", "j", "j", "k", "k", "k", "l", "l", "l", "l", "l", "l", "l",
    // U+0140
    "l", "l", "l", "n", "n", "n", "n", "n", "n", "n", "n", "n", "o", "o", "o", "o",
    // U+0150
    "o", "o", "oe", "oe", "r", "r", "r", "r", "r", "r", "s", "s", "s", "s", "s", "s",
    // U+0160
    "s", "s", "t", "t", "t", "t", "t", "t", "u", "u", "u", "u", "u", "u", "u", "u",
    // U+0170
    "u", "u", "u", "u", "w", "w", "y", "y", "y", "z", "z", "z", "z", "z", "z", "s",
};

// Writes one code point as UTF-8, in one to four bytes by its size. For example U+0444 takes two:
// 0xC0 | 0x11 is 0xD1, and 0x80 | 0x04 is 0x84.
void appendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Works by fixed distances within each block: U+0391 becomes U+03B1, U+0410 becomes U+0430, U+0400
// becomes U+0450. U+03A2 is left out because no letter is assigned there.
uint32_t lowerOther(uint32_t cp) {
  if (cp >= 0x391 && cp <= 0x3A9 && cp != 0x3A2) return cp + 0x20;  // Greek capitals
  if (cp >= 0x410 && cp <= 0x42F) return cp + 0x20;                 // Cyrillic А..Я
  if (cp >= 0x400 && cp <= 0x40F) return cp + 0x50;                 // Cyrillic Ѐ..Џ
  return cp;
}

}  // namespace

std::string Fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    // The loop advances by the decoded width alone, so it relies on a non-empty text giving at
    // least one byte.
    text::Rune r = text::DecodeRune(text);
    std::string_view raw = text.substr(0, r.width);
    text.remove_prefix(r.width);
    // A negative code point must be caught first, as it would also pass the ASCII test below.
    if (r.cp < 0) {
      out += raw;
    } else if (r.cp < 0x80) {
      out += (r.cp >= 'A' && r.cp <= 'Z') ? static_cast<char>(r.cp + 32) : static_cast<char>(r.cp);
    } else if (r.cp >= 0xC0 && r.cp < 0x180 && *kLatin[r.cp - 0xC0] != '\0') {
      // U+00E9 has index 0x29, which holds "e"; an entry may also be two letters, as "ss". The
      // characters with an empty entry go to the last branch and are written back unchanged.
      out += kLatin[r.cp - 0xC0];
    } else {
      appendRune(out, lowerOther(static_cast<uint32_t>(r.cp)));
    }
  }
  return out;
}

// Looks at the folded text byte by byte, so a letter that folding leaves outside ASCII counts as a
// separator: "Café -- Crème 2" gives "cafe-creme-2", and a name wholly in Greek letters gives an
// empty result.
std::string Slug(std::string_view name, size_t max) {
  std::string folded = Fold(name);
  std::string out;
  bool gap = false;
  for (char ch : folded) {
    bool keep = (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
    if (!keep) {
      // A separator is only remembered here and written once a kept character follows. This makes
      // a whole run one "-" and drops it at the start.
      gap = !out.empty();
      continue;
    }
    // A pending "-" and its character must fit together. With max 5, "cafe creme" stops at "cafe",
    // since 4 + 2 is over 5; with max 6 it gives "cafe-c".
    if (out.size() + (gap ? 2 : 1) > max) break;
    if (gap) out += '-';
    gap = false;
    out += ch;
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace catalogueService
