// A pooled MariaDB connection: opening, liveness, the prepared-statement cache, parameter binding
// and the mapping of result columns to Values.
#include "sql/Conn.hpp"

#include "async/Async.hpp"
#include "log/Log.hpp"

#include <errmsg.h>
#include <fmt/format.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <type_traits>

namespace sql::detail {

namespace {

// Text columns start with a buffer of at most this size and grow to the longest value met.
constexpr unsigned long kInitialTextBuffer = 4096;
constexpr unsigned long kMinTextBuffer = 64;
constexpr int64_t kMicrosPerSecond = 1'000'000;

bool isClientNumber(unsigned n) { return (n >= CR_MIN_ERROR && n <= CR_MAX_ERROR) || (n >= 5000 && n < 6000); }

Error numbered(unsigned n, const char* sqlstate, const char* msg) {
  if (n == 0) return errors::New("sql: unknown client error");
  if (isClientNumber(n)) return errors::WithCode(errors::Domain::MariaDb, static_cast<int>(n), msg);
  return errors::WithCode(errors::Domain::MariaDb, static_cast<int>(n),
                          fmt::format("Error {} ({}): {}", n, sqlstate, msg));
}

// Wall-clock fields in the process's local time zone, as DATETIME columns hold them.
MYSQL_TIME toLocalFields(Time tp) {
  int64_t us = std::chrono::floor<std::chrono::microseconds>(tp.time_since_epoch()).count();
  int64_t secs = us / kMicrosPerSecond;
  int64_t frac = us % kMicrosPerSecond;
  if (frac < 0) {
    frac += kMicrosPerSecond;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  MYSQL_TIME m{};
  m.year = static_cast<unsigned>(tm.tm_year + 1900);
  m.month = static_cast<unsigned>(tm.tm_mon + 1);
  m.day = static_cast<unsigned>(tm.tm_mday);
  m.hour = static_cast<unsigned>(tm.tm_hour);
  m.minute = static_cast<unsigned>(tm.tm_min);
  m.second = static_cast<unsigned>(tm.tm_sec);
  m.second_part = static_cast<unsigned long>(frac);
  m.time_type = MYSQL_TIMESTAMP_DATETIME;
  return m;
}

// The instant a local minute starts. mktime looks at the zone's file on every call, a system call
// per time column read; a zone's offset never changes within a minute, so each thread keeps the
// minutes it converted, for the TZ setting it converted them under.
std::time_t localMinuteStart(const MYSQL_TIME& m) {
  constexpr size_t kMinutesKept = 256;
  thread_local std::unordered_map<uint64_t, std::time_t> minutes;
  thread_local std::string zone;
  thread_local bool zoneSet = false;
  const char* tz = std::getenv("TZ");
  if ((tz != nullptr) != zoneSet || (tz != nullptr && zone != tz)) {
    minutes.clear();
    zoneSet = tz != nullptr;
    zone = tz != nullptr ? tz : "";
  }
  uint64_t key = ((((uint64_t{m.year} * 13 + m.month) * 32 + m.day) * 24 + m.hour) * 60) + m.minute;
  if (auto it = minutes.find(key); it != minutes.end()) return it->second;
  std::tm tm{};
  tm.tm_year = static_cast<int>(m.year) - 1900;
  tm.tm_mon = static_cast<int>(m.month) - 1;
  tm.tm_mday = static_cast<int>(m.day);
  tm.tm_hour = static_cast<int>(m.hour);
  tm.tm_min = static_cast<int>(m.minute);
  tm.tm_isdst = -1;  // let the zone rules decide
  std::time_t start = std::mktime(&tm);
  if (minutes.size() >= kMinutesKept) minutes.clear();
  minutes.emplace(key, start);
  return start;
}

// The zero date ('0000-00-00') has no instant; it reads as the zero Time.
Time fromLocalFields(const MYSQL_TIME& m) {
  if (m.year == 0 && m.month == 0 && m.day == 0) return Time{};
  std::time_t secs = localMinuteStart(m) + static_cast<std::time_t>(m.second);
  return Time(std::chrono::seconds(secs)) + std::chrono::microseconds(m.second_part);
}

// TIME columns are durations, not instants: kept as the server writes them, "-838:59:59" to
// "838:59:59" with as many fraction digits as the column declares.
std::string timeOfDayText(const MYSQL_TIME& m, unsigned decimals) {
  std::string out = fmt::format("{}{:02}:{:02}:{:02}", m.neg ? "-" : "", m.day * 24 + m.hour, m.minute, m.second);
  if (decimals > 0 && decimals <= 6) {
    unsigned long frac = m.second_part;
    for (unsigned i = decimals; i < 6; ++i) frac /= 10;
    out += fmt::format(".{:0{}}", frac, decimals);
  }
  return out;
}

enum class Kind { Int, Uint, Double, Text, DateTime, TimeOfDay };

Kind kindOf(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_TINY:
      if (f.length == 1) return Kind::Int;  // TINYINT(1) is the boolean type
      [[fallthrough]];
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) ? Kind::Uint : Kind::Int;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return Kind::Double;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return Kind::DateTime;
    case MYSQL_TYPE_TIME:
      return Kind::TimeOfDay;
    default:  // DECIMAL, strings, blobs, BIT, ENUM, SET, JSON, geometry, NULL
      return Kind::Text;
  }
}

struct Column {
  Kind kind = Kind::Text;
  std::vector<char> text;
  unsigned long length = 0;
  my_bool isNull = 0;
  my_bool error = 0;
  int64_t integer = 0;  // the bits of a uint64 too
  double real = 0;
  MYSQL_TIME time{};
  unsigned decimals = 0;
};

void bindColumn(const MYSQL_FIELD& f, Column& c, MYSQL_BIND& b) {
  c.kind = kindOf(f);
  c.decimals = f.decimals;
  b.length = &c.length;
  b.is_null = &c.isNull;
  b.error = &c.error;
  switch (c.kind) {
    case Kind::Int:
    case Kind::Uint:
      b.buffer_type = MYSQL_TYPE_LONGLONG;
      b.buffer = &c.integer;
      b.is_unsigned = c.kind == Kind::Uint;
      break;
    case Kind::Double:
      b.buffer_type = MYSQL_TYPE_DOUBLE;
      b.buffer = &c.real;
      break;
    case Kind::DateTime:
    case Kind::TimeOfDay:
      b.buffer_type = c.kind == Kind::DateTime ? MYSQL_TYPE_DATETIME : MYSQL_TYPE_TIME;
      b.buffer = &c.time;
      b.buffer_length = sizeof(MYSQL_TIME);
      break;
    case Kind::Text:
      // max_length is the longest value of the stored result (0 when nothing was measured).
      c.text.resize(f.max_length > 0 ? std::max<unsigned long>(f.max_length + 1, kMinTextBuffer)
                                     : std::clamp<unsigned long>(f.length + 1, kMinTextBuffer, kInitialTextBuffer));
      b.buffer_type = MYSQL_TYPE_STRING;
      b.buffer = c.text.data();
      b.buffer_length = c.text.size();
      break;
  }
}

Value valueOf(const Column& c) {
  if (c.isNull) return std::monostate{};
  switch (c.kind) {
    case Kind::Int:
      return c.integer;
    case Kind::Uint:
      return std::bit_cast<uint64_t>(c.integer);
    case Kind::Double:
      return c.real;
    case Kind::DateTime:
      return fromLocalFields(c.time);
    case Kind::TimeOfDay:
      return timeOfDayText(c.time, c.decimals);
    case Kind::Text:
      return std::string(c.text.data(), std::min<size_t>(c.length, c.text.size()));
  }
  return std::monostate{};
}

}  // namespace

