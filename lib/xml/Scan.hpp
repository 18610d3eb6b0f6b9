// Finding the next byte of interest in a run: sixteen bytes at a time with SSE2 where the
// machine has it, byte by byte through a table otherwise; and comparing short names. Internal to
// the tokenizer, the entity lookup and escaping.
#pragma once

#include <array>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace xml::detail {

using ByteTable = std::array<bool, 256>;

// The first byte in [p, end) marked in stops. The SSE2 path looks for the bytes Specials and,
// when Controls is set, for every byte below 0x20 or above 0x7F (a signed compare catches both);
// stops must mark a subset of those, and candidates it does not mark are skipped.
template <bool Controls, char... Specials>
inline const char* Scan(const char* p, const char* end, const ByteTable& stops) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i m = Controls ? _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)) : _mm_setzero_si128();
    ((m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(Specials)))), ...);
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    while (mask != 0) {
      int i = __builtin_ctz(mask);
      if (stops[static_cast<unsigned char>(p[i])]) return p + i;
      mask &= mask - 1;
    }
    p += 16;
  }
#endif
  while (p != end && !stops[static_cast<unsigned char>(*p)]) ++p;
  return p;
}

// Equality of two short texts (names, entity names): a plain loop, as a library call costs more
// than the comparison itself.
inline bool SameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.size() > 16) return std::memcmp(a.data(), b.data(), a.size()) == 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

}  // namespace xml::detail
