// One MariaDB connection of the pool: opening over TCP, a liveness probe before reuse, a cache of
// prepared statements by SQL text, and running statements with bound parameters. Every exchange
// with the server goes through Connector/C's non-blocking calls, waiting for the socket with
// its socket's async::FdWatch (registered with a loop once, not per wait): on a coroutine that
// yields to the loop, on a thread it blocks. Used by one caller
// at a time (the pool hands it out); internal to lib/sql.
#pragma once

#include <mysql.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "async/Async.hpp"
#include "sql/Types.hpp"

namespace sql::detail {

using Clock = std::chrono::steady_clock;

// An error from the client library or the server, with its number as the code.
Error ClientError(MYSQL* m);
Error StmtError(MYSQL_STMT* stmt);

// True for errors after which the connection cannot be trusted: every client-side failure
// (lost server, broken protocol, timeouts), the server's own "connection is going away" and a
// cluster node that does not take statements yet.
bool IsConnectionError(unsigned number);
// True for errors that say the session itself went away (server gone or lost, connection killed,
// server shutting down, a Galera node not ready, 1047): the statement may be tried again on
// another connection, which a balancer may lead to another node.
bool IsLostConnection(unsigned number);

// The error of an exchange or wait that ran past the statement's deadline; wraps ErrTimeout.
Error TimeoutError(std::string_view what, std::chrono::nanoseconds limit);

class Conn {
 public:
  // Connects with the pool's settings; clientFlags adds e.g. CLIENT_MULTI_STATEMENTS. The
  // connection is given up at deadline.
  static Result<std::unique_ptr<Conn>> Open(const Options& opts, unsigned long clientFlags = 0,
                                            std::optional<Clock::time_point> deadline = std::nullopt);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Clock::time_point Opened() const { return opened_; }
  // The loop its socket is registered with (where its waits cost least), or null.
  const async::Loop* Home() const { return watch_.Home(); }
  // True unless the server has closed the socket or sent something unasked (both mean a killed or
  // timed-out session). Costs one non-blocking poll, no round trip.
  bool Alive() const;
  // Set once a failure left the connection unusable; the pool then closes it.
  bool Broken() const { return broken_; }
  // Set when this side ended an exchange (cancelled, past its deadline), not the server or link.
  bool Aborted() const { return static_cast<bool>(aborted_); }
  // Of the last Query or Exec: whether the statement was handed to the server for execution, and
  // whether its outcome (the result set, or the execution's answer) had arrived whole.
  bool Sent() const { return sent_; }
  bool Answered() const { return answered_; }
  // The exchanges from now on end at deadline (none: only the client's own timeouts): the link is
  // shut then and the call fails with TimeoutError, leaving the connection broken.
  void SetDeadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

  // Runs a statement and collects its rows; keeps at most maxRows (0: all) but reads every row so
  // the connection stays in step.
  Error Query(std::string_view sql, const std::vector<Value>& args, Rows& out, size_t maxRows);
  Error Exec(std::string_view sql, const std::vector<Value>& args, ExecResult& out);
  // Several statements in one text; needs a connection opened with CLIENT_MULTI_STATEMENTS.
  Error Script(std::string_view script);
  // One statement without arguments or result (START TRANSACTION, COMMIT, SET ...), sent as text.
  Error Command(std::string_view statement);
  // Gives the session up without a word to the server, which ends it and rolls back what it left
  // open; nothing waits. The connection is broken afterwards.
  void Abandon();

 private:
  Conn(MYSQL* m, size_t cacheSize, std::chrono::nanoseconds opTimeout)
      : m_(m), cacheSize_(cacheSize), opTimeout_(opTimeout), opened_(Clock::now()) {}

  // Waits for what a non-blocking call asked for; gives the status for its _cont call.
  int await(int status);
  // Runs a non-blocking call to its end: start() begins it, cont(status) goes on.
  template <class Start, class Cont>
  void drive(Start start, Cont cont) {
    int status = start();
    while (status != 0) status = cont(await(status));
  }
  // Ends the exchange from this side: the link is shut, so the call in progress fails at once.
  int abort(Error why, int fd);
  // The error of a failed exchange: why it was aborted (cancelled, past its deadline), else err.
  Error failed(Error err);

  Result<MYSQL_STMT*> prepare(std::string_view sql);
  Error execute(MYSQL_STMT* stmt, const std::vector<Value>& args);
  Error fetchAll(MYSQL_STMT* stmt, Rows& out, size_t maxRows);
  Error finish(MYSQL_STMT* stmt);
  int storeResult(MYSQL_STMT* stmt);
  bool freeResult(MYSQL_STMT* stmt);
  bool closeStatement(MYSQL_STMT* stmt);
  Error fail(Error err);

  struct Cached {
    std::string sql;
    MYSQL_STMT* stmt;
  };

  MYSQL* m_;
  size_t cacheSize_;
  std::chrono::nanoseconds opTimeout_;  // the limit that deadlines stand for, named in the error
  Clock::time_point opened_;
  std::optional<Clock::time_point> deadline_;
  bool broken_ = false;
  bool sent_ = false;
  bool answered_ = false;
  Error aborted_;  // set when this side ended an exchange; the link was shut down then
  async::FdWatch watch_;
  bool closing_ = false;  // the socket is about to close: waits register it only for themselves
  std::list<Cached> lru_;  // most recently used first
  std::unordered_map<std::string_view, std::list<Cached>::iterator> bySql_;
};

}  // namespace sql::detail
