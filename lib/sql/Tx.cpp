// A transaction's statements on its one connection, its end, and the repeated unit of work.
#include "sql/Tx.hpp"

#include <exception>
#include <random>

#include "async/Async.hpp"
#include "sql/Conn.hpp"

namespace sql {

namespace {

using detail::Clock;

constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";

std::chrono::milliseconds backoff(int attempt) {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_int_distribution<int> extra(0, static_cast<int>(kTxBackoff.count()));
  return kTxBackoff * attempt + std::chrono::milliseconds(extra(random));
}

}  // namespace

Tx::Tx(std::shared_ptr<Pool> pool, std::unique_ptr<detail::Conn> conn, std::move_only_function<void()> hook)
    : pool_(std::move(pool)), conn_(std::move(conn)), hook_(std::move(hook)) {}

Tx::Tx(Tx&& other) noexcept
    : pool_(std::move(other.pool_)),
      conn_(std::move(other.conn_)),
      hook_(std::move(other.hook_)),
      failed_(std::move(other.failed_)),
      repeatable_(other.repeatable_) {}

Tx::~Tx() {
  if (!conn_) return;
  if (std::uncaught_exceptions() > 0) {
    // Unwinding must not wait on the server; the session's end rolls back.
    conn_->Abandon();
    finish(false);
    return;
  }
  // A failed rollback closes the session, which undoes the work as surely; see Rollback.
  Error ignored = Rollback();
  (void)ignored;
}

void Tx::finish(bool reusable) {
  pool_->release(std::move(conn_), reusable);
  if (hook_) {
    auto hook = std::move(hook_);
    hook_ = nullptr;
    hook();
  }
}

Error Tx::ended() const {
  if (failed_) return failed_;
  return errors::New("sql: the transaction has ended");
}

template <class F>
Error Tx::run(std::string_view statement, const std::source_location& loc, F&& f) {
  if (!conn_ || failed_) return ended();
  Clock::time_point start = Clock::now();
  const Options& opts = pool_->options();
  if (opts.opTimeout.count() > 0) conn_->SetDeadline(start + opts.opTimeout);
  uint64_t rows = 0;
  Error err = f(*conn_, rows);
  conn_->SetDeadline(std::nullopt);
  if (!err) return {};
  failed_ = err;
  // After a conflict the server has rolled the transaction back; a session that went away took
  // the transaction with it, unless the commit had been sent (then its outcome is unknown).
  repeatable_ = IsConflict(err) || (conn_->Broken() && !conn_->Aborted() && IsLostConnection(err) &&
                                    statement != kCommit);
  pool_->logFailure(loc, err, start, rows, statement);
  return err;
}

Result<Rows> Tx::Query(std::string_view sql, const std::vector<Value>& args, std::source_location loc) {
  Rows out;
  Error err = run(sql, loc, [&](detail::Conn& c, uint64_t& rows) {
    Error e = c.Query(sql, args, out, 0);
    rows = out.size();
    return e;
  });
  if (err) return errors::Fail(err);
  return out;
}

Result<Rows> Tx::QueryRow(std::string_view sql, const std::vector<Value>& args, std::source_location loc) {
  Clock::time_point start = Clock::now();
  Rows out;
  Error err = run(sql, loc, [&](detail::Conn& c, uint64_t& rows) {
    Error e = c.Query(sql, args, out, 1);
    rows = out.size();
    return e;
  });
  if (err) return errors::Fail(err);
  if (out.empty()) {
    // A result, not a failure: the transaction goes on.
    pool_->logFailure(loc, ErrNoRows, start, 0, sql);
    return errors::Fail(ErrNoRows);
  }
  return out;
}

Result<ExecResult> Tx::Exec(std::string_view sql, const std::vector<Value>& args, std::source_location loc) {
  ExecResult out;
  Error err = run(sql, loc, [&](detail::Conn& c, uint64_t& rows) {
    Error e = c.Exec(sql, args, out);
    rows = out.affectedRows;
    return e;
  });
  if (err) return errors::Fail(err);
  return out;
}

Error Tx::Commit(std::source_location loc) {
  if (!conn_ || failed_) {
    Error err = ended();
    if (conn_) {
      Error ignored = Rollback(loc);  // undone either way, see Rollback
      (void)ignored;
    }
    return err;
  }
  Error err = run(kCommit, loc, [](detail::Conn& c, uint64_t&) { return c.Command(kCommit); });
  finish(!err);
  return err;
}

Error Tx::Rollback(std::source_location loc) {
  if (!conn_) return {};
  if (conn_->Broken()) {
    finish(false);
    return {};
  }
  Clock::time_point start = Clock::now();
  const Options& opts = pool_->options();
  if (opts.opTimeout.count() > 0) conn_->SetDeadline(start + opts.opTimeout);
  Error err = conn_->Command(kRollback);
  conn_->SetDeadline(std::nullopt);
  if (err) pool_->logFailure(loc, err, start, 0, kRollback);
  // A session whose rollback failed is not trusted with another statement.
  finish(!err);
  return err;
}

Error RunInTx(Pool& pool, const std::function<Error(Tx&)>& unit, std::source_location loc) {
  for (int attempt = 1;; ++attempt) {
    auto tx = pool.Begin(loc);
    if (!tx) return tx.error();
    Error err = unit(*tx);
    err = err ? err : tx->Commit(loc);
    if (!err) return {};
    bool again = attempt < kTxAttempts && tx->Repeatable();
    Error ignored = tx->Rollback(loc);  // undone either way, see Tx::Rollback
    (void)ignored;
    if (!again) return err;
    if (Error cancelled = async::Sleep(backoff(attempt))) return err;
  }
}

}  // namespace sql
