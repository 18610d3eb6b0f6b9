// Record binding: the key matching rule over the fields of a body.
#include "http/Bind.hpp"

#include "http/Body.hpp"
#include "http/Text.hpp"

namespace http {

namespace {

// Index of the field a body key fills, or -1.
int fieldOf(const std::vector<std::string_view>& keys, std::string_view key) {
  for (size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return static_cast<int>(i);
  for (size_t i = 0; i < keys.size(); ++i)
    if (detail::EqualsNoCase(keys[i], key)) return static_cast<int>(i);
  return -1;
}

}  // namespace

errors::Result<std::vector<std::string>> BindFields(const Ctx& c, const std::vector<std::string_view>& keys) {
  Body body;
  if (Error err = body.Read(c)) return errors::Fail(err);
  std::vector<std::string> out(keys.size());
  for (const Body::Field& f : body.Fields()) {
    int i = fieldOf(keys, f.name);
    if (i < 0 || f.kind == Body::Kind::Null) continue;
    if (f.kind != Body::Kind::Text) return errors::Fail(errors::Errorf("{}: field {} is not a text", ErrInvalidBody, keys[i]));
    out[i] = std::string(f.text);
  }
  return out;
}

}  // namespace http
