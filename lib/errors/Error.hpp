// Errors as values: a cheap shared handle (null means success) with a text and the errors it wraps.
// Fixed values are compared by identity through any depth of wrapping with Is().
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace errors {

// Whose numbering a code belongs to. Each library reads only codes of its own domain, so an SMTP
// reply 550 is never taken for an HTTP status nor a MariaDB error number for either.
enum class Domain : uint8_t { None, Http, MariaDb, Smtp };

// A number attached to an error together with its domain; {None, 0} when there is none.
struct Code {
  Domain domain = Domain::None;
  int value = 0;

  friend bool operator==(const Code&, const Code&) = default;
};

class [[nodiscard]] Error {
 public:
  Error() = default;

  // True when this holds an error.
  explicit operator bool() const noexcept { return impl_ != nullptr; }

  // The full text, the wrapped errors' texts included where Errorf placed them. Empty for success.
  const std::string& Message() const noexcept;
  // Errors this one wraps directly (Errorf collects the Error arguments).
  const std::vector<Error>& Wrapped() const noexcept;
  // The code a library attached (lib/http an HTTP status, lib/sql a MariaDB error number).
  // Only the outermost error's code counts: wrappers carry none.
  errors::Code Code() const noexcept;

  // Identity: two handles are equal when they share the same underlying error.
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.impl_ == b.impl_; }

  static Error Make(std::string message, std::vector<Error> wrapped = {}, errors::Code code = {});

 private:
  struct Impl {
    std::string message;
    std::vector<Error> wrapped;
    errors::Code code;
  };
  std::shared_ptr<const Impl> impl_;
};

// A new, distinct error value.
Error New(std::string message);
// A new error with an attached code (see Error::Code).
Error WithCode(Domain domain, int value, std::string message);

// True when err is target or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// clang (the fuzz targets' compiler) does not get std::expected from this standard library; the
// code built with it does without Result.
#if defined(__cpp_lib_expected)
template <class T>
using Result = std::expected<T, Error>;

// Shorthand for returning a failure from a function returning Result<T>.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }
#endif

namespace detail {
inline void collect(std::vector<Error>&) {}
template <class A, class... R>
void collect(std::vector<Error>& out, const A& a, const R&... rest) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (a) out.push_back(a);
  }
  collect(out, rest...);
}
}  // namespace detail

// Formats the text with {fmt}; every Error argument is printed as its message and is wrapped:
// Is() still finds it (and what it wraps) through the new error.
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  std::vector<Error> wrapped;
  detail::collect(wrapped, args...);
  std::string text = fmt::format(f, std::forward<Args>(args)...);
  return Error::Make(std::move(text), std::move(wrapped));
}

}  // namespace errors

template <>
struct fmt::formatter<errors::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const errors::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.Message(), ctx);
  }
};
