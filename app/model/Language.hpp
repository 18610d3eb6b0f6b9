// Language, scope, component and translation records of the interface texts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace model {

using Time = std::chrono::system_clock::time_point;

// Plain rows of three tables, each naming its own table; Translation holds one of each as its
// related records. Optional times are empty until something sets them.
struct Language {
  uint64_t ID = 0;
  Time CreatedAt{};
  std::optional<Time> UpdatedAt;
  std::optional<Time> DeletedAt;
  std::string Name;
  std::string ISOCode;
  std::string LangCode;
  std::string DateFormat;
  std::string DateFormatShort;
  bool RTL = false;
  bool IsDefault = false;
  // Unlike the other flags this starts as true, so a record built without setting it counts as
  // active.
  bool Active = true;
  std::string Flag;

  static constexpr std::string_view TableName() { return "kelmo_language"; }
};

struct Scope {
  uint64_t ID = 0;
  std::string Name;
  static constexpr std::string_view TableName() { return "kelmo_scopes"; }
};

struct Component {
  uint64_t ID = 0;
  std::string Name;
  static constexpr std::string_view TableName() { return "kelmo_components"; }
};

}  // namespace model
