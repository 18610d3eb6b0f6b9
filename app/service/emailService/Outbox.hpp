// The outbox's sender: on every instance, coroutines of a loop of its own take due mails from
// kelmo_mail_outbox in short transactions (FOR UPDATE SKIP LOCKED), lease each to this instance
// so that no other sends it meanwhile, send it, and mark it sent or schedule its retry with
// back-off while its link is valid. A lease that ends unmarked (a crashed or stopped instance)
// makes the mail due again for any instance: delivery is at least once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/config/Config.hpp"
#include "app/model/OutboxMail.hpp"
#include "app/service/emailService/EmailService.hpp"
#include "async/Async.hpp"
#include "sql/Pool.hpp"

namespace emailService {

// Pause before the next attempt after `attempts` failed ones: 1 s, doubling, at most 30 s.
inline constexpr std::chrono::seconds kRetryFirst{1};
inline constexpr std::chrono::seconds kRetryMost{30};
std::chrono::seconds RetryDelay(uint32_t attempts);

// Mails one instance sends at the same time.
inline constexpr int kOutboxSenders = 4;
// A lease lasts the exchange's limit and this much more, for the statements around it.
inline constexpr std::chrono::seconds kLeaseMargin{30};
// The exchange's limit when EMAIL_SMTP_TIMEOUT sets none: a lease must end.
inline constexpr std::chrono::minutes kOutboxExchangeLimit{5};

// What the waits of a stopped sender end with.
extern const errors::Error ErrSenderStopped;  // "outbox sender stopped"

// A lease owner's name unique to this process: host, process id and a random part.
std::string InstanceID();

class OutboxSender {
 public:
  // Starts sending over the process-wide DB (looked up at each round, so a database that comes
  // later is used); instance names the leases (InstanceID() when empty).
  OutboxSender(std::shared_ptr<const config::Config> cfg, std::string instance = {});
  // Stops at once: the waits in progress fail (an exchange in flight is abandoned; its lease lets
  // it be taken again) and the thread is joined.
  ~OutboxSender();
  OutboxSender(const OutboxSender&) = delete;
  OutboxSender& operator=(const OutboxSender&) = delete;

  // From any thread: the senders look for due mail now.
  void Wake();
  const std::string& Instance() const { return instance_; }

 private:
  void work();
  // One mail taken and handled; false when there was none to take (or the database failed).
  bool step();
  void deliver(sql::Pool& db, const model::OutboxMail& m);
  void giveUp(sql::Pool& db, const model::OutboxMail& m, uint32_t attempts, const std::string& reason);
  std::shared_ptr<async::Event> wakeSignal();
  // When an idle worker looks again: after the poll interval, or when the earliest mail of the
  // outbox comes due (a retry, an ending lease) if that is sooner.
  async::Clock::time_point nextLook(std::optional<std::chrono::system_clock::time_point> nextDue) const;

  std::shared_ptr<const config::Config> cfg_;
  EmailService email_;
  std::string instance_;
  std::chrono::milliseconds exchangeLimit_;
  std::chrono::milliseconds lease_;
  std::chrono::nanoseconds poll_;

  std::mutex mu_;
  std::shared_ptr<async::Event> wake_;  // set and replaced by Wake; guarded by mu_
  int running_ = 0;                     // on the loop's thread only

  async::Loop loop_;
  std::thread thread_;
};

// Wakes every sender of this process: called after a transaction that queued mail committed.
void WakeOutbox();

}  // namespace emailService
