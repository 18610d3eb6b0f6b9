// Digests and HMAC against published vectors, random tokens, and base64 strictness.
#include <gtest/gtest.h>

#include "crypto/Crypto.hpp"

namespace {

// Sha256Hex returns text, while Hmac returns raw bytes in a result that may hold an error; hence
// the check before it is dereferenced and the conversion to hex. The three rows share one key and
// message and differ only in the hash.
TEST(Crypto, Sha256AndHmacVectors) {
  EXPECT_EQ(crypto::Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(crypto::Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // RFC 4231, test case 2.
  struct Case {
    crypto::Hash hash;
    const char* hex;
  } cases[] = {
      {crypto::Hash::Sha256, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {crypto::Hash::Sha384,
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {crypto::Hash::Sha512,
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b"
       "636e070a38bce737"},
  };
  for (const Case& c : cases) {
    auto mac = crypto::Hmac(c.hash, "Jefe", "what do ya want for nothing?");
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(crypto::HexLower(*mac), c.hex);
  }
}

// The argument counts random bytes, not characters: 32 bytes give 64 hex digits.
TEST(Crypto, RandomHexIsFreshLowercaseHex) {
  auto a = crypto::RandomHex(32), b = crypto::RandomHex(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 64u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*a, *b);
}

// The unequal pairs differ in the last character only, or in length only, so neither a matching
// prefix nor a cut-off comparison may pass.
TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(crypto::ConstantTimeEqual("secret", "secret"));
  EXPECT_FALSE(crypto::ConstantTimeEqual("secret", "secreT"));
  EXPECT_FALSE(crypto::ConstantTimeEqual("secret", "secret2"));
  EXPECT_TRUE(crypto::ConstantTimeEqual("", ""));
}

// Lengths 0 to 39 cover each remainder modulo 3, and so each form of padding. The byte added at i
// = 14 is 14 * 37 + 250 = 768, which wraps to zero, so longer inputs also hold an embedded zero
// byte.
TEST(Crypto, Base64RoundTripsEveryLength) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(crypto::Base64UrlDecode(crypto::Base64UrlEncode(bytes)), bytes) << i;
    EXPECT_EQ(crypto::Base64Decode(crypto::Base64Encode(bytes)), bytes) << i;
    bytes.push_back(static_cast<char>(i * 37 + 250));
  }
  EXPECT_EQ(crypto::Base64Encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(crypto::Base64UrlEncode("\xfb\xff"), "-_8");
  // The explicit length is needed because the text starts with a zero byte, where a C string would
  // end.
  EXPECT_EQ(crypto::Base64Encode(std::string("\0u\0p", 4)), "AHUAcA==");
}

// Each decoder refuses the other's alphabet and padding. QR== is refused because R leaves non-zero
// bits beyond the single byte, so encoding that byte again would give QQ==.
TEST(Crypto, Base64RefusesWhatIsNotItsOwnForm) {
  for (const char* text : {"-_8=", "+/8", "AB$C", "A", "QQ", "QR==", "QQ=A", "Q===", "====", "QQ==\n"})
    EXPECT_FALSE(crypto::Base64Decode(text).has_value()) << text;
  for (const char* text : {"+/8", "-_8=", "A", "QR", "ab cd", "QQ=="})
    EXPECT_FALSE(crypto::Base64UrlDecode(text).has_value()) << text;
  EXPECT_EQ(crypto::Base64UrlDecode(""), "");
}

}  // namespace
