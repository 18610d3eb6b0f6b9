// Compact JWS with HMAC: splitting, base64url, the signature check and the time claims.
#include "jwt/Jwt.hpp"

#include <cmath>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "crypto/Crypto.hpp"

namespace jwt {

// Signs and verifies tokens of three base64url parts joined by dots: header, claims and signature.
// The HMAC covers the first two parts in encoded form, with the dot between them. Verify reads the
// algorithm name from the header, asks the caller's function for the key and compares signatures;
// only after a match does it decode the claims and check their times.
const errors::Error ErrMalformed = errors::New("token is malformed");
const errors::Error ErrUnverifiable = errors::New("token is unverifiable");
const errors::Error ErrSignatureInvalid = errors::New("token signature is invalid");
const errors::Error ErrExpired = errors::New("token is expired");
const errors::Error ErrNotValidYet = errors::New("token is not valid yet");

namespace {

crypto::Hash hashOf(Alg alg) {
  switch (alg) {
    case Alg::HS256: return crypto::Hash::Sha256;
    case Alg::HS384: return crypto::Hash::Sha384;
    case Alg::HS512: return crypto::Hash::Sha512;
  }
  // Reached only when alg holds a value outside the enumerators.
  return crypto::Hash::Sha256;
}

// The match is exact, including case, so a name such as none or hs256 yields nullopt.
std::optional<Alg> algByName(std::string_view name) {
  for (Alg a : {Alg::HS256, Alg::HS384, Alg::HS512})
    if (AlgName(a) == name) return a;
  return std::nullopt;
}

// The error_code overload of parse reports bad JSON through ec instead of throwing. An array or a
// bare number parses but is still refused; what only names the part in the message.
errors::Result<boost::json::object> decodeObject(std::string_view part, std::string_view what) {
  auto text = crypto::Base64UrlDecode(part);
  if (!text) return errors::Fail(errors::Errorf("{}: {} is not base64url", ErrMalformed, what));
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(*text, ec);
  if (ec || !v.is_object()) return errors::Fail(errors::Errorf("{}: {} is not a JSON object", ErrMalformed, what));
  return std::move(v.as_object());
}

// A NumericDate claim as whole seconds (fractions cut), or nullopt when absent; wrong types are
// malformed.
errors::Result<std::optional<double>> secondsClaim(const boost::json::object& claims, std::string_view name) {
  const boost::json::value* v = claims.if_contains(name);
  // An explicit JSON null counts as absent, so it sets no time limit.
  if (!v || v->is_null()) return std::optional<double>{};
  if (v->is_int64()) return std::optional<double>(double(v->get_int64()));
  if (v->is_uint64()) return std::optional<double>(double(v->get_uint64()));
  // Cut toward zero: 1700000000.9 becomes 1700000000.
  if (v->is_double() && std::isfinite(v->get_double())) return std::optional<double>(std::trunc(v->get_double()));
  return errors::Fail(errors::Errorf("{}: claim {} is not a number", ErrMalformed, name));
}

}  // namespace

std::string_view AlgName(Alg alg) {
  switch (alg) {
    case Alg::HS256: return "HS256";
    case Alg::HS384: return "HS384";
    case Alg::HS512: return "HS512";
  }
  return "";
}

// The claims are signed as given, without parsing. They must be a JSON object, or Verify will
// reject the resulting token.
errors::Result<std::string> Sign(Alg alg, std::string_view claimsJson, std::string_view key) {
  // Anyone can compute an HMAC made with an empty key, so it would prove nothing; Verify refuses
  // empty keys too.
  if (key.empty()) return errors::Fail(errors::New("refusing to sign with an empty key"));
  std::string header = "{\"alg\":\"";
  header.append(AlgName(alg)).append("\",\"typ\":\"JWT\"}");
  std::string token = crypto::Base64UrlEncode(header);
  token.push_back('.');
  token += crypto::Base64UrlEncode(claimsJson);
  auto mac = crypto::Hmac(hashOf(alg), key, token);
  if (!mac) return errors::Fail(mac.error());
  token.push_back('.');
  token += crypto::Base64UrlEncode(*mac);
  return token;
}

errors::Result<boost::json::object> Verify(std::string_view token, const KeyFunc& keyFor,
                                           std::chrono::system_clock::time_point now) {
  size_t dot1 = token.find('.');
  // With no first dot, dot2 becomes npos as well, so one test below catches every token with too
  // few parts. In a.b.c the dots are at 1 and 3 and no third is found; a.b and a.b.c.d both fail.
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos)
    return errors::Fail(errors::Errorf("{}: token contains an invalid number of segments", ErrMalformed));
  // The text exactly as received, a.b in that example. Decoding and encoding it again could change
  // bytes and break the comparison.
  std::string_view signingInput = token.substr(0, dot2);

  auto header = decodeObject(token.substr(0, dot1), "header");
  if (!header) return errors::Fail(header.error());
  const boost::json::value* algValue = header->if_contains("alg");
  if (!algValue || !algValue->is_string())
    return errors::Fail(errors::Errorf("{}: signing method (alg) is unspecified", ErrUnverifiable));
  // A view into header's storage, so header must stay alive and unchanged while algName is used.
  std::string_view algName = algValue->get_string();

  // Runs before the name is checked against the supported algorithms and before the signature
  // check. The key function must therefore cope with any string, and its error takes precedence
  // over the unsupported-method one.
  auto key = keyFor(algName);
  if (!key) return errors::Fail(errors::Errorf("{}: error while executing keyfunc: {}", ErrUnverifiable, key.error()));
  std::optional<Alg> alg = algByName(algName);
  if (!alg) return errors::Fail(errors::Errorf("{}: signing method {} is not supported", ErrUnverifiable, algName));
  if (key->empty()) return errors::Fail(errors::Errorf("{}: empty key", ErrUnverifiable));

  auto signature = crypto::Base64UrlDecode(token.substr(dot2 + 1));
  if (!signature) return errors::Fail(errors::Errorf("{}: signature is not base64url", ErrMalformed));
  auto expected = crypto::Hmac(hashOf(*alg), *key, signingInput);
  if (!expected) return errors::Fail(errors::Errorf("{}: {}", ErrUnverifiable, expected.error()));
  // Constant time, so that response timing does not reveal how much of a guessed signature
  // matches.
  if (!crypto::ConstantTimeEqual(*signature, *expected)) return errors::Fail(ErrSignatureInvalid);

  auto claims = decodeObject(token.substr(dot1 + 1, dot2 - dot1 - 1), "claims");
  if (!claims) return errors::Fail(claims.error());
  double nowSeconds = std::chrono::duration<double>(now.time_since_epoch()).count();
  auto exp = secondsClaim(*claims, "exp");
  if (!exp) return errors::Fail(exp.error());
  // The expiry second itself is already too late: with exp 1000, a time of 999.9 passes and 1000.0
  // fails. There is no allowance for clock skew.
  if (*exp && !(nowSeconds < **exp)) return errors::Fail(ErrExpired);
  auto nbf = secondsClaim(*claims, "nbf");
  if (!nbf) return errors::Fail(nbf.error());
  // Here the boundary is inclusive: with nbf 1000, a time of exactly 1000.0 is accepted.
  if (*nbf && nowSeconds < **nbf) return errors::Fail(ErrNotValidYet);
  return std::move(*claims);
}

}  // namespace jwt
