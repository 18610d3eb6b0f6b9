// Column sizes of ps_product_lang for the updatable texts, and the check of a save against them.
#include "app/service/productDescriptionService/FieldLimits.hpp"

#include <cstddef>
#include <string_view>

#include "app/utils/responseErrors/ResponseErrors.hpp"

namespace productDescriptionService {

namespace {

enum class Unit { Characters, Bytes };

struct Limit {
  std::string_view column;
  std::size_t size;
  Unit unit;
};

// VARCHAR(n) holds n characters; TEXT holds 65,535 bytes whatever the characters.
constexpr std::size_t kTextBytes = 65535;
constexpr Limit kLimits[] = {
    {"description", kTextBytes, Unit::Bytes},
    {"description_short", kTextBytes, Unit::Bytes},
    {"meta_description", 512, Unit::Characters},
    {"meta_title", 128, Unit::Characters},
    {"name", 128, Unit::Characters},
    {"available_now", 255, Unit::Characters},
    {"available_later", 255, Unit::Characters},
    {"usage", kTextBytes, Unit::Bytes},
};

// Texts reach the service as valid UTF-8 (the body reader refuses any other), so every byte that
// is not a continuation byte starts a character.
std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

errors::Error checkLengths(const Updates& updates) {
  for (const Limit& l : kLimits) {
    auto it = updates.find(std::string(l.column));
    if (it == updates.end()) continue;
    std::size_t length = l.unit == Unit::Bytes ? it->second.size() : characters(it->second);
    if (length > l.size)
      return errors::Errorf("{}: {} holds {} {}, more than its {}", responseErrors::ErrBadField, l.column, length,
                            l.unit == Unit::Bytes ? "bytes" : "characters", l.size);
  }
  return {};
}

}  // namespace productDescriptionService
