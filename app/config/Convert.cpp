// Conversions of setting texts into integers, booleans and durations, with their error texts.
#include "app/config/Convert.hpp"

#include <fmt/format.h>

namespace config {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr uint64_t kMaxInt64Magnitude = uint64_t{1} << 63;  // |INT64_MIN|

// One UTF-8 sequence at the front of s: its code point and length, or (-1, 1) when the first byte
// does not start a valid, shortest-form sequence of a scalar value.
struct Rune {
  int32_t cp;
  size_t width;
};

Rune decodeRune(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  size_t n;
  int32_t cp;
  int32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {-1, 1};
  }
  if (s.size() < n) return {-1, 1};
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {-1, 1};
  return {cp, n};
}

// Code points above ASCII that are not shown as they are: controls, separators other than the
// ASCII blank, invisible format characters, private use and non-characters.
bool isPrintableNonAscii(int32_t cp) {
  if (cp <= 0x9F) return false;
  if (cp == 0xA0 || cp == 0xAD || cp == 0x1680 || cp == 0x180E) return false;
  if (cp >= 0x2000 && cp <= 0x200F) return false;
  if (cp >= 0x2028 && cp <= 0x202F) return false;
  if (cp >= 0x205F && cp <= 0x206F) return false;
  if (cp == 0x3000 || cp == 0xFEFF) return false;
  if (cp >= 0xE000 && cp <= 0xF8FF) return false;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return false;
  if ((cp & 0xFFFE) == 0xFFFE) return false;
  if (cp >= 0xF0000) return false;
  return true;
}

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// The duration parser's own quoting: every byte outside printable ASCII becomes \xNN.
std::string quoteBytes(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      appendHexByte(out, c);
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

errors::Error numError(std::string_view fn, std::string_view value, std::string_view what) {
  return errors::New(fmt::format("strconv.{}: parsing {}: {}", fn, quote(value), what));
}

errors::Error invalidDuration(std::string_view orig) {
  return errors::New("time: invalid duration " + quoteBytes(orig));
}

struct Unit {
  std::string_view name;
  uint64_t nanos;
};
constexpr Unit kUnits[] = {
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek small letter mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    Rune r = decodeRune(s);
    if (r.cp < 0) {
      appendHexByte(out, static_cast<unsigned char>(s[0]));
    } else if (r.cp == '"' || r.cp == '\\') {
      out += '\\';
      out += static_cast<char>(r.cp);
    } else if (r.cp >= 0x20 && r.cp < 0x7F) {
      out += static_cast<char>(r.cp);
    } else if (r.cp >= 0x80 && isPrintableNonAscii(r.cp)) {
      out.append(s.substr(0, r.width));
    } else {
      switch (r.cp) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r.cp < 0x20 || r.cp == 0x7F)
            appendHexByte(out, static_cast<unsigned char>(r.cp));
          else if (r.cp < 0x10000)
            out += fmt::format("\\u{:04x}", r.cp);
          else
            out += fmt::format("\\U{:08x}", r.cp);
      }
    }
    s.remove_prefix(r.width);
  }
  out += '"';
  return out;
}

errors::Result<int64_t> parseInt64(std::string_view s) {
  constexpr std::string_view kFn = "ParseInt";
  if (s.empty()) return errors::Fail(numError(kFn, s, "invalid syntax"));
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return errors::Fail(numError(kFn, s, "invalid syntax"));
  // Accumulate as unsigned; the first overflow ends the scan, as the original parser does, even
  // when a bad character follows.
  constexpr uint64_t kCutoff = UINT64_MAX / 10 + 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (!isDigit(c)) return errors::Fail(numError(kFn, s, "invalid syntax"));
    if (n >= kCutoff) return errors::Fail(numError(kFn, s, "value out of range"));
    n *= 10;
    uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    if (n1 < n) return errors::Fail(numError(kFn, s, "value out of range"));
    n = n1;
  }
  if (!neg && n >= kMaxInt64Magnitude) return errors::Fail(numError(kFn, s, "value out of range"));
  if (neg && n > kMaxInt64Magnitude) return errors::Fail(numError(kFn, s, "value out of range"));
  if (neg) return static_cast<int64_t>(0 - n);  // wraps to INT64_MIN for 2^63
  return static_cast<int64_t>(n);
}

errors::Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return errors::Fail(numError("ParseBool", s, "invalid syntax"));
}

errors::Result<std::chrono::nanoseconds> parseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return errors::Fail(invalidDuration(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return errors::Fail(invalidDuration(orig));

    // Whole part; values beyond 2^63 are invalid.
    uint64_t whole = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kMaxInt64Magnitude / 10) return errors::Fail(invalidDuration(orig));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxInt64Magnitude) return errors::Fail(invalidDuration(orig));
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits beyond what 63 bits hold only stop adding precision.
    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (frac > (kMaxInt64Magnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kMaxInt64Magnitude) {
          overflow = true;
          continue;
        }
        frac = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return errors::Fail(invalidDuration(orig));

    // The unit runs up to the next digit or period.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return errors::Fail(errors::New("time: missing unit in duration " + quoteBytes(orig)));
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits)
      if (candidate.name == unitName) unit = &candidate;
    if (unit == nullptr)
      return errors::Fail(errors::New("time: unknown unit " + quoteBytes(unitName) + " in duration " +
                                      quoteBytes(orig)));

    if (whole > kMaxInt64Magnitude / unit->nanos) return errors::Fail(invalidDuration(orig));
    uint64_t v = whole * unit->nanos;
    if (frac > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (v > kMaxInt64Magnitude) return errors::Fail(invalidDuration(orig));
    }
    // Both terms are at most 2^63, so their sum could wrap around 64 bits: compare first.
    if (v > kMaxInt64Magnitude - total) return errors::Fail(invalidDuration(orig));
    total += v;
  }
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxInt64Magnitude - 1) return errors::Fail(invalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace config
