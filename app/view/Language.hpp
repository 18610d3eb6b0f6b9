// The API view of a language, as it leaves the repository and reaches clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace json {
class Writer;
}

namespace view {

using Time = std::chrono::system_clock::time_point;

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
  bool Active = false;
  std::string Flag;
};

void ToJson(json::Writer& w, const Language& l);
void ToJson(json::Writer& w, const std::vector<Language>& list);

}  // namespace view
