// The database's share of GET /health measured alone: N threads, each with its own Connector/C
// connection, run the default-language point SELECT of the request-language middleware through a
// prepared statement for a fixed time. Prints queries/s and latency percentiles; the last line
// ("RESULT ...", with the process's CPU time) is for bench/server/run.sh.
//
//   DB_HOST DB_PORT DB_USER DB_PASSWORD DB_NAME  (as for the server) point_select [--threads=N] [--seconds=S]
#include <mysql.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The statement of the default-language lookup, as the server sends it.
constexpr std::string_view kStatement =
    "SELECT `id`, `created_at`, `updated_at`, `deleted_at`, `name`, `iso_code`, `lang_code`, `date_format`, "
    "`date_format_short`, `rtl`, `is_default`, `active`, `flag` FROM `kelmo_language` "
    "WHERE `is_default` = ? AND `deleted_at` IS NULL ORDER BY `id` LIMIT 1";
// Must equal the number of columns in kStatement: it sizes the bind arrays, and Open fills them by
// position in the select list.
constexpr unsigned kColumns = 13;
constexpr size_t kTextCapacity = 256;  // every text column of kelmo_language is shorter
constexpr unsigned kConnectTimeoutSeconds = 5;
constexpr unsigned kIoTimeoutSeconds = 60;
constexpr int kMaxThreads = 1000;
constexpr double kMaxSeconds = 3600;

struct Settings {
  std::string host, user, password, database;
  unsigned port = 0;
  int threads = 64;
  double seconds = 10;
};

// Written by its own thread alone and read by main after the join, so it needs no lock.
struct Worker {
  std::vector<uint32_t> latencyNs;  // one entry per query, saturated at about 4.3 s
  uint64_t errors = 0;
  std::string firstError;
};

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// The 10 skips the prefix, as both "--threads=" and "--seconds=" are ten characters long. The end
// pointer must reach the terminator, so "--threads=8x" is refused; "--threads=" parses as 0 and
// fails the lower bound.
bool parseArgs(int argc, char** argv, Settings& s) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    char* end = nullptr;
    if (a.starts_with("--threads=")) {
      long v = std::strtol(argv[i] + 10, &end, 10);
      if (*end != '\0' || v < 1 || v > kMaxThreads) return false;
      s.threads = static_cast<int>(v);
    } else if (a.starts_with("--seconds=")) {
      double v = std::strtod(argv[i] + 10, &end);
      // Written as !(v > 0) so that NaN, which strtod accepts, is refused too; infinity fails the
      // upper bound.
      if (*end != '\0' || !(v > 0) || v > kMaxSeconds) return false;
      s.seconds = v;
    } else {
      return false;
    }
  }
  return true;
}

// One connection and its prepared statement with bound parameter and result buffers.
class Client {
 public:
  // The statement is closed while its connection still exists. The null checks cover an Open that
  // failed part way.
  ~Client() {
    if (stmt_) mysql_stmt_close(stmt_);
    if (m_) mysql_close(m_);
  }

