// Password hashing with bcrypt (libxcrypt), on the "cpu" pool rather than the I/O threads.
#pragma once

#include <string>
#include <string_view>

#include "errors/Error.hpp"

namespace authService {

// The bcrypt hash (cost 10) of the password's bytes. Refuses a password of more than 72 bytes or
// with a NUL byte: bcrypt would silently ignore what follows, so different passwords would match.
errors::Result<std::string> hashPassword(std::string_view password);
// Whether the password matches a stored bcrypt hash; false for anything that is not one, and for
// passwords hashPassword refuses. Fails only when the wait for the hashing was cancelled.
errors::Result<bool> checkPassword(std::string_view password, std::string_view storedHash);

}  // namespace authService
