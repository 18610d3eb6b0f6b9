// Scoped transactions: one pooled connection held from the begin to the commit or rollback, and
// the repetition of a whole unit of work that met a conflict.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <string_view>
#include <vector>

#include "sql/Pool.hpp"
#include "sql/Types.hpp"

namespace sql {

// Made by Pool::Begin. Every statement runs on the transaction's one connection, waiting as the
// pool's statements do, each within the pool's statement time limit; none is ever run again on
// another connection. The first statement that fails ends the transaction: the statements after
// it and Commit fail with that error (ErrNoRows of QueryRow is a result, not a failure). Ending
// uncommitted rolls back: a scope left by return sends ROLLBACK and gives the connection back; a
// scope left by an exception, or a connection that broke, closes the session instead, and the
// server rolls back what it left open. Used by one caller at a time; ends before its pool.
class Tx final : public Runner {
 public:
  Tx(Tx&& other) noexcept;
  Tx& operator=(Tx&&) = delete;
  ~Tx();

  Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {},
                     std::source_location loc = std::source_location::current()) override;
  Result<Rows> QueryRow(std::string_view sql, const std::vector<Value>& args = {},
                        std::source_location loc = std::source_location::current()) override;
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {},
                          std::source_location loc = std::source_location::current()) override;

  // Makes the work lasting; ends the transaction either way. The error of a failed statement
  // before it comes back as it is.
  Error Commit(std::source_location loc = std::source_location::current());
  // Undoes the work and ends the transaction; nothing happens once it ended. A rollback that fails
  // closes the session, which the server rolls back itself, so the work is undone all the same.
  Error Rollback(std::source_location loc = std::source_location::current());

  // True when the transaction failed in a way that left nothing done and the work may simply run
  // again: a conflict (deadlock, Galera certification), or a lost session before COMMIT was sent.
  bool Repeatable() const { return repeatable_; }

 private:
  friend class Pool;
  Tx(std::shared_ptr<Pool> pool, std::unique_ptr<detail::Conn> conn, std::move_only_function<void()> hook);

  // Runs one statement within the time limit; notes and logs a failure.
  template <class F>
  Error run(std::string_view statement, const std::source_location& loc, F&& f);
  Error ended() const;
  void finish(bool reusable);

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<detail::Conn> conn_;  // null once ended
  std::move_only_function<void()> hook_;  // the pool's next-connect work, run once the connection is back
  Error failed_;
  bool repeatable_ = false;
};

// Tries of a unit of work in all, and the pause before the second; each further pause is longer
// by the same step, with up to one step more at random so that the units that met drift apart.
inline constexpr int kTxAttempts = 5;
inline constexpr std::chrono::milliseconds kTxBackoff{4};

// Runs unit in a transaction and commits when it returns no error; a unit that fails is rolled
// back and its error returned. A transaction that failed Repeatable() (a conflict anywhere, the
// commit included, or a session lost before the commit was sent) runs the whole unit again in a
// new one, at most kTxAttempts times in all. So unit must be safe to repeat: everything it does
// outside the transaction may happen more than once. A failed begin is not repeated here.
Error RunInTx(Pool& pool, const std::function<Error(Tx&)>& unit,
              std::source_location loc = std::source_location::current());

}  // namespace sql
