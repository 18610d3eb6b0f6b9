// The password rule (PCRE2 with look-ahead) and bcrypt through libxcrypt.
#include "app/service/authService/Password.hpp"

#include <crypt.h>

// Has to come before pcre2.h, which uses it to map names such as pcre2_compile to their 8-bit
// variants.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <cstring>
#include <memory>

#include "app/service/authService/AuthService.hpp"
#include "async/Async.hpp"
#include "crypto/Crypto.hpp"

namespace authService {

namespace {

// Each look-ahead scans from the start and consumes nothing, so the three kinds may come in any
// order; only .{10,} then counts the length. "Abcdefgh1" has nine characters and fails,
// "Abcdefgh12" passes.
constexpr const char* kPasswordPattern = R"(^(?=.*[a-z])(?=.*[A-Z])(?=.*\d).{10,}$)";
constexpr size_t kSaltBytes = 16;

struct CodeDeleter {
  void operator()(pcre2_code* c) const { pcre2_code_free(c); }
};
struct MatchDataDeleter {
  void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};

// Compiled once; matching with a match block of each caller's own is safe from many threads.
const pcre2_code* passwordRule() {
  // A failed compile is kept as well: the pointer then stays null for the life of the process, and
  // each validatePassword call reports it.
  static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
    int err = 0;
    PCRE2_SIZE offset = 0;
    return std::unique_ptr<pcre2_code, CodeDeleter>(pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPasswordPattern),
                                                                  PCRE2_ZERO_TERMINATED, PCRE2_UTF, &err, &offset,
                                                                  nullptr));
  }();
  return code.get();
}

// Relaxed order is enough, as no other data is published through this count.
std::atomic<uint64_t> comparisons{0};

}  // namespace

// The length is tested first, which keeps the fixed indexes below in range: 7 characters of prefix
// and cost plus 53 make 60.
bool isBcryptHash(std::string_view h) {
  // "$2a$", "$2b$" or "$2y$", two cost digits, "$", 53 characters of bcrypt's base64.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') || h[3] != '$')
    return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9' || h[6] != '$') return false;
  for (char c : h.substr(7))
    if (!(c == '.' || c == '/' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

namespace {

bool hashable(std::string_view password) {
  return password.size() <= kMaxPasswordBytes && password.find('\0') == std::string_view::npos;
}

}  // namespace

// An empty Error means the rule holds. The rule counts characters and sets no upper limit, so
// hashPassword can still refuse a password that passes here: 30 characters of three bytes each are
// 90 bytes.
errors::Error validatePassword(std::string_view password) {
  static const errors::Error ruleBroken = errors::New(
      "password must be at least 10 characters long and contain at least one lowercase letter, one uppercase "
      "letter, and one digit");
  const pcre2_code* rule = passwordRule();
  if (!rule) return errors::New("password rule failed to compile");
  std::unique_ptr<pcre2_match_data, MatchDataDeleter> md(pcre2_match_data_create_from_pattern(rule, nullptr));
  if (!md) return errors::New("password rule: out of memory");
  // Invalid UTF-8 is an error of the match, not a match: it breaks the rule as well.
  int rc = pcre2_match(rule, reinterpret_cast<PCRE2_SPTR>(password.data()), password.size(), 0, 0, md.get(), nullptr);
  // A block sized from the pattern never gives 0 for a match, so negative codes cover both "no
  // match" and errors.
  if (rc < 0) return ruleBroken;
  return {};
}

errors::Result<std::string> hashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes)
    return errors::Fail(errors::New("bcrypt: password length exceeds 72 bytes"));
  // The length was tested above for a message of its own, so only a NUL byte can fail here.
  if (!hashable(password)) return errors::Fail(errors::New("bcrypt: password contains a NUL byte"));
  auto salt = crypto::RandomBytes(kSaltBytes);
  if (!salt) return errors::Fail(salt.error());
  // bcrypt at cost 10 takes tens of milliseconds of CPU: off the I/O thread, on the "cpu" pool.
  return async::Offload(async::Work::Cpu,
                        [pw = std::string(password), salt = std::move(*salt)]() -> errors::Result<std::string> {
    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    if (!crypt_gensalt_rn("$2b$", kBcryptCost, salt.data(), static_cast<int>(salt.size()), setting, sizeof setting))
      return errors::Fail(errors::Errorf("bcrypt: cannot make a salt: {}", std::strerror(errno)));
    auto data = std::make_unique<crypt_data>();
    // libxcrypt expects its work area zeroed before the first use.
    std::memset(data.get(), 0, sizeof *data);
    const char* hash = crypt_rn(pw.c_str(), setting, data.get(), sizeof *data);
    if (!hash || hash[0] == '*') return errors::Fail(errors::Errorf("bcrypt: hashing failed: {}", std::strerror(errno)));
    // The hash lies inside data, which is freed on return, so it is copied out.
    return std::string(hash);
  });
}

// Both early refusals return before the counter and the pool, so they cost no bcrypt time.
errors::Result<bool> checkPassword(std::string_view password, std::string_view storedHash) {
  if (!isBcryptHash(storedHash) || !hashable(password)) return false;
  return async::Offload(async::Work::Cpu, [pw = std::string(password), stored = std::string(storedHash)] {
    comparisons.fetch_add(1, std::memory_order_relaxed);
    auto data = std::make_unique<crypt_data>();
    std::memset(data.get(), 0, sizeof *data);
    // The stored hash doubles as the setting: crypt_rn takes the variant, cost and salt from its
    // first 29 characters, so the right password reproduces the whole text.
    const char* hash = crypt_rn(pw.c_str(), stored.c_str(), data.get(), sizeof *data);
    return hash && crypto::ConstantTimeEqual(hash, stored);
  });
}

// Counts comparisons as they start, including ones where crypt_rn then fails; hashPassword adds
// nothing.
uint64_t passwordComparisons() { return comparisons.load(std::memory_order_relaxed); }

}  // namespace authService
