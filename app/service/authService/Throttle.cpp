// The counts, delays and refusals of the throttled account operations.
#include "app/service/authService/Throttle.hpp"

#include <algorithm>

#include "app/repo/ThrottleRepo.hpp"
#include "app/service/authService/AuthService.hpp"
#include "async/Async.hpp"
#include "http/Proxies.hpp"

namespace authService {

using Clock = std::chrono::system_clock;

Policy PolicyOf(Action a) {
  switch (a) {
    case Action::SignIn:
      // A shared address (an office behind one gateway) has room for its people's typing errors.
      return {{3, 8}, {10, 30}};
    case Action::Register:
      return {{0, 0}, {5, 20}};
    case Action::PasswordReset:
    case Action::Verification:
      return {{2, 5}, {5, 20}, true};
  }
  return {};
}

namespace {

const char* actionName(Action a) {
  switch (a) {
    case Action::SignIn:
      return "sign-in";
    case Action::Register:
      return "register";
    case Action::PasswordReset:
      return "password-reset";
    case Action::Verification:
      return "verification";
  }
  return "";
}

std::chrono::milliseconds delayFor(uint64_t attempts, const Limit& l) {
  if (attempts <= l.free) return std::chrono::milliseconds(0);
  uint64_t doublings = std::min<uint64_t>(attempts - l.free - 1, 16);
  return std::min(kThrottleDelayStep * (int64_t{1} << doublings), kThrottleDelayCap);
}

}  // namespace

std::string ThrottleKey(Action a, bool account, std::string_view value) {
  std::string v(value);
  if (account) {
    for (char& ch : v)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  } else if (auto ip = http::IpAddress::Parse(value); ip && !ip->v4) {
    // One IPv6 host usually holds a whole /64: counted per address, it would have one per guess.
    std::fill(ip->bytes.begin() + 8, ip->bytes.end(), uint8_t{0});
    v = ip->String() + "/64";
  }
  return hashToken(std::string(actionName(a)) + (account ? "\naccount\n" : "\naddress\n") + v);
}

errors::Result<Admission> Throttle::Admit(Action a, std::string_view account, std::string_view address) const {
  Policy p = PolicyOf(a);
  struct Counted {
    std::string key;
    Limit limit;
  };
  std::vector<Counted> counted;
  if (p.account.most > 0 && !account.empty()) counted.push_back({ThrottleKey(a, true, account), p.account});
  if (p.address.most > 0 && !address.empty()) counted.push_back({ThrottleKey(a, false, address), p.address});
  std::ranges::sort(counted, {}, &Counted::key);
  Admission out;
  for (const Counted& c : counted) out.keys.push_back(c.key);
  if (counted.empty()) return out;

  repo::EnsureThrottleTable(db_, repo::TableCheck::BeforeUse);
  Clock::time_point now = Clock::now();
  repo::ThrottleRepo repo(*db_);
  auto counts = p.everyRequest ? repo.Count(out.keys, now, kThrottleWindow) : repo.Read(out.keys, now);
  if (!counts) return errors::Fail(errors::Errorf("database error: {}", counts.error()));
  out.counted = p.everyRequest;
  for (size_t i = 0; i < counted.size(); ++i) {
    repo::ThrottleCount n = (*counts)[i];
    if (!p.everyRequest) {
      // Judged as the attempt it would be once counted; a new window would start now.
      ++n.Attempts;
      if (n.Attempts == 1) n.WindowEnds = now + kThrottleWindow;
    }
    if (n.Attempts > counted[i].limit.most) {
      out.refused = true;
      auto left = std::chrono::ceil<std::chrono::seconds>(n.WindowEnds - now);
      out.retryAfter = std::max({out.retryAfter, left, std::chrono::seconds(1)});
    }
    out.delay = std::max(out.delay, delayFor(n.Attempts, counted[i].limit));
  }
  if (out.refused) {
    out.delay = std::chrono::milliseconds(0);
    return out;
  }
  // Yields: a delayed attempt holds no thread. A wait cut short (a shutdown) only shortens it.
  if (out.delay.count() > 0) (void)async::Sleep(out.delay);
  return out;
}

void Throttle::Failed(const Admission& admitted) const {
  if (admitted.keys.empty() || admitted.counted) return;
  (void)repo::ThrottleRepo(*db_).Count(admitted.keys, Clock::now(), kThrottleWindow);
}

void Throttle::Clear(Action a, std::string_view account) const {
  if (account.empty()) return;
  repo::EnsureThrottleTable(db_, repo::TableCheck::BeforeUse);
  (void)repo::ThrottleRepo(*db_).Clear(ThrottleKey(a, true, account));
}

}  // namespace authService