Error TimeoutError(std::string_view what, std::chrono::nanoseconds limit) {
  using namespace std::chrono;
  std::string text;
  if (limit % seconds(1) == nanoseconds(0)) text = fmt::format("{}s", duration_cast<seconds>(limit).count());
  else if (limit % milliseconds(1) == nanoseconds(0)) text = fmt::format("{}ms", duration_cast<milliseconds>(limit).count());
  else text = fmt::format("{}us", duration_cast<microseconds>(limit).count());
  return Error::Make(fmt::format("sql: {} within {}", what, text), {ErrTimeout});
}

Error ClientError(MYSQL* m) { return numbered(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }

Error StmtError(MYSQL_STMT* stmt) {
  return numbered(mysql_stmt_errno(stmt), mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
}

bool IsConnectionError(unsigned n) {
  if (isClientNumber(n)) return true;
  switch (n) {
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case ER_NEW_ABORTING_CONNECTION:
    case ER_UNKNOWN_COM_ERROR:  // Galera's "WSREP has not yet prepared node for application use"
      return true;
    default:  // the server's network errors (packet too large, read/write interrupted, ...)
      return n >= ER_NET_PACKET_TOO_LARGE && n <= ER_NET_WRITE_INTERRUPTED;
  }
}

bool IsLostConnection(unsigned n) {
  switch (n) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case ER_CONNECTION_KILLED:
    case ER_SERVER_SHUTDOWN:
    case ER_UNKNOWN_COM_ERROR:
      return true;
    default:
      return false;
  }
}

Result<std::unique_ptr<Conn>> Conn::Open(const Options& opts, unsigned long clientFlags,
                                         std::optional<Clock::time_point> deadline) {
  static std::once_flag libraryInit;
  std::call_once(libraryInit, [] { mysql_library_init(0, nullptr, nullptr); });

  if (opts.port <= 0 || opts.port > 65535)
    return errors::Fail(errors::WithCode(
        errors::Domain::MariaDb, CR_CONNECTION_ERROR,
        fmt::format("Can't connect to server on '{}' (port {} is not a TCP port)", opts.host, opts.port)));
  MYSQL* m = mysql_init(nullptr);
  if (m == nullptr)
    return errors::Fail(errors::WithCode(errors::Domain::MariaDb, CR_OUT_OF_MEMORY, "sql: out of memory"));
  // From here on the Conn owns m and closes it.

  // Connector/C takes "localhost" for the Unix socket even with a port; the setting says TCP.
  unsigned protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &protocol);
  mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
  my_bool off = 0;
  mysql_optionsv(m, MYSQL_OPT_RECONNECT, &off);  // a silent reconnect would lose session state
  unsigned noLocalFiles = 0;
  mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
  auto setTimeout = [m](mysql_option opt, std::chrono::seconds s) {
    if (s.count() <= 0) return;
    unsigned v = static_cast<unsigned>(s.count());
    mysql_optionsv(m, opt, &v);
  };
  setTimeout(MYSQL_OPT_CONNECT_TIMEOUT, opts.connectTimeout);
  setTimeout(MYSQL_OPT_READ_TIMEOUT, opts.readTimeout);
  setTimeout(MYSQL_OPT_WRITE_TIMEOUT, opts.writeTimeout);

  // Every call below is non-blocking and waits through the socket's watch.
  mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);

  const char* host = opts.host.empty() ? nullptr : opts.host.c_str();
  const char* db = opts.database.empty() ? nullptr : opts.database.c_str();
  std::unique_ptr<Conn> conn(new Conn(m, std::max<size_t>(opts.statementCache, 1), opts.opTimeout));
  conn->deadline_ = deadline;
  MYSQL* connected = nullptr;
  conn->drive(
      [&] {
        return mysql_real_connect_start(&connected, m, host, opts.user.c_str(), opts.password.c_str(), db,
                                        static_cast<unsigned>(opts.port), nullptr, clientFlags);
      },
      [&](int st) { return mysql_real_connect_cont(&connected, m, st); });
  if (connected == nullptr) return errors::Fail(conn->failed(ClientError(m)));
  // Each single write is its own transaction, whatever the server's default.
  my_bool autocommitFailed = 0;
  conn->drive([&] { return mysql_autocommit_start(&autocommitFailed, m, 1); },
              [&](int st) { return mysql_autocommit_cont(&autocommitFailed, m, st); });
  if (autocommitFailed != 0) return errors::Fail(conn->failed(ClientError(m)));
  if (opts.syncWait > 0) {
    Error err = conn->Command(fmt::format("SET SESSION wsrep_sync_wait = {}", opts.syncWait));
    if (err && ErrorNumber(err) != ER_UNKNOWN_SYSTEM_VARIABLE) return errors::Fail(err);
    // A server without Galera's variable cannot be asked for causal reads; a single server reads
    // what it committed anyway. Said once, since every session would say it again.
    static std::once_flag told;
    if (err)
      std::call_once(told, [] { logger::Print("sql: the server has no wsrep_sync_wait; sessions go on without it"); });
  }
  conn->opened_ = Clock::now();
  conn->deadline_.reset();
  return conn;
}

