// Column lookup and typed access to result rows. Conversions follow what a column may hold:
// DECIMAL and text columns arrive as strings, so numbers are also read from their text.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>

#include "sql/Types.hpp"

namespace sql {

namespace {

// The integer parse comes first because it is exact over the whole range of T, while a double is
// not above 2^53. Text it can't consume completely goes through double: "12.50" stops at the dot
// and ends as 12, "-12.50" as -12, and "1e3" as 1000. Empty text, or text with anything left over,
// gives 0.
template <class T>
T parseNumber(const std::string& s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc() && end == s.data() + s.size()) return v;
  // "12.50" from a DECIMAL column: take the whole part.
  double d{};
  auto [dend, dec] = std::from_chars(s.data(), s.data() + s.size(), d);
  if (dec != std::errc() || dend != s.data() + s.size() || !std::isfinite(d)) return T{};
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  // The maximum of a 64-bit T rounds up as a double (2^63 for int64_t), so >= is needed: with >, a
  // d of exactly 2^63 would reach the cast, which is undefined for it. A whole number too large
  // for T, such as "99999999999999999999", also ends here and is clamped.
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

// Drops the fraction and clamps to T's range as parseNumber does; NaN and the infinities give 0.
template <class T>
T fromDouble(double d) {
  if (!std::isfinite(d)) return T{};
  if (d <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (d >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(d);
}

}  // namespace

// The match is exact, case included, and the first of several equal names wins.
int Rows::Column(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return static_cast<int>(i);
  return -1;
}

// Null stands for an unknown column, a row index past the end or a row shorter than the column
// list, so the accessors below return their defaults instead of failing. The pointer refers into
// the rows themselves.
const Value* RowView::find(std::string_view col) const {
  int i = rows_->Column(col);
  if (i < 0 || index_ >= rows_->rows.size()) return nullptr;
  const auto& row = rows_->rows[index_];
  if (static_cast<size_t>(i) >= row.size()) return nullptr;
  return &row[static_cast<size_t>(i)];
}

// A misspelt column also counts as null. Int and Uint return 0 for NULL, so only this call tells
// it from a stored 0.
bool RowView::IsNull(std::string_view col) const {
  const Value* v = find(col);
  return v == nullptr || std::holds_alternative<std::monostate>(*v);
}

std::string RowView::Text(std::string_view col) const {
  const Value* v = find(col);
  if (v == nullptr) return {};
  if (const auto* s = std::get_if<std::string>(v)) return *s;
  if (const auto* i = std::get_if<int64_t>(v)) return fmt::format("{}", *i);
  if (const auto* u = std::get_if<uint64_t>(v)) return fmt::format("{}", *u);
  if (const auto* d = std::get_if<double>(v)) return fmt::format("{}", *d);
  return {};  // NULL; times have no single text form here
}

int64_t RowView::Int(std::string_view col) const {
  const Value* v = find(col);
  if (v == nullptr) return 0;
  if (const auto* i = std::get_if<int64_t>(v)) return *i;
  if (const auto* u = std::get_if<uint64_t>(v))
    return *u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                                           : static_cast<int64_t>(*u);
  if (const auto* d = std::get_if<double>(v)) return fromDouble<int64_t>(*d);
  if (const auto* s = std::get_if<std::string>(v)) return parseNumber<int64_t>(*s);
  return 0;
}

uint64_t RowView::Uint(std::string_view col) const {
  const Value* v = find(col);
  if (v == nullptr) return 0;
  if (const auto* u = std::get_if<uint64_t>(v)) return *u;
  // A negative value becomes 0 rather than wrapping to a huge number.
  if (const auto* i = std::get_if<int64_t>(v)) return *i < 0 ? 0 : static_cast<uint64_t>(*i);
  if (const auto* d = std::get_if<double>(v)) return fromDouble<uint64_t>(*d);
  if (const auto* s = std::get_if<std::string>(v)) return parseNumber<uint64_t>(*s);
  return 0;
}

bool RowView::Bool(std::string_view col) const {
  const Value* v = find(col);
  if (v == nullptr) return false;
  if (const auto* i = std::get_if<int64_t>(v)) return *i != 0;
  if (const auto* u = std::get_if<uint64_t>(v)) return *u != 0;
  if (const auto* d = std::get_if<double>(v)) return *d != 0;
  if (const auto* s = std::get_if<std::string>(v)) {
    if (*s == "true" || *s == "TRUE") return true;
    // Read as a double so that a fraction counts: "0.5" is true, "0.00" false. Other words, "True"
    // among them, don't parse and give false.
    double d{};
    auto [end, ec] = std::from_chars(s->data(), s->data() + s->size(), d);
    return ec == std::errc() && end == s->data() + s->size() && d != 0;
  }
  return false;
}

std::optional<Time> RowView::TimeOf(std::string_view col) const {
  const Value* v = find(col);
  if (v == nullptr) return std::nullopt;
  // Only a value held as Time qualifies; a date that arrived as text is not parsed.
  if (const auto* t = std::get_if<Time>(v)) return *t;
  return std::nullopt;
}

}  // namespace sql
