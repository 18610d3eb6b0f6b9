// The generic settings loader: each configuration group describes its fields once (name, tag
// "KEY" or "KEY,default", and where the value goes), and loadStruct fills any described group
// from the environment by the fields' kinds.
//
// A group becomes loadable by specialising EnvFields:
//   template <> struct EnvFields<MyGroup> {
//     static std::span<const FieldDesc<MyGroup>> Get();
//   };
// Only the kinds in FieldDesc::Target can be described, so an unsupported field kind is rejected
// when the table is compiled rather than when the variable is read.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "errors/Error.hpp"

namespace config {

struct EnvTag {
  std::string Key;
  // Present even when empty for a tag that ends in a comma.
  std::optional<std::string> Default;
};

// "" -> no key, no default; "KEY" -> key only; "KEY,rest" -> key and default "rest" (the default
// may itself hold commas).
EnvTag parseEnvTag(std::string_view tag);

// Store one text value into a field of the given kind; key names the variable in error texts
// ("env KEY: <conversion error>").
errors::Error setValue(std::string& field, std::string_view value, std::string_view key);
errors::Error setValue(bool& field, std::string_view value, std::string_view key);
errors::Error setValue(int64_t& field, std::string_view value, std::string_view key);
errors::Error setValue(std::chrono::nanoseconds& field, std::string_view value, std::string_view key);
// Split at every comma, each piece trimmed of white space, empty pieces dropped.
errors::Error setValue(std::vector<std::string>& field, std::string_view value, std::string_view key);

// A field that is itself a group: loaded with loadStruct of its own type.
template <class S>
struct NestedRecord {
  errors::Error (*Load)(S&);
};

template <class S>
struct FieldDesc {
  using Target = std::variant<std::string S::*, bool S::*, int64_t S::*, std::chrono::nanoseconds S::*,
                              std::vector<std::string> S::*, NestedRecord<S>>;
  // The field's own name: the variable's name when the tag has no key.
  std::string_view Name;
  std::string_view Tag;
  Target Member;
};

template <class S>
struct EnvFields;  // specialised for every loadable group

template <class S>
errors::Error loadStruct(S& record);

namespace detail {
template <class M>
struct MemberOf;
template <class S, class T>
struct MemberOf<T S::*> {
  using Record = S;
};
}  // namespace detail

// The descriptor target of a nested group member: FieldDesc<S>{"Google", "", Nested<&S::Google>()}.
template <auto M>
NestedRecord<typename detail::MemberOf<decltype(M)>::Record> Nested() {
  using S = typename detail::MemberOf<decltype(M)>::Record;
  return {[](S& s) { return loadStruct(s.*M); }};
}

// Fields in declared order. A present variable is used even when empty; an absent one takes the
// tag's default, or leaves the field as it is. The first failure ends the loop: the remaining
// fields keep their values and do not receive their defaults.
template <class S>
errors::Error loadStruct(S& record) {
  for (const FieldDesc<S>& field : EnvFields<S>::Get()) {
    if (const auto* nested = std::get_if<NestedRecord<S>>(&field.Member)) {
      if (errors::Error err = nested->Load(record)) return err;
      continue;
    }
    EnvTag tag = parseEnvTag(field.Tag);
    std::string key = tag.Key.empty() ? std::string(field.Name) : tag.Key;
    std::string value;
    if (const char* env = std::getenv(key.c_str())) {
      value = env;
    } else if (tag.Default) {
      value = *tag.Default;
    } else {
      continue;
    }
    errors::Error err = std::visit(
        [&](auto member) -> errors::Error {
          if constexpr (std::is_member_object_pointer_v<decltype(member)>)
            return setValue(record.*member, value, key);
          else
            return {};  // nested groups were handled above
        },
        field.Member);
    if (err) return err;
  }
  return {};
}

// Fills one configuration group from the environment.
template <class S>
errors::Error loadEnv(S& target) {
  return loadStruct(target);
}

}  // namespace config