int Conn::await(int status) {
  int fd = static_cast<int>(mysql_get_socket(m_));
  if (aborted_) return MYSQL_WAIT_READ | MYSQL_WAIT_WRITE;  // the link is shut: the call fails now
  unsigned events = 0;
  if (status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT)) events |= async::kReadable;
  if (status & MYSQL_WAIT_WRITE) events |= async::kWritable;
  std::optional<std::chrono::milliseconds> timeout;
  if (status & MYSQL_WAIT_TIMEOUT) timeout = std::chrono::milliseconds(mysql_get_timeout_value_ms(m_));
  // The statement's deadline cuts the wait short where it comes before the client's own timeout.
  bool byDeadline = false;
  if (deadline_) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now());
    if (left.count() <= 0) return abort(TimeoutError("database did not answer", opTimeout_), fd);
    if (!timeout || left < *timeout) {
      timeout = left;
      byDeadline = true;
    }
  }
  errors::Result<unsigned> ready = 0u;
  if (fd >= 0) {
    ready = closing_ ? async::WaitFd(fd, events, timeout) : watch_.Wait(fd, events, timeout);
  } else if (timeout) {
    if (Error err = async::Sleep(*timeout)) ready = errors::Fail(err);
  }
  // Cancelled (shutdown past its deadline) or the wait itself failed: the exchange cannot go on.
  if (!ready) return abort(ready.error(), fd);
  if (*ready == 0 && byDeadline) return abort(TimeoutError("database did not answer", opTimeout_), fd);
  int out = 0;
  if (*ready & async::kReadable) out |= status & (MYSQL_WAIT_READ | MYSQL_WAIT_EXCEPT);
  if (*ready & async::kWritable) out |= MYSQL_WAIT_WRITE;
  if (*ready == 0) out = MYSQL_WAIT_TIMEOUT;
  return out;
}

