// The room of kelmo_mail_outbox: mails written in the transaction of the request that causes
// them, their lease by one sending instance, and the outcome of each attempt; and the table's own
// definition, brought in line once per database handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/model/OutboxMail.hpp"
#include "app/repo/TableCheck.hpp"
#include "errors/Error.hpp"
#include "sql/Pool.hpp"

namespace repo {

class MailOutboxRepo {
 public:
  using Time = model::OutboxMail::Time;

  explicit MailOutboxRepo(sql::Runner& db) : db_(db) {}

  // Inserts m, due at once, with no attempt yet; fills in its id and creation time.
  errors::Error Insert(model::OutboxMail& m);
  // In a transaction: locks the first mail due at now that no live lease holds, skipping rows that
  // other transactions hold locked; nullopt when there is none.
  errors::Result<std::optional<model::OutboxMail>> LockDue(Time now);
  // Leases the mail to owner until `until` (also its new due time, so that a lease that ends
  // makes it due again) and counts the attempt, made at now.
  errors::Error Lease(model::OutboxMail& m, std::string_view owner, Time now, Time until);
  // The outcomes; each touches the row only while owner still holds its lease, and gives whether
  // it did.
  errors::Result<bool> MarkSent(uint64_t id, std::string_view owner, Time at);
  errors::Result<bool> Retry(uint64_t id, std::string_view owner, Time dueAt, std::string_view lastError);
  errors::Result<bool> GiveUp(uint64_t id, std::string_view owner, Time at, std::string_view lastError);
  // Mails neither sent nor given up, and the earliest due time among them (none when none).
  struct Pending {
    uint64_t waiting = 0;
    std::optional<Time> nextDue;
  };
  errors::Result<Pending> Waiting();

 private:
  sql::Runner& db_;
};

// The longest last error kept (the column's size).
inline constexpr size_t kLastErrorChars = 1000;

const sql::TableDef& MailOutboxTable();

// Brings kelmo_mail_outbox in line over db (see TableGuard).
void EnsureMailOutboxTable(const std::shared_ptr<sql::Pool>& db, TableCheck when);

}  // namespace repo
