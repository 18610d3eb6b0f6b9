// The outbox sender's coroutines, its leases and the outcome of each attempt.
#include "app/service/emailService/Outbox.hpp"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "app/db/Db.hpp"
#include "app/metrics/Metrics.hpp"
#include "app/repo/MailOutboxRepo.hpp"
#include "crypto/Crypto.hpp"
#include "log/Log.hpp"
#include "sql/Tx.hpp"
#include "text/Utf8.hpp"

namespace emailService {

const errors::Error ErrSenderStopped = errors::New("outbox sender stopped");

namespace {

using SysClock = std::chrono::system_clock;

// Tries of marking a sent mail before its lease is left to end (and the mail to go again).
constexpr int kMarkAttempts = 3;
constexpr std::chrono::seconds kMarkPause{1};
// The shortest wait of an idle sender.
constexpr std::chrono::milliseconds kLeastPause{50};

// The senders of this process, for WakeOutbox.
std::mutex& registryMutex() {
  static std::mutex mu;
  return mu;
}
std::vector<OutboxSender*>& registry() {
  static std::vector<OutboxSender*> senders;
  return senders;
}

}  // namespace

std::chrono::seconds RetryDelay(uint32_t attempts) {
  if (attempts <= 1) return kRetryFirst;
  if (attempts > 6) return kRetryMost;  // 2^5 s is past the cap already
  return std::min(kRetryMost, kRetryFirst * (1 << (attempts - 1)));
}

std::string InstanceID() {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  std::string name(host);
  name.resize(std::min<size_t>(name.size(), 32));
  auto random = crypto::RandomBytes(4);
  std::string tag;
  for (unsigned char b : random.value_or(std::string(4, '\0'))) tag += fmt::format("{:02x}", b);
  return fmt::format("{}:{}:{}", name, getpid(), tag);
}

OutboxSender::OutboxSender(std::shared_ptr<const config::Config> cfg, std::string instance)
    : cfg_(cfg),
      email_(cfg),
      instance_(instance.empty() ? InstanceID() : std::move(instance)),
      wake_(std::make_shared<async::Event>()) {
  const config::EmailConfig& ec = cfg_->Email;
  exchangeLimit_ = ec.Timeout.count() > 0 ? std::chrono::ceil<std::chrono::milliseconds>(ec.Timeout)
                                          : std::chrono::milliseconds(kOutboxExchangeLimit);
  lease_ = exchangeLimit_ + kLeaseMargin;
  poll_ = ec.OutboxPoll.count() > 0 ? ec.OutboxPoll : std::chrono::nanoseconds(std::chrono::seconds(5));
  for (int i = 0; i < kOutboxSenders; ++i) {
    ++running_;
    loop_.Spawn([this] { work(); },
                [this] {
                  if (--running_ == 0) loop_.Stop();
                });
  }
  thread_ = std::thread([this] { loop_.Run(); });
  std::lock_guard lk(registryMutex());
  registry().push_back(this);
}

OutboxSender::~OutboxSender() {
  {
    std::lock_guard lk(registryMutex());
    std::erase(registry(), this);
  }
  loop_.CancelWaits(ErrSenderStopped);
  thread_.join();
}

void OutboxSender::Wake() {
  std::lock_guard lk(mu_);
  wake_->Set();
  wake_ = std::make_shared<async::Event>();
}

std::shared_ptr<async::Event> OutboxSender::wakeSignal() {
  std::lock_guard lk(mu_);
  return wake_;
}

void WakeOutbox() {
  std::lock_guard lk(registryMutex());
  for (OutboxSender* s : registry()) s->Wake();
}

void OutboxSender::work() {
  while (!async::Cancelled()) {
    // Taken before looking, so that a wake during the look is not missed.
    std::shared_ptr<async::Event> woken = wakeSignal();
    if (step()) continue;
    if (async::Cancelled()) return;
    std::optional<SysClock::time_point> nextDue;
    if (std::shared_ptr<sql::Pool> db = db::DB) {
      if (auto pending = repo::MailOutboxRepo(*db).Waiting()) {
        metrics::SetMailOutbox(pending->waiting);
        nextDue = pending->nextDue;
      }
    }
    errors::Error err = woken->WaitUntil(nextLook(nextDue));
    if (err && !errors::Is(err, async::ErrTimedOut)) return;
  }
}

async::Clock::time_point OutboxSender::nextLook(std::optional<SysClock::time_point> nextDue) const {
  async::Clock::time_point at = async::Clock::now() + poll_;
  if (!nextDue) return at;
  // A due mail that was not taken is held by another's claim for a moment: not a busy loop.
  auto untilDue = std::max<SysClock::duration>(*nextDue - SysClock::now(), kLeastPause);
  return std::min(at, async::Clock::now() + std::chrono::ceil<std::chrono::milliseconds>(untilDue));
}

bool OutboxSender::step() {
  std::shared_ptr<sql::Pool> db = db::DB;
  if (!db) return false;
  repo::EnsureMailOutboxTable(db, repo::TableCheck::BeforeUse);
  SysClock::time_point now = SysClock::now();
  auto tx = db->Begin();
  if (!tx) return false;
  repo::MailOutboxRepo claim(*tx);
  auto due = claim.LockDue(now);
  // A claim that lost a conflict is simply lost: another round tries the others.
  if (!due) return sql::IsConflict(due.error());
  if (!*due) {
    (void)tx->Rollback();
    return false;
  }
  model::OutboxMail m = std::move(**due);
  if (errors::Error err = claim.Lease(m, instance_, now, now + lease_)) return sql::IsConflict(err);
  if (errors::Error err = tx->Commit()) return sql::IsConflict(err);
  deliver(*db, m);
  return true;
}

void OutboxSender::deliver(sql::Pool& db, const model::OutboxMail& m) {
  if (m.ValidUntil <= SysClock::now()) {
    // Leased, not tried: the attempt counted by the lease is not one.
    giveUp(db, m, m.Attempts - 1, m.LastError.empty() ? "not sent in time" : m.LastError);
    return;
  }
  errors::Error err = email_.SendEmailWithin(m.Recipient, m.Subject, m.Body, exchangeLimit_);
  // Stopping: the lease lets this mail be taken again.
  if (async::Cancelled()) return;
  repo::MailOutboxRepo outbox(db);
  SysClock::time_point now = SysClock::now();
  if (!err) {
    // A mark that never lands sends the mail again once the lease ends: at least once.
    for (int i = 0; i < kMarkAttempts; ++i) {
      if (outbox.MarkSent(m.ID, instance_, now)) return;
      if (async::Sleep(kMarkPause)) return;
    }
    return;
  }
  SysClock::time_point next = now + RetryDelay(m.Attempts);
  if (next > m.ValidUntil) {
    giveUp(db, m, m.Attempts, err.Message());
    return;
  }
  (void)outbox.Retry(m.ID, instance_, next, err.Message());
}

void OutboxSender::giveUp(sql::Pool& db, const model::OutboxMail& m, uint32_t attempts, const std::string& reason) {
  auto done = repo::MailOutboxRepo(db).GiveUp(m.ID, instance_, SysClock::now(), reason);
  if (!done || !*done) return;  // another instance holds it now, or the mark failed: it is tried again
  logger::Print(fmt::format("Mail {} ({}) given up, its link no longer valid, after {} attempt(s): {}", m.ID, m.Kind,
                            attempts, text::EscapeForLog(reason)));
}

}  // namespace emailService