int Conn::abort(Error why, int fd) {
  // The call then ends with a lost connection, which is reported as why.
  aborted_ = std::move(why);
  broken_ = true;
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  return MYSQL_WAIT_READ | MYSQL_WAIT_WRITE;
}

Error Conn::failed(Error err) {
  if (aborted_) {
    broken_ = true;
    return aborted_;
  }
  return err;
}

Conn::~Conn() {
  // Closing sends and waits too; a stalled server must not hold it longer than a statement.
  if (opTimeout_.count() > 0) deadline_ = Clock::now() + opTimeout_;
  // The watch's duplicate would keep the socket open past the close.
  watch_.Release();
  closing_ = true;
  for (Cached& c : lru_) closeStatement(c.stmt);
  drive([&] { return mysql_close_start(m_); }, [&](int st) { return mysql_close_cont(m_, st); });
}

bool Conn::closeStatement(MYSQL_STMT* stmt) {
  my_bool failed = 0;
  drive([&] { return mysql_stmt_close_start(&failed, stmt); },
        [&](int st) { return mysql_stmt_close_cont(&failed, stmt, st); });
  return failed == 0;
}

bool Conn::Alive() const {
  if (broken_) return false;
  pollfd p{static_cast<int>(mysql_get_socket(m_)), POLLIN, 0};
  if (p.fd < 0) return false;
  int r = ::poll(&p, 1, 0);
  while (r < 0 && errno == EINTR) r = ::poll(&p, 1, 0);
  return r == 0;
}

Error Conn::fail(Error err) {
  if (aborted_) return failed(err);
  if (err.Code().domain == errors::Domain::MariaDb && IsConnectionError(static_cast<unsigned>(err.Code().value)))
    broken_ = true;
  return err;
}

Result<MYSQL_STMT*> Conn::prepare(std::string_view sql) {
  if (auto it = bySql_.find(sql); it != bySql_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->stmt;
  }
  MYSQL_STMT* stmt = mysql_stmt_init(m_);
  if (stmt == nullptr) return errors::Fail(fail(ClientError(m_)));
  int rc = 0;
  drive([&] { return mysql_stmt_prepare_start(&rc, stmt, sql.data(), sql.size()); },
        [&](int st) { return mysql_stmt_prepare_cont(&rc, stmt, st); });
  if (rc != 0) {
    Error err = StmtError(stmt);
    closeStatement(stmt);
    return errors::Fail(fail(err));
  }
  while (lru_.size() >= cacheSize_) {
    Cached& old = lru_.back();
    bySql_.erase(old.sql);
    if (!closeStatement(old.stmt)) broken_ = true;  // only fails when the link is gone
    lru_.pop_back();
  }
  lru_.push_front(Cached{std::string(sql), stmt});
  bySql_.emplace(lru_.front().sql, lru_.begin());
  return stmt;
}

