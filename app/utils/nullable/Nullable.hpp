// Optional references for envelope fields: GetNil always gives a present value.
#pragma once

#include <optional>
#include <utility>

namespace nullable {

template <class T>
std::optional<std::decay_t<T>> GetNil(T&& value) {
  return std::optional<std::decay_t<T>>(std::forward<T>(value));
}

}  // namespace nullable
