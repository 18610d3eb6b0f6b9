// Throttling of the account operations that can be used to guess (sign-in, registration) or to
// send mail to someone (password reset, a new verification mail): attempts are counted per account
// and per client address in a window that starts with the first of them, in the database, so that
// every instance sees the same counts. Past a few attempts each waits a growing delay, past more
// it is refused until the window ends; a window never lasts longer than kThrottleWindow.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/Error.hpp"
#include "sql/Pool.hpp"

namespace authService {

enum class Action { SignIn, Register, PasswordReset, Verification };

// Attempts of one key within the window: up to `free` without delay, up to `most` with a growing
// one; the attempt after `most` is refused. most 0: the key is not counted.
struct Limit {
  uint64_t free = 0;
  uint64_t most = 0;
};
struct Policy {
  Limit account;
  Limit address;
  // Every request counts (it may send a mail); otherwise only failures, counted once they are
  // known, so that the concurrent sign-ins of an office behind one address are not counted as
  // guesses while they wait for their password check.
  bool everyRequest = false;
};
Policy PolicyOf(Action a);

inline constexpr std::chrono::minutes kThrottleWindow{15};
// The first delay; each further attempt doubles it, up to the cap.
inline constexpr std::chrono::milliseconds kThrottleDelayStep{50};
inline constexpr std::chrono::milliseconds kThrottleDelayCap{1000};

// The stored key of an action's count for an account (an address, compared without regard to
// ASCII case, as the customers' addresses are) or a client address (an IPv6 one by its /64): its
// SHA-256, so that the table holds no address.
std::string ThrottleKey(Action a, bool account, std::string_view value);

// The outcome of counting one attempt.
struct Admission {
  bool refused = false;
  // When refused: seconds until the first refusing window ends (at least 1).
  std::chrono::seconds retryAfter{0};
  // When admitted: what the attempt waited.
  std::chrono::milliseconds delay{0};
  std::vector<std::string> keys;  // the keys it is counted under
  bool counted = false;           // counted at admission
};

class Throttle {
 public:
  explicit Throttle(std::shared_ptr<sql::Pool> db) : db_(std::move(db)) {}

  // Judges the attempt by the counts under the account (none when empty or the action counts no
  // accounts) and the client address, as if it were counted too, then waits the delay the counts
  // ask for, unless it is refused. An action whose every request counts is counted here. A
  // database failure is the error.
  errors::Result<Admission> Admit(Action a, std::string_view account, std::string_view address) const;
  // Counts an admitted attempt that failed on the client's side (an action whose every request
  // counts was counted already). Failures of this are not reported.
  void Failed(const Admission& admitted) const;
  // Ends the account's count of the action (its owner proved who they are).
  void Clear(Action a, std::string_view account) const;

 private:
  std::shared_ptr<sql::Pool> db_;
};

}  // namespace authService
