// The vocabulary that connections, the pool, transactions and their callers share: values and
// rows, the pool's settings, the errors statements end with and the interface that runs them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors/Error.hpp"

namespace sql {

using errors::Error;
using errors::Result;
using Time = std::chrono::system_clock::time_point;

// A bound parameter or a column value. NULL is std::monostate. Booleans travel as integers.
// Times are read and written in the process's local time zone.
using Value = std::variant<std::monostate, int64_t, uint64_t, double, std::string, Time>;

// Returned (and logged) by QueryRow when no row matches.
extern const Error ErrNoRows;  // "record not found"
// Wrapped by the error of a statement that ran out of its time (Options::opTimeout), whether it
// waited for a free connection, for a new one to open or for the server's answer. The error's own
// text gives the limit: "sql: database did not answer within 30s".
extern const Error ErrTimeout;  // "sql: database did not answer in time"

// Errors of this library carry the MariaDB error number as their code (domain MariaDb): server
// errors such as 1062 (duplicate entry) read "Error 1062 (23000): <server message>", client errors
// such as 2002 (cannot connect) keep the client's own text. ErrorNumber finds that number through
// any depth of wrapping (the first MariaDb code, outermost first); 0 when there is none.
unsigned ErrorNumber(const Error& err);
inline constexpr unsigned kErDupEntry = 1062;
inline constexpr unsigned kErLockWaitTimeout = 1205;
inline constexpr unsigned kErDeadlock = 1213;
// True when err comes from a unique index refusing a duplicate.
inline bool IsDuplicateEntry(const Error& err) { return ErrorNumber(err) == kErDupEntry; }
// True for a deadlock, and for a Galera node's certification conflict, which the server reports
// the same way: the server rolled the whole transaction back, so the work may run again.
inline bool IsConflict(const Error& err) { return ErrorNumber(err) == kErDeadlock; }
// True when a statement gave up waiting for a row lock (innodb_lock_wait_timeout); only that
// statement was undone, and it has waited long already.
inline bool IsLockWaitTimeout(const Error& err) { return ErrorNumber(err) == kErLockWaitTimeout; }
// True when err says that the statement's session went away (server gone or lost, connection
// killed, server shutting down, a cluster node not ready for statements).
bool IsLostConnection(const Error& err);

struct Options {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  int64_t maxIdle = 10;                       // <= 0: none kept
  // Idle connections above maxIdle are closed once the idle count stayed above it this long, so
  // that returns and takes close together do not close what the next statements reopen.
  std::chrono::milliseconds idleGrace{1000};
  int64_t maxOpen = 100;                      // <= 0: unlimited
  std::chrono::nanoseconds maxLifetime{std::chrono::hours(1)};  // <= 0: no age limit
  std::chrono::seconds connectTimeout{5};
  std::chrono::seconds readTimeout{60};
  std::chrono::seconds writeTimeout{60};
  std::chrono::milliseconds retryInterval{1000};  // least time between failed connection attempts
  // Longest time one statement may take in all: waiting for a free connection, opening one and
  // every exchange with the server. A connection that runs out of it mid-exchange is closed.
  // <= 0: no limit beyond the client's own timeouts above. Inside a transaction it bounds each
  // statement (and the begin, commit and rollback) on its own.
  std::chrono::nanoseconds opTimeout{std::chrono::seconds(30)};
  bool logFailures = true;                      // failed-statement entries on standard output
  size_t statementCache = 64;  // prepared statements kept per connection, least recently used go
  // > 0: every new session runs "SET SESSION wsrep_sync_wait = syncWait" (Galera's bitmask; 1
  // makes reads causal). A server that has no such variable is used without it.
  int64_t syncWait = 0;
};

class Rows {
 public:
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;

  size_t size() const { return rows.size(); }
  bool empty() const { return rows.empty(); }
  // Index of a column by name, or -1.
  int Column(std::string_view name) const;
};

// Typed access to one row of a Rows by column name; a missing column or NULL gives the zero value.
class RowView {
 public:
  RowView(const Rows& rows, size_t index) : rows_(&rows), index_(index) {}
  bool IsNull(std::string_view col) const;
  std::string Text(std::string_view col) const;
  int64_t Int(std::string_view col) const;
  uint64_t Uint(std::string_view col) const;
  bool Bool(std::string_view col) const;
  std::optional<Time> TimeOf(std::string_view col) const;

 private:
  const Value* find(std::string_view col) const;
  const Rows* rows_;
  size_t index_;
};

struct ExecResult {
  uint64_t affectedRows = 0;
  uint64_t lastInsertId = 0;
};

// What runs statements: the pool (each statement on a connection it takes for that statement) or
// a transaction (every statement on its one connection). Repositories take either.
class Runner {
 public:
  // A statement with ? placeholders and bound arguments; every row.
  virtual Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {},
                             std::source_location loc = std::source_location::current()) = 0;
  // Like Query, but no row is ErrNoRows (and logged as a failed statement). Only the first row is kept.
  virtual Result<Rows> QueryRow(std::string_view sql, const std::vector<Value>& args = {},
                                std::source_location loc = std::source_location::current()) = 0;
  // INSERT/UPDATE/DELETE.
  virtual Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {},
                                  std::source_location loc = std::source_location::current()) = 0;

 protected:
  ~Runner() = default;
};

}  // namespace sql
