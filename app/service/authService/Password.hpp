// Password hashing with bcrypt (libxcrypt), on the "cpu" pool rather than the I/O threads.
#pragma once

#include <cstdint>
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

// A bcrypt hash (cost 10) of a random secret nobody knows: the comparison that a sign-in without a
// usable stored hash (no such account, an account without a password) makes all the same, so that
// its answer takes as long as a wrong password's.
inline constexpr std::string_view kStandInHash = "$2b$10$ir4yNR6BMT43ofRj56.50eltEOVaT4b.FCW6qmWZgsAUxKiqMlFxG";
// Whether the text is a bcrypt hash that checkPassword would compare.
bool isBcryptHash(std::string_view h);
// bcrypt comparisons made by this process so far.
uint64_t passwordComparisons();

}  // namespace authService
