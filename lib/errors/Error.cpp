// Error handle, wrapping and identity matching.
#include "errors/Error.hpp"

namespace errors {

namespace {
// Errors are immutable nodes shared by their handles, each pointing to the errors it wraps, so Is
// can search that tree depth first. The two empty constants let the accessors return a reference
// even from a success handle.
const std::string kEmpty;
const std::vector<Error> kNone;
}  // namespace

Error Error::Make(std::string message, std::vector<Error> wrapped, errors::Code code) {
  Error e;
  e.impl_ = std::make_shared<const Impl>(Impl{std::move(message), std::move(wrapped), code});
  return e;
}

const std::string& Error::Message() const noexcept { return impl_ ? impl_->message : kEmpty; }
const std::vector<Error>& Error::Wrapped() const noexcept { return impl_ ? impl_->wrapped : kNone; }
Code Error::Code() const noexcept { return impl_ ? impl_->code : errors::Code{}; }

Error New(std::string message) { return Error::Make(std::move(message)); }
Error WithCode(Domain domain, int value, std::string message) {
  return Error::Make(std::move(message), {}, {domain, value});
}

bool Is(const Error& err, const Error& target) {
  // A success handle matches only another success handle, so Is(Error{}, ErrX) is false.
  if (!err || !target) return !err && !target;
  if (err == target) return true;
  for (const Error& w : err.Wrapped())
    if (Is(w, target)) return true;
  return false;
}

}  // namespace errors