Error Conn::execute(MYSQL_STMT* stmt, const std::vector<Value>& args) {
  unsigned long want = mysql_stmt_param_count(stmt);
  if (want != args.size()) return errors::Errorf("sql: expected {} arguments, got {}", want, args.size());

  std::vector<MYSQL_BIND> binds(args.size());
  std::vector<MYSQL_TIME> times(args.size());
  std::vector<unsigned long> lengths(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    MYSQL_BIND& b = binds[i];
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::monostate>) {
            b.buffer_type = MYSQL_TYPE_NULL;
          } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
            b.buffer_type = MYSQL_TYPE_LONGLONG;
            b.buffer = const_cast<T*>(&v);
            b.is_unsigned = std::is_same_v<T, uint64_t>;
          } else if constexpr (std::is_same_v<T, double>) {
            b.buffer_type = MYSQL_TYPE_DOUBLE;
            b.buffer = const_cast<double*>(&v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            b.buffer_type = MYSQL_TYPE_STRING;
            b.buffer = const_cast<char*>(v.data());
            b.buffer_length = v.size();
            lengths[i] = v.size();
            b.length = &lengths[i];
          } else {
            static_assert(std::is_same_v<T, Time>);
            times[i] = toLocalFields(v);
            b.buffer_type = MYSQL_TYPE_DATETIME;
            b.buffer = &times[i];
            b.buffer_length = sizeof(MYSQL_TIME);
          }
        },
        args[i]);
  }
  if (!binds.empty() && mysql_stmt_bind_param(stmt, binds.data()) != 0) return fail(StmtError(stmt));
  int rc = 0;
  sent_ = true;
  drive([&] { return mysql_stmt_execute_start(&rc, stmt); }, [&](int st) { return mysql_stmt_execute_cont(&rc, stmt, st); });
  if (rc != 0) return fail(StmtError(stmt));
  return {};
}

Error Conn::fetchAll(MYSQL_STMT* stmt, Rows& out, size_t maxRows) {
  if (mysql_stmt_field_count(stmt) == 0) return {};  // no result set (INSERT, UPDATE, ...)
  // The whole result is read first, with each column's longest value measured, so that every
  // text buffer fits from the start. Re-reading a truncated column (mysql_stmt_fetch_column)
  // gives empty texts in some Connector/C releases of this distribution.
  const my_bool updateMaxLength = 1;
  if (mysql_stmt_attr_set(stmt, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength) != 0 || storeResult(stmt) != 0)
    return fail(StmtError(stmt));
  answered_ = true;
  std::unique_ptr<MYSQL_RES, decltype(&mysql_free_result)> meta(mysql_stmt_result_metadata(stmt), &mysql_free_result);
  if (!meta) return fail(StmtError(stmt));
  unsigned n = mysql_num_fields(meta.get());
  const MYSQL_FIELD* fields = mysql_fetch_fields(meta.get());

  out.columns.clear();
  std::vector<Column> cols(n);
  std::vector<MYSQL_BIND> binds(n);
  for (unsigned i = 0; i < n; ++i) {
    out.columns.emplace_back(fields[i].name, fields[i].name_length);
    bindColumn(fields[i], cols[i], binds[i]);
  }
  if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return fail(StmtError(stmt));

  for (;;) {
    int rc = mysql_stmt_fetch(stmt);
    if (rc == MYSQL_NO_DATA) break;
    if (rc == 1) return fail(StmtError(stmt));
    bool rebind = false;
    for (unsigned i = 0; i < n; ++i) {
      Column& c = cols[i];
      if (c.isNull) continue;
      if (c.kind == Kind::Text && c.length > c.text.size()) {
        // Longer than the buffer: grow it to this value and read the column again.
        c.text.resize(c.length);
        binds[i].buffer = c.text.data();
        binds[i].buffer_length = c.text.size();
        if (mysql_stmt_fetch_column(stmt, &binds[i], i, 0) != 0) return fail(StmtError(stmt));
        rebind = true;
      } else if (c.kind != Kind::Text && c.error) {
        broken_ = true;  // rows left unread: the connection is out of step
        return errors::Errorf("sql: value of column {} does not fit its type", out.columns[i]);
      }
    }
    if (rebind && mysql_stmt_bind_result(stmt, binds.data()) != 0) return fail(StmtError(stmt));
    if (maxRows != 0 && out.rows.size() >= maxRows) continue;
    std::vector<Value> row;
    row.reserve(n);
    for (const Column& c : cols) row.push_back(valueOf(c));
    out.rows.push_back(std::move(row));
  }
  return {};
}

