// OpenSSL calls behind the crypto helpers; base64 is written out here so both alphabets share
// one strict decoder.
#include "crypto/Crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <climits>

namespace crypto {

namespace {

// Reports the oldest error in the thread's OpenSSL queue and drops the rest, so that a later
// failure is not described by a leftover of this one. With an empty queue the text is "unknown
// error".
errors::Error opensslError(std::string_view what) {
  unsigned long code = ERR_get_error();
  char text[256] = "unknown error";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  ERR_clear_error();
  return errors::Errorf("{}: {}", what, text);
}

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte such as 0xFF would otherwise widen
    // to a negative number and spoil the bits above it.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out.push_back(alphabet[(v >> shift) & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  // The missing bytes count as zero bits. "M" (0x4D) gives the indices 19 and 16, so "TQ", with
  // "==" added when padding; two left-over bytes give three characters and one "=".
  uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
  if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
  out.push_back(alphabet[(v >> 18) & 63]);
  out.push_back(alphabet[(v >> 12) & 63]);
  if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
  if (pad) out.append(rest == 1 ? "==" : "=");
  return out;
}

std::optional<std::string> decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int8_t, 256> value;
  // -1 marks every character outside the alphabet. '=' is among them, so padding in the middle, a
  // third '=' or white space fails at the lookup below.
  value.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) value[uint8_t(alphabet[i])] = int8_t(i);

  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  // One left-over character carries six bits, too few for a byte, so no encoding has this length.
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    int8_t v = value[uint8_t(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    // At most twelve bits are pending here. "TQ" brings 19 and 16: the upper eight of the twelve
    // are 0x4D, the lower four stay behind as zeros. "TR" would leave 0001 and is refused after
    // the loop. Older bits shifted off the top of acc were already written out.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xFF));
    }
  }
  // Left-over bits must be zero, so that each byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

errors::Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes its count as an int, so a larger n is refused instead of being narrowed by
  // the cast.
  if (n > INT_MAX) return errors::Fail(errors::New("random source: request too large"));
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    return errors::Fail(opensslError("random source"));
  return out;
}

std::string HexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that b >> 4 stays within 0 to 15 and indexes kDigits correctly for bytes from
  // 0x80 up.
  for (unsigned char b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

errors::Result<std::string> RandomHex(size_t n) {
  auto bytes = RandomBytes(n);
  if (!bytes) return errors::Fail(bytes.error());
  std::string hex = HexLower(*bytes);
  // Wipes the raw bytes before their memory is released; a plain memset there could be optimized
  // away. The returned text still holds the same secret.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return hex;
}

// The result is 32 raw bytes, which may include zeros, not text; Sha256Hex gives the printable
// form of 64 characters.
std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_LENGTH, '\0');
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

std::string Sha256Hex(std::string_view data) { return HexLower(Sha256(data)); }

// The result is the raw code, 32, 48 or 64 bytes long depending on the hash; len carries that
// length out of HMAC.
errors::Result<std::string> Hmac(Hash hash, std::string_view key, std::string_view data) {
  const EVP_MD* md = hash == Hash::Sha256 ? EVP_sha256() : hash == Hash::Sha384 ? EVP_sha384() : EVP_sha512();
  if (key.size() > INT_MAX) return errors::Fail(errors::New("hmac: key too large"));
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), out, &len))
    return errors::Fail(opensslError("hmac"));
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // CRYPTO_memcmp reads a.size() bytes from both sides, so the lengths must match first. The time
  // taken may depend on the lengths, but not on where the contents differ.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Base64UrlEncode(std::string_view bytes) { return encode(bytes, kUrlAlphabet, false); }
// The two decoders do not accept each other's padding: "TQ" decodes here and "TQ==" does not,
// while Base64Decode takes only "TQ==".
std::optional<std::string> Base64UrlDecode(std::string_view text) { return decode(text, kUrlAlphabet, false); }
std::string Base64Encode(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }
std::optional<std::string> Base64Decode(std::string_view text) { return decode(text, kStdAlphabet, true); }

}  // namespace crypto
