// Connection pool over MariaDB Connector/C with prepared statements, the limits of the Database
// settings, reconnection at most once a second, and one log entry per failed statement.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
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
// True when err comes from a unique index refusing a duplicate.
inline bool IsDuplicateEntry(const Error& err) { return ErrorNumber(err) == kErDupEntry; }
// True when err says that the statement's session went away (server gone or lost, connection
// killed, server shutting down).
bool IsLostConnection(const Error& err);

// The kinds of failed statements that Pool::Stats counts. A lookup that finds no row (ErrNoRows)
// is not among them: it says nothing about the database.
enum class Failure {
  Timeout,         // past the statement's time (ErrTimeout)
  LostConnection,  // the session went away (IsLostConnection)
  Unreachable,     // no connection could be made: refused, no such host, no route
  Duplicate,       // a unique index refused the row (IsDuplicateEntry)
  Other,           // anything else: syntax, access, the server's own refusals
};
inline constexpr size_t kFailureKinds = 5;
Failure Classify(const Error& err);

struct Options {
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string password;
  std::string database;
  int64_t maxIdle = 10;                       // <= 0: none kept
  int64_t maxOpen = 100;                      // <= 0: unlimited
  std::chrono::nanoseconds maxLifetime{std::chrono::hours(1)};  // <= 0: no age limit
  std::chrono::seconds connectTimeout{5};
  std::chrono::seconds readTimeout{60};
  std::chrono::seconds writeTimeout{60};
  std::chrono::milliseconds retryInterval{1000};  // least time between failed connection attempts
  // Longest time one statement may take in all: waiting for a free connection, opening one and
  // every exchange with the server. A connection that runs out of it mid-exchange is closed.
  // <= 0: no limit beyond the client's own timeouts above.
  std::chrono::nanoseconds opTimeout{std::chrono::seconds(30)};
  bool logFailures = true;                      // failed-statement entries on standard output
  size_t statementCache = 64;  // prepared statements kept per connection, least recently used go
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

// Safe for concurrent use. Each statement takes a connection for its duration: the most recently
// used idle one (after a cheap check that the server has not closed it), else a new one while the
// open limit allows, else it waits for one to come back. Connections past maxLifetime are closed
// instead of reused (checked whenever a statement takes or returns one); a connection that failed
// at the link level is closed, never given back. A statement whose session was lost (server gone
// or lost, connection killed, server shutting down) runs once more on a new connection when that
// cannot do anything twice: a read (Query, QueryRow, Connect) whose result had not arrived, a write
// (Exec) that had not yet been sent for execution; scripts never. A connection that the server (or
// a balancer before it) accepts and closes during the handshake is attempted once more at once.
// When opening a connection fails
// and no other connection is open, statements within retryInterval fail at once with that error;
// the first statement after it tries again, so the pool recovers on its own once the server is
// back. No statement takes longer than opTimeout in all, however the server stalls.
class Pool {
 public:
  // Makes the pool without connecting.
  static std::shared_ptr<Pool> Create(Options opts);
  ~Pool();

  // Opens a first connection and runs "SELECT VERSION()"; the error names the cause. Tries even
  // within retryInterval of a failed attempt.
  Error Connect(std::source_location loc = std::source_location::current());

  // A statement with ? placeholders and bound arguments; every row.
  Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {},
                     std::source_location loc = std::source_location::current());
  // Like Query, but no row is ErrNoRows (and logged as a failed statement). Only the first row is kept.
  Result<Rows> QueryRow(std::string_view sql, const std::vector<Value>& args = {},
                        std::source_location loc = std::source_location::current());
  // INSERT/UPDATE/DELETE: runs in a transaction of its own (autocommit).
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {},
                          std::source_location loc = std::source_location::current());
  // Several statements separated by ";" without arguments (schema loading, tests). Runs on a
  // session of its own that is closed afterwards; stops at the first failing statement.
  Error ExecScript(std::string_view script, std::source_location loc = std::source_location::current());

  // fn runs once, on the caller of the first statement from now on that opens a new connection
  // successfully, after that statement is done: for work that waits for the server to be
  // reachable (again). A later call replaces an fn that has not run yet; fn may call this again.
  void OnNextConnect(std::move_only_function<void()> fn);

  // A round trip to the server (a free connection, opened if need be, and a trivial statement)
  // within timeout, or opTimeout when that is shorter: for probes that ask often whether the
  // database answers. It writes no failed-statement entry and counts in no failure kind; a failed
  // attempt to connect starts the pause after it as any statement's would.
  Error Ping(std::chrono::nanoseconds timeout);

  struct Stats {
    int open = 0;   // idle, in use and being opened
    int idle = 0;
    int inUse = 0;
    uint64_t waits = 0;  // statements that had to wait for a free connection
    uint64_t dials = 0;  // connection attempts, failed ones included
    uint64_t opened = 0;  // connections opened successfully
    int waiting = 0;      // statements waiting for a free connection now
    // Failed statements by kind (indexed by Failure), whatever logFailures says.
    std::array<uint64_t, kFailureKinds> failures{};
  };
  Stats GetStats() const;

 private:
  explicit Pool(Options opts);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sql
