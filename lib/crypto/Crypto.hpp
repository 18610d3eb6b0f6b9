// The few cryptographic pieces the system needs, over OpenSSL: random bytes, SHA-256, HMAC of the
// SHA-2 family, a constant-time comparison of secrets, hexadecimal and base64 forms.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "errors/Error.hpp"

namespace crypto {

// n bytes from the operating system's cryptographic random source.
errors::Result<std::string> RandomBytes(size_t n);
// Lowercase hexadecimal form, two characters per byte.
std::string HexLower(std::string_view bytes);
// n random bytes in their lowercase hexadecimal form (2n characters).
errors::Result<std::string> RandomHex(size_t n);

// Raw 32-byte digest.
std::string Sha256(std::string_view data);
// Its 64-character lowercase hexadecimal form.
std::string Sha256Hex(std::string_view data);

enum class Hash { Sha256, Sha384, Sha512 };
// Raw HMAC of data under key.
errors::Result<std::string> Hmac(Hash hash, std::string_view key, std::string_view data);

// Equal sizes and bytes; the time taken depends only on the sizes, not on where the bytes differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// RFC 4648 section 5 alphabet, without padding.
std::string Base64UrlEncode(std::string_view bytes);
// Strict: only the URL alphabet, no padding, no bits left over in the last character.
std::optional<std::string> Base64UrlDecode(std::string_view text);
// Standard alphabet with padding.
std::string Base64Encode(std::string_view bytes);
// Strict counterpart of Base64Encode.
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace crypto
