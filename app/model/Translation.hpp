// One interface text of kelmo_translations with its related records (filled when a read asks).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/model/Language.hpp"

namespace model {

struct Translation {
  uint64_t LangID = 0;
  uint64_t ScopeID = 0;
  uint64_t ComponentID = 0;
  std::string Key;
  std::optional<std::string> Data;  // NULL in the table
  model::Language Language;
  model::Scope Scope;
  model::Component Component;

  static constexpr std::string_view TableName() { return "kelmo_translations"; }
};

}  // namespace model
