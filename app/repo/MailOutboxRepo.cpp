// Statements on kelmo_mail_outbox, each named once, and the table's definition.
#include "app/repo/MailOutboxRepo.hpp"

#include <string>
#include <vector>

namespace repo {

namespace {

// The columns left out (lease_until, attempted_at, sent_at, given_up_at) take their default NULL
// from the table definition. kLockDue and kWaiting rely on that to see a new mail as open.
constexpr std::string_view kInsert =
    "INSERT INTO `kelmo_mail_outbox` (`kind`, `recipient`, `subject`, `body`, `due_at`, `valid_until`, `attempts`, "
    "`last_error`, `lease_owner`, `created_at`) VALUES (?, ?, ?, ?, ?, ?, 0, '', '', ?)";
// A leased mail's due time is its lease's end, so the range on due_at leaves live leases out and
// the scan locks no row it does not take.
constexpr std::string_view kLockDue =
    "SELECT `id`, `kind`, `recipient`, `subject`, `body`, `due_at`, `valid_until`, `attempts`, `last_error`, "
    "`created_at` FROM `kelmo_mail_outbox` WHERE `sent_at` IS NULL AND `given_up_at` IS NULL AND `due_at` <= ? "
    "AND (`lease_until` IS NULL OR `lease_until` <= ?) ORDER BY `due_at`, `id` LIMIT 1 FOR UPDATE SKIP LOCKED";
// Asks for no owner and no free lease, so it relies on the row lock that LockDue took in the same
// transaction.
constexpr std::string_view kLease =
    "UPDATE `kelmo_mail_outbox` SET `lease_owner` = ?, `lease_until` = ?, `due_at` = ?, `attempted_at` = ?, "
    "`attempts` = `attempts` + 1 WHERE `id` = ?";
// The owner in the condition keeps a late sender from touching a mail that another instance has
// leased since. The end of the lease is not compared: a lease that has run out but was taken by
// nobody else still matches.
constexpr std::string_view kMarkSent =
    "UPDATE `kelmo_mail_outbox` SET `sent_at` = ?, `lease_owner` = '', `lease_until` = NULL "
    "WHERE `id` = ? AND `lease_owner` = ?";
// due_at stood at the end of the lease and now moves to the next try. attempts stays, as kLease
// has already counted this one.
constexpr std::string_view kRetry =
    "UPDATE `kelmo_mail_outbox` SET `due_at` = ?, `last_error` = ?, `lease_owner` = '', `lease_until` = NULL "
    "WHERE `id` = ? AND `lease_owner` = ?";
// With given_up_at set, the mail drops out of kLockDue and kWaiting, while its row and last error
// are kept.
constexpr std::string_view kGiveUp =
    "UPDATE `kelmo_mail_outbox` SET `given_up_at` = ?, `last_error` = ?, `lease_owner` = '', `lease_until` = NULL "
    "WHERE `id` = ? AND `lease_owner` = ?";
// Leased mails count as waiting too, with the end of their lease as due time.
constexpr std::string_view kWaiting =
    "SELECT COUNT(*) AS n, MIN(`due_at`) AS next_due FROM `kelmo_mail_outbox` "
    "WHERE `sent_at` IS NULL AND `given_up_at` IS NULL";

std::string cut(std::string_view text) {
  // Cut at a character boundary, so that the column gets valid UTF-8.
  size_t end = text.size();
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. In the two bytes C3 A9
    // of "é", C3 counts and A9 is passed over.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // The comparison uses the count before this character, so it holds at the start of character
    // 1001. For 1001 times "é" that is byte 2000, and 1000 whole characters remain. A text of
    // exactly 1000 characters never gets here and is kept whole.
    if (chars++ == kLastErrorChars) {
      end = i;
      break;
    }
  }
  return std::string(text.substr(0, end));
}

// Turns the outcome of an owner-bound update into whether it hit the row; false means that owner
// no longer holds the mail.
errors::Result<bool> touched(errors::Result<sql::ExecResult> res) {
  if (!res) return errors::Fail(res.error());
  return res->affectedRows > 0;
}

}  // namespace

errors::Error MailOutboxRepo::Insert(model::OutboxMail& m) {
  m.CreatedAt = std::chrono::system_clock::now();
  // Due at its own creation time, so the next LockDue whose now is not earlier can take it.
  m.DueAt = m.CreatedAt;
  auto res = db_.Exec(kInsert, {m.Kind, m.Recipient, m.Subject, m.Body, m.DueAt, m.ValidUntil, m.CreatedAt});
  if (!res) return res.error();
  m.ID = res->lastInsertId;
  return {};
}

