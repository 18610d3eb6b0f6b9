// JSON Web Tokens in the compact JWS form (three base64url parts without padding) signed with
// HMAC-SHA256/384/512. Signing writes the header {"alg","typ":"JWT"} over claims the caller has
// encoded; verification checks the signature before it looks at any claim, then "exp" and "nbf".
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "errors/Error.hpp"

namespace jwt {

// Why a token was refused; every refusal wraps exactly one of these.
extern const errors::Error ErrMalformed;         // "token is malformed"
extern const errors::Error ErrUnverifiable;      // "token is unverifiable"
extern const errors::Error ErrSignatureInvalid;  // "token signature is invalid"
extern const errors::Error ErrExpired;           // "token is expired"
extern const errors::Error ErrNotValidYet;       // "token is not valid yet"

enum class Alg { HS256, HS384, HS512 };
std::string_view AlgName(Alg alg);

// The compact token over claimsJson, which must be a JSON object's text. An empty key is refused:
// anyone could sign with it.
errors::Result<std::string> Sign(Alg alg, std::string_view claimsJson, std::string_view key);

// Gives the key for the algorithm named in the token's header, or refuses the token.
using KeyFunc = std::function<errors::Result<std::string>(std::string_view alg)>;

// The token's claims once its signature holds under the key that keyFor gives and its "exp"
// (expired from that second on) and "nbf" (valid from that second on), when present, allow now.
// Only the HMAC algorithms above can be verified; an empty key verifies nothing.
errors::Result<boost::json::object> Verify(std::string_view token, const KeyFunc& keyFor,
                                           std::chrono::system_clock::time_point now);

}  // namespace jwt
