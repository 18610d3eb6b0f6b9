// Conversions of setting texts into integers, booleans and durations, with their error texts.
#include "app/config/Convert.hpp"

#include "text/Utf8.hpp"

#include <fmt/format.h>

namespace config {

namespace {

// Turns setting texts into integers, booleans and durations, or into an error that quotes the
// rejected text. Both number parsers collect an unsigned magnitude, check for overflow before it
// can wrap, and apply the sign last, because the lowest signed value has a magnitude one larger
// than the highest. Integer and boolean errors share one format and quote with text::Quote,
// whereas duration errors use a byte-wise quoting of their own. The functions keep no state
// between calls.
constexpr char kLowerHex[] = "0123456789abcdef";
constexpr uint64_t kMaxInt64Magnitude = uint64_t{1} << 63;  // |INT64_MIN|

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  // High half first: 0xB5 gives b, then 5.
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// The duration parser's own quoting: every byte outside printable ASCII becomes \xNN.
std::string quoteBytes(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Tested byte by byte, not by character, so a micro sign (C2 B5) comes out as \xc2\xb5.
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
// The parser cuts out the whole unit name before it compares, so the order of the rows does not
// matter and "m" cannot be mistaken for the start of "ms".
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

std::string quote(std::string_view s) { return text::Quote(s); }

errors::Result<int64_t> parseInt64(std::string_view s) {
  constexpr std::string_view kFn = "ParseInt";
  if (s.empty()) return errors::Fail(numError(kFn, s, "invalid syntax"));
  std::string_view digits = s;
  bool neg = false;
  if (digits[0] == '+' || digits[0] == '-') {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A sign with nothing after it.
  if (digits.empty()) return errors::Fail(numError(kFn, s, "invalid syntax"));
  // Accumulate as unsigned; the first overflow ends the scan with "value out of range", even when
  // a bad character follows.
  constexpr uint64_t kCutoff = UINT64_MAX / 10 + 1;
  uint64_t n = 0;
  for (char c : digits) {
    if (!isDigit(c)) return errors::Fail(numError(kFn, s, "invalid syntax"));
    // The cutoff is 1844674407370955162, the smallest value whose tenfold no longer fits in 64
    // bits, so the multiplication below cannot wrap.
    if (n >= kCutoff) return errors::Fail(numError(kFn, s, "value out of range"));
    n *= 10;
    uint64_t n1 = n + static_cast<uint64_t>(c - '0');
    // Adding the digit can still wrap: 18446744073709551610 plus 6 becomes 0, which is smaller
    // than before.
    if (n1 < n) return errors::Fail(numError(kFn, s, "value out of range"));
    n = n1;
  }
  // 9223372036854775808 is out of range as a positive number but valid with a minus sign, hence
  // the two different comparisons.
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
  // Tested after the sign is removed, so "-0" and "+0" pass as well.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return errors::Fail(invalidDuration(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    // Can fail only in the first round: a unit ends at a digit, a period or the end of the text,
    // so later rounds start properly.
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
        // Surplus digits are still stepped over, so that the unit is found behind them.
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
        // Grows only with digits that were kept: "1.25s" ends with frac 25 and scale 100.
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // At least one side of the period needs a digit: "1.s" and ".5s" pass, ".s" does not.
    if (!pre && !post) return errors::Fail(invalidDuration(orig));

    // The unit runs up to the next digit or period.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    // Reached by "10" and also by "1h30", where the second number lacks its unit.
    if (u == 0) return errors::Fail(errors::New("time: missing unit in duration " + quoteBytes(orig)));
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits)
      if (candidate.name == unitName) unit = &candidate;
    if (unit == nullptr)
      return errors::Fail(errors::New("time: unknown unit " + quoteBytes(unitName) + " in duration " +
                                      quoteBytes(orig)));

    // Dividing the limit avoids an overflowing product. For hours the largest whole part is
    // 2562047.
    if (whole > kMaxInt64Magnitude / unit->nanos) return errors::Fail(invalidDuration(orig));
    uint64_t v = whole * unit->nanos;
    // For "1.5h" the whole part gives 3600000000000 and the fraction 5 * (3600000000000 / 10) =
    // 1800000000000, together 5400000000000 ns. The cast drops anything below a nanosecond.
    if (frac > 0) {
      // Double precision keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->nanos) / scale));
      if (v > kMaxInt64Magnitude) return errors::Fail(invalidDuration(orig));
    }
    // Both terms are at most 2^63, so their sum could wrap around 64 bits: compare first.
    if (v > kMaxInt64Magnitude - total) return errors::Fail(invalidDuration(orig));
    total += v;
  }
  // A total of exactly 2^63 is accepted here and becomes the lowest value; without a minus sign
  // the next check refuses it.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kMaxInt64Magnitude - 1) return errors::Fail(invalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace config
