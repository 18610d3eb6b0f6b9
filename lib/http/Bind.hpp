// Binding text fields out of a request body by its content type: a JSON object
// ("application/json" or a "+json" type), URL-encoded form data, or multipart form data. A key
// matches a field's key exactly first, else without regard to ASCII case; unknown keys are ignored,
// a later occurrence of a key wins, a JSON null leaves the field empty. A body that is malformed, of
// another content type or without one, a JSON value that is not a string, or a value that is not
// valid UTF-8 fails the binding.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/Ctx.hpp"

namespace http {

// The values of the given keys, in their order; empty for keys the body does not carry.
errors::Result<std::vector<std::string>> BindFields(const Ctx& c, const std::vector<std::string_view>& keys);

// The same into the text members of a record.
template <class T>
using TextField = std::pair<std::string_view, std::string T::*>;

template <class T>
Error Bind(const Ctx& c, T& out, std::initializer_list<TextField<T>> fields) {
  std::vector<std::string_view> keys;
  keys.reserve(fields.size());
  for (const auto& f : fields) keys.push_back(f.first);
  auto values = BindFields(c, keys);
  if (!values) return values.error();
  size_t i = 0;
  for (const auto& f : fields) out.*(f.second) = std::move((*values)[i++]);
  return {};
}

}  // namespace http