int Conn::storeResult(MYSQL_STMT* stmt) {
  int rc = 0;
  drive([&] { return mysql_stmt_store_result_start(&rc, stmt); },
        [&](int st) { return mysql_stmt_store_result_cont(&rc, stmt, st); });
  return rc;
}

bool Conn::freeResult(MYSQL_STMT* stmt) {
  my_bool failed = 0;
  drive([&] { return mysql_stmt_free_result_start(&failed, stmt); },
        [&](int st) { return mysql_stmt_free_result_cont(&failed, stmt, st); });
  return failed == 0;
}

// Frees the result and reads any further results (procedures) so the next command can go.
Error Conn::finish(MYSQL_STMT* stmt) {
  if (!freeResult(stmt)) return fail(StmtError(stmt));
  while (mysql_stmt_more_results(stmt)) {
    int rc = 0;
    drive([&] { return mysql_stmt_next_result_start(&rc, stmt); },
          [&](int st) { return mysql_stmt_next_result_cont(&rc, stmt, st); });
    if (rc == -1) break;
    if (rc > 0) return fail(StmtError(stmt));
    if (mysql_stmt_field_count(stmt) > 0 && (storeResult(stmt) != 0 || !freeResult(stmt))) return fail(StmtError(stmt));
  }
  return {};
}

Error Conn::Query(std::string_view sql, const std::vector<Value>& args, Rows& out, size_t maxRows) {
  sent_ = answered_ = false;
  out = Rows{};
  auto stmt = prepare(sql);
  if (!stmt) return stmt.error();
  if (Error err = execute(*stmt, args)) return err;
  if (mysql_stmt_field_count(*stmt) == 0) answered_ = true;
  Error err = fetchAll(*stmt, out, maxRows);
  if (broken_) return err;
  Error done = finish(*stmt);
  return err ? err : done;
}

Error Conn::Exec(std::string_view sql, const std::vector<Value>& args, ExecResult& out) {
  sent_ = answered_ = false;
  auto stmt = prepare(sql);
  if (!stmt) return stmt.error();
  if (Error err = execute(*stmt, args)) return err;
  answered_ = true;
  my_ulonglong affected = mysql_stmt_affected_rows(*stmt);
  out.affectedRows = affected == static_cast<my_ulonglong>(-1) ? 0 : affected;
  out.lastInsertId = mysql_stmt_insert_id(*stmt);
  Rows ignored;  // a statement with a result set still has to be read to the end
  Error err = fetchAll(*stmt, ignored, 1);
  if (broken_) return err;
  Error done = finish(*stmt);
  return err ? err : done;
}

Error Conn::Command(std::string_view statement) {
  sent_ = true;
  answered_ = false;
  int rc = 0;
  drive([&] { return mysql_real_query_start(&rc, m_, statement.data(), statement.size()); },
        [&](int st) { return mysql_real_query_cont(&rc, m_, st); });
  if (rc != 0) return fail(ClientError(m_));
  answered_ = true;
  return {};
}

void Conn::Abandon() { abort(errors::New("sql: session given up"), static_cast<int>(mysql_get_socket(m_))); }

Error Conn::Script(std::string_view script) {
  if (script.find_first_not_of(" \t\r\n;") == std::string_view::npos) return {};
  int rc = 0;
  drive([&] { return mysql_real_query_start(&rc, m_, script.data(), script.size()); },
        [&](int st) { return mysql_real_query_cont(&rc, m_, st); });
  if (rc != 0) return fail(ClientError(m_));
  for (;;) {
    MYSQL_RES* res = nullptr;
    drive([&] { return mysql_store_result_start(&res, m_); }, [&](int st) { return mysql_store_result_cont(&res, m_, st); });
    if (res != nullptr) {
      drive([&] { return mysql_free_result_start(res); }, [&](int st) { return mysql_free_result_cont(res, st); });
    } else if (mysql_field_count(m_) != 0) {
      return fail(ClientError(m_));
    }
    drive([&] { return mysql_next_result_start(&rc, m_); }, [&](int st) { return mysql_next_result_cont(&rc, m_, st); });
    if (rc == -1) return {};
    if (rc > 0) return fail(ClientError(m_));
  }
}

}  // namespace sql::detail
