// Reading an identifier.
#include "http/ID.hpp"

#include <charconv>

namespace http {

ID ParseID(std::string_view text) {
  ID id;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    id.signed_ = true;
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return id;
  // from_chars takes a '-' but no '+'; the digits alone, then the sign, keep both alike.
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (ec != std::errc() || end != digits.data() + digits.size() || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    id.kind = ID::Kind::OutOfRange;
    return id;
  }
  id.kind = ID::Kind::Number;
  id.value = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return id;
}

}  // namespace http