// Both placeholders get the same now, one for the due time and one for the lease. The row lock
// ends with the transaction, so Lease has to follow within it; otherwise two instances could pick
// the same mail.
errors::Result<std::optional<model::OutboxMail>> MailOutboxRepo::LockDue(Time now) {
  auto rows = db_.Query(kLockDue, {now, now});
  if (!rows) return errors::Fail(rows.error());
  if (rows->size() == 0) return std::optional<model::OutboxMail>();
  sql::RowView r(*rows, 0);
  model::OutboxMail m;
  m.ID = r.Uint("id");
  m.Kind = r.Text("kind");
  m.Recipient = r.Text("recipient");
  m.Subject = r.Text("subject");
  m.Body = r.Text("body");
  m.DueAt = r.TimeOf("due_at").value_or(Time{});
  m.ValidUntil = r.TimeOf("valid_until").value_or(Time{});
  m.Attempts = static_cast<uint32_t>(r.Uint("attempts"));
  m.LastError = r.Text("last_error");
  m.CreatedAt = r.TimeOf("created_at").value_or(Time{});
  return std::optional<model::OutboxMail>(std::move(m));
}

// The statement takes until twice, as lease end and as due time. With now 12:00 and until 12:05, a
// LockDue at 12:03 passes the mail by and one at 12:05 finds it again, unless an outcome was
// recorded before.
errors::Error MailOutboxRepo::Lease(model::OutboxMail& m, std::string_view owner, Time now, Time until) {
  auto res = db_.Exec(kLease, {std::string(owner), until, until, now, m.ID});
  if (!res) return res.error();
  // The object follows the row only after the update succeeded, so a failed lease leaves m
  // unchanged.
  m.LeaseOwner = owner;
  m.LeaseUntil = until;
  m.DueAt = until;
  m.AttemptedAt = now;
  ++m.Attempts;
  return {};
}

errors::Result<bool> MailOutboxRepo::MarkSent(uint64_t id, std::string_view owner, Time at) {
  return touched(db_.Exec(kMarkSent, {at, id, std::string(owner)}));
}

errors::Result<bool> MailOutboxRepo::Retry(uint64_t id, std::string_view owner, Time dueAt, std::string_view lastError) {
  return touched(db_.Exec(kRetry, {dueAt, cut(lastError), id, std::string(owner)}));
}

errors::Result<bool> MailOutboxRepo::GiveUp(uint64_t id, std::string_view owner, Time at, std::string_view lastError) {
  return touched(db_.Exec(kGiveUp, {at, cut(lastError), id, std::string(owner)}));
}

errors::Result<MailOutboxRepo::Pending> MailOutboxRepo::Waiting() {
  auto rows = db_.Query(kWaiting);
  if (!rows) return errors::Fail(rows.error());
  Pending p;
  if (rows->size() == 0) return p;
  sql::RowView r(*rows, 0);
  p.waiting = r.Uint("n");
  // MIN over no rows is NULL, so nextDue stays empty when nothing waits.
  p.nextDue = r.TimeOf("next_due");
  return p;
}

const sql::TableDef& MailOutboxTable() {
  // Built once on the first call and alive until the program ends, so the reference may be kept.
  // The index begins with the two columns tested for NULL and ends with due_at, so the due range
  // of kLockDue can be read from it in order.
  static const sql::TableDef table{
      std::string(model::OutboxMail::TableName()),
      {
          {"id", "BIGINT UNSIGNED NOT NULL AUTO_INCREMENT"},
          {"kind", "VARCHAR(32) NOT NULL"},
          {"recipient", "VARCHAR(255) NOT NULL"},
          {"subject", "TEXT NOT NULL"},
          {"body", "MEDIUMTEXT NOT NULL"},
          {"due_at", "DATETIME(3) NOT NULL"},
          {"valid_until", "DATETIME(3) NOT NULL"},
          {"attempts", "INT UNSIGNED NOT NULL DEFAULT 0"},
          {"last_error", "VARCHAR(1000) NOT NULL DEFAULT ''"},
          {"lease_owner", "VARCHAR(64) NOT NULL DEFAULT ''"},
          {"lease_until", "DATETIME(3) NULL DEFAULT NULL"},
          {"attempted_at", "DATETIME(3) NULL DEFAULT NULL"},
          {"sent_at", "DATETIME(3) NULL DEFAULT NULL"},
          {"given_up_at", "DATETIME(3) NULL DEFAULT NULL"},
          {"created_at", "DATETIME(3) NOT NULL"},
      },
      "id",
      {
          {"idx_kelmo_mail_outbox_due", {"sent_at", "given_up_at", "due_at"}, false},
      },
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
  };
  return table;
}

void EnsureMailOutboxTable(const std::shared_ptr<sql::Pool>& db, TableCheck when) {
  // Static, so all calls share one guard and what it remembers of earlier checks.
  static TableGuard guard(MailOutboxTable());
  guard.Ensure(db, when);
}

}  // namespace repo
