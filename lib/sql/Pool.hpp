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
#include <string_view>
#include <vector>

#include "errors/Error.hpp"
#include "sql/Types.hpp"

namespace sql {

class Tx;
namespace detail {
class Conn;
}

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

// Safe for concurrent use. Each statement takes a connection for its duration: the most recently
// used idle one (after a cheap check that the server has not closed it; one whose socket is
// registered with the caller's loop first), else a new one while the open limit allows, else it
// waits for one to come back. A returned connection stays idle even above maxIdle; those above it
// are closed once the idle count stayed above the limit for idleGrace, so a steady load that
// swings around the limit opens no connection after its warm-up. Connections past maxLifetime are closed
// instead of reused (checked whenever a statement takes or returns one); a connection that failed
// at the link level is closed, never given back. A statement whose session was lost (server gone
// or lost, connection killed, server shutting down, a cluster node not ready) runs once more on a
// new connection when that cannot do anything twice: a read (Query, QueryRow, Connect) whose result
// had not arrived, a write (Exec) that had not yet been sent for execution; scripts never. A
// connection that the server (or a balancer before it) accepts and closes during the handshake is
// attempted once more at once. When opening a connection fails
// and no other connection is open, statements within retryInterval fail at once with that error;
// the first statement after it tries again, so the pool recovers on its own once the server is
// back. No statement takes longer than opTimeout in all, however the server stalls.
class Pool final : public Runner, public std::enable_shared_from_this<Pool> {
 public:
  // Makes the pool without connecting.
  static std::shared_ptr<Pool> Create(Options opts);
  ~Pool();

  // Opens a first connection and runs "SELECT VERSION()"; the error names the cause. Tries even
  // within retryInterval of a failed attempt.
  Error Connect(std::source_location loc = std::source_location::current());

  // The statements of Runner, each on a pooled connection for its duration.
  Result<Rows> Query(std::string_view sql, const std::vector<Value>& args = {},
                     std::source_location loc = std::source_location::current()) override;
  Result<Rows> QueryRow(std::string_view sql, const std::vector<Value>& args = {},
                        std::source_location loc = std::source_location::current()) override;
  // Runs in a transaction of its own (autocommit).
  Result<ExecResult> Exec(std::string_view sql, const std::vector<Value>& args = {},
                          std::source_location loc = std::source_location::current()) override;
  // Starts a transaction on a connection that it holds until the transaction ends (sql/Tx.hpp).
  // A session found lost at the start is replaced once, as for a read.
  Result<Tx> Begin(std::source_location loc = std::source_location::current());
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
    uint64_t trimmed = 0;  // idle connections closed because they stayed above the idle limit
    // Failed statements by kind (indexed by Failure), whatever logFailures says.
    std::array<uint64_t, kFailureKinds> failures{};
  };
  Stats GetStats() const;

 private:
  friend class Tx;
  explicit Pool(Options opts);
  // For a transaction: its connection comes back (closed when it broke or reusable is false), and
  // its failed statements are logged like the pool's own.
  void release(std::unique_ptr<detail::Conn> conn, bool reusable);
  void logFailure(const std::source_location& loc, const Error& err, std::chrono::steady_clock::time_point start,
                  uint64_t rows, std::string_view statement) const;
  const Options& options() const;

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sql
