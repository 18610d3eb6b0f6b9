// Binding text fields of a record out of a request body, read by the rules of every body
// (http::Body). A body key matches a field's key exactly first, else without regard to ASCII case;
// unknown keys are ignored, a later occurrence of a key wins, a JSON null leaves the field as it
// is, and a JSON value of a known key that is not a text fails the binding, as does a body that
// cannot be read.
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
