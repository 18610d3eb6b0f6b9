// Connection pool over MariaDB Connector/C with prepared statements, the limits of the Database
// settings, reconnection at most once a second, and one log entry per failed statement.
#pragma once

#include <chrono>
#include <cstdint>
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
  bool logFailures = true;                      // failed-statement entries on standard output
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

class Pool {
 public:
  // Makes the pool without connecting.
  static std::shared_ptr<Pool> Create(Options opts);
  ~Pool();

  // Opens a first connection and runs "SELECT VERSION()"; the error names the cause.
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
  // Several statements separated by ";" without arguments (schema loading, tests).
  Error ExecScript(std::string_view script, std::source_location loc = std::source_location::current());

  struct Stats {
    int open = 0;
    int idle = 0;
    int inUse = 0;
    uint64_t waits = 0;
  };
  Stats GetStats() const;

 private:
  explicit Pool(Options opts);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace sql