  // Connects, prepares and binds once, so that Run pays only for execution and reading. On failure
  // err holds the failing step and the library's message, and whatever was already created is left
  // to the destructor. The binds keep addresses of members, so the object must stay where it is
  // once opened.
  bool Open(const Settings& s, std::string& err) {
    m_ = mysql_init(nullptr);
    if (!m_) return (err = "mysql_init: out of memory"), false;
    // Without this the client library would take a Unix socket for the host "localhost", and the
    // figures would no longer include TCP.
    unsigned protocol = MYSQL_PROTOCOL_TCP;
    unsigned connectTimeout = kConnectTimeoutSeconds, ioTimeout = kIoTimeoutSeconds;
    mysql_optionsv(m_, MYSQL_OPT_PROTOCOL, &protocol);
    mysql_optionsv(m_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(m_, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_optionsv(m_, MYSQL_OPT_READ_TIMEOUT, &ioTimeout);
    mysql_optionsv(m_, MYSQL_OPT_WRITE_TIMEOUT, &ioTimeout);
    if (!mysql_real_connect(m_, s.host.c_str(), s.user.c_str(), s.password.c_str(), s.database.c_str(), s.port,
                            nullptr, 0))
      return (err = std::string("connect: ") + mysql_error(m_)), false;
    stmt_ = mysql_stmt_init(m_);
    if (!stmt_) return (err = std::string("stmt_init: ") + mysql_error(m_)), false;
    if (mysql_stmt_prepare(stmt_, kStatement.data(), kStatement.size()) != 0)
      return (err = std::string("prepare: ") + mysql_stmt_error(stmt_)), false;

    // Bound by address: each execution reads isDefault_, which stays 1, as the value for
    // `is_default` = ?.
    param_.buffer_type = MYSQL_TYPE_LONGLONG;
    param_.buffer = &isDefault_;
    if (mysql_stmt_bind_param(stmt_, &param_) != 0)
      return (err = std::string("bind_param: ") + mysql_stmt_error(stmt_)), false;

    // results_ has no initialiser of its own, and the library reads fields that bind does not set,
    // so it must be zeroed first.
    std::memset(results_, 0, sizeof(results_));
    auto bind = [&](unsigned i, enum_field_types type, void* buf, unsigned long cap) {
      results_[i].buffer_type = type;
      results_[i].buffer = buf;
      results_[i].buffer_length = cap;
      results_[i].length = &lengths_[i];
      results_[i].is_null = &nulls_[i];
      results_[i].error = &errs_[i];
    };
    bind(0, MYSQL_TYPE_LONGLONG, &id_, sizeof(id_));
    // Matches the unsigned type of id_, so an id above the signed range keeps its value.
    results_[0].is_unsigned = 1;
    // The indexes follow the select list: 1 to 3 are the timestamps, 4 to 8 the texts from name to
    // date_format_short, 9 to 11 the flags rtl, is_default and active. Column 12, flag, is a text
    // again and takes the sixth buffer, texts_[5]. Changing the statement's columns means changing
    // these ranges.
    for (unsigned i = 1; i <= 3; ++i) bind(i, MYSQL_TYPE_DATETIME, &times_[i - 1], sizeof(MYSQL_TIME));
    for (unsigned i = 4; i <= 8; ++i) bind(i, MYSQL_TYPE_STRING, texts_[i - 4], kTextCapacity);
    for (unsigned i = 9; i <= 11; ++i) bind(i, MYSQL_TYPE_TINY, &flags_[i - 9], 1);
    bind(12, MYSQL_TYPE_STRING, texts_[5], kTextCapacity);
    return true;
  }

  // One execution, every row read; false with a message on failure.
  bool Run(std::string& err) {
    if (mysql_stmt_execute(stmt_) != 0) return (err = std::string("execute: ") + mysql_stmt_error(stmt_)), false;
    if (mysql_stmt_bind_result(stmt_, results_) != 0)
      return (err = std::string("bind_result: ") + mysql_stmt_error(stmt_)), false;
    int rows = 0;
    // The result is not stored on the client first, so rows come straight off the connection.
    // Reading on until MYSQL_NO_DATA leaves the connection ready for the next execution.
    for (;;) {
      int rc = mysql_stmt_fetch(stmt_);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return (err = std::string("fetch: ") + mysql_stmt_error(stmt_)), false;
      // A text longer than its buffer ends the run as an error instead of being measured as a good
      // query.
      if (rc == MYSQL_DATA_TRUNCATED) return (err = "fetch: a column was truncated"), false;
      ++rows;
    }
    if (mysql_stmt_free_result(stmt_) != 0)
      return (err = std::string("free_result: ") + mysql_stmt_error(stmt_)), false;
    // LIMIT 1 allows one row at most, so this reports a table without a default language.
    if (rows != 1) return (err = "expected one default language, got " + std::to_string(rows)), false;
    return true;
  }

 private:
  MYSQL* m_ = nullptr;
  MYSQL_STMT* stmt_ = nullptr;
  long long isDefault_ = 1;
  MYSQL_BIND param_{};
  MYSQL_BIND results_[kColumns];
  unsigned long lengths_[kColumns]{};
  my_bool nulls_[kColumns]{};
  my_bool errs_[kColumns]{};
  unsigned long long id_ = 0;
  MYSQL_TIME times_[3]{};
  char texts_[6][kTextCapacity]{};
  signed char flags_[3]{};
};

// Picks the entry at index p * size of the sorted order and converts nanoseconds to microseconds.
// With 1000 entries and p = 0.50 that is index 500, the 501st smallest; 250000 ns there returns
// 250. The min keeps p = 1 inside the vector. nth_element reorders v, which does not affect later
// calls, since each makes its own selection.
double percentileUs(std::vector<uint32_t>& v, double p) {
  if (v.empty()) return 0;
  size_t k = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k] / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  if (!parseArgs(argc, argv, s)) {
    std::fprintf(stderr, "usage: point_select [--threads=1..%d] [--seconds=S]  (DB_* from the environment)\n",
                 kMaxThreads);
    return 2;
  }
  s.host = envOr("DB_HOST", "127.0.0.1");
  s.user = envOr("DB_USER", "");
  s.password = envOr("DB_PASSWORD", "");
  s.database = envOr("DB_NAME", "");
  // An unset DB_PORT falls back to "0", which the range check refuses, so the port has no default,
  // unlike the host.
  long port = std::strtol(envOr("DB_PORT", "0").c_str(), nullptr, 10);
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "point_select: DB_PORT must be a TCP port\n");
    return 2;
  }
  s.port = static_cast<unsigned>(port);
  // Has to run before the threads start, because the library's global initialisation is not
  // thread-safe.
  if (mysql_library_init(0, nullptr, nullptr) != 0) {
    std::fprintf(stderr, "point_select: mysql_library_init failed\n");
    return 1;
  }

  std::vector<Worker> workers(static_cast<size_t>(s.threads));
  std::atomic<int> ready{0};
  std::atomic<bool> openFailed{false}, go{false}, stop{false};
  std::mutex errMu;
  std::string openError;
  std::vector<std::thread> threads;
  for (int t = 0; t < s.threads; ++t) {
    threads.emplace_back([&, t] {
      mysql_thread_init();
      Worker& w = workers[static_cast<size_t>(t)];
      // Room for 65536 entries, so the vector does not have to grow during the first queries being
      // timed.
      w.latencyNs.reserve(1 << 16);
      Client c;
      std::string err;
      bool ok = c.Open(s, err);
      if (!ok) {
        // Several threads may fail at once; the first message is kept.
        std::lock_guard lock(errMu);
        if (openError.empty()) openError = err;
        openFailed = true;
      }
      // Counted even after a failed Open, since main waits for all threads to arrive. A failed
      // thread still passes the go gate and then skips the query loop.
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      while (ok && !stop.load(std::memory_order_relaxed)) {
        auto start = Clock::now();
        if (!c.Run(err)) {
          ++w.errors;
          if (w.firstError.empty()) w.firstError = err;
          break;  // the connection is out of step after a failure
        }
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count();
        w.latencyNs.push_back(static_cast<uint32_t>(std::min<int64_t>(ns, UINT32_MAX)));
      }
      mysql_thread_end();
    });
  }
  while (ready.load() < s.threads) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The clock starts once all connections are open and stops after the joins, so connecting is
  // left out while queries in flight at the stop are included.
  auto start = Clock::now();
  go.store(true, std::memory_order_release);
  // If one connection failed there is nothing to measure, so the threads are released only to be
  // stopped and joined.
  if (!openFailed) std::this_thread::sleep_for(std::chrono::duration<double>(s.seconds));
  stop = true;
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  mysql_library_end();

  if (openFailed) {
    std::fprintf(stderr, "point_select: %s\n", openError.c_str());
    return 1;
  }
  // Percentiles are taken over the merged latencies of all threads, as percentiles of single
  // threads cannot be averaged.
  std::vector<uint32_t> all;
  uint64_t errors = 0;
  for (Worker& w : workers) {
    all.insert(all.end(), w.latencyNs.begin(), w.latencyNs.end());
    errors += w.errors;
    if (!w.firstError.empty()) std::fprintf(stderr, "point_select: %s\n", w.firstError.c_str());
  }
  double qps = static_cast<double>(all.size()) / elapsed;
  double p50 = percentileUs(all, 0.50), p90 = percentileUs(all, 0.90), p99 = percentileUs(all, 0.99);
  std::printf("point_select: %d threads, %.2f s, %zu queries, %llu errors\n", s.threads, elapsed, all.size(),
              static_cast<unsigned long long>(errors));
  std::printf("  queries/s %.0f   latency p50 %.0f us   p90 %.0f us   p99 %.0f us\n", qps, p50, p90, p99);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // User plus system time of the whole process in milliseconds, connecting included: 2 s and
  // 500000 us give 2500.
  double cpuMs = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3) +
                 (static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
  std::printf("RESULT qps=%.1f p50_us=%.1f p99_us=%.1f queries=%zu errors=%llu cpu_ms=%.0f\n", qps, p50, p99,
              all.size(), static_cast<unsigned long long>(errors), cpuMs);
  // Figures are printed even when some threads failed, but the exit status then tells the caller.
  return errors == 0 ? 0 : 1;
}
