// The connection pool: idle, open and lifetime limits, waiting for a free connection, a pause
// between failed connection attempts, and the failed-statement log around every statement.
#include "sql/Pool.hpp"

#include <mysql.h>

#include <errmsg.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "async/Async.hpp"
#include "sql/Conn.hpp"
#include "sql/StatementLog.hpp"
#include "sql/Tx.hpp"

namespace sql {

namespace {
constexpr std::string_view kVersionQuery = "SELECT VERSION()";
constexpr std::string_view kBegin = "START TRANSACTION";
}  // namespace

Failure Classify(const Error& err) {
  if (errors::Is(err, ErrTimeout)) return Failure::Timeout;
  unsigned n = ErrorNumber(err);
  if (detail::IsLostConnection(n)) return Failure::LostConnection;
  if (n == kErDupEntry) return Failure::Duplicate;
  switch (n) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_IPSOCK_ERROR:
      return Failure::Unreachable;
    default:
      return Failure::Other;
  }
}

using detail::Clock;
using detail::Conn;
using detail::TimeoutError;

struct Pool::Impl {
  explicit Impl(Options o) : opts(std::move(o)) {
    idleLimit = opts.maxIdle <= 0 ? 0 : opts.maxIdle;
    if (opts.maxOpen > 0 && idleLimit > opts.maxOpen) idleLimit = opts.maxOpen;
  }

  ~Impl() {
    {
      std::lock_guard lk(mu);
      stopping = true;
    }
    trimWake.notify_all();
    if (trimmer.joinable()) trimmer.join();
    std::vector<std::unique_ptr<Conn>> closing;
    std::lock_guard lk(mu);
    closing.swap(idle);
    open -= static_cast<int>(closing.size());
  }

  // Under the lock: idle connections above the limit wait for the trimmer. Started with the first.
  void noteSurplus() {
    if (static_cast<int64_t>(idle.size()) <= idleLimit) return;
    if (!trimmer.joinable()) trimmer = std::thread([this] { trim(); });
    if (!inGrace) trimWake.notify_one();  // during a grace it looks anyway once the grace ends
  }

  // Closes the idle connections that stayed above the limit for a whole grace: as many as the
  // fewest idle ones seen during it exceed the limit, the least recently used first. Under a
  // steady load the idle count keeps dipping, so nothing that the next statements need is closed.
  void trim() {
    std::unique_lock lk(mu);
    for (;;) {
      trimWake.wait(lk, [&] { return stopping || static_cast<int64_t>(idle.size()) > idleLimit; });
      if (stopping) return;
      idleLow = idle.size();
      inGrace = true;
      bool stop = trimWake.wait_for(lk, opts.idleGrace, [&] { return stopping; });
      inGrace = false;
      if (stop) return;
      size_t keep = static_cast<size_t>(idleLimit);
      size_t surplus = std::min(idleLow, idle.size());
      if (surplus <= keep) continue;
      size_t n = surplus - keep;
      std::vector<std::unique_ptr<Conn>> closing(std::make_move_iterator(idle.begin()),
                                                 std::make_move_iterator(idle.begin() + static_cast<std::ptrdiff_t>(n)));
      idle.erase(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(n));
      open -= static_cast<int>(n);
      trimmed += n;
      lk.unlock();
      closing.clear();
      lk.lock();
    }
  }

  // Under the lock: takes the idle connection to reuse, the most recently used one, preferring one
  // whose socket is registered with the caller's loop already.
  std::unique_ptr<Conn> takeIdle() {
    const async::Loop* here = async::Loop::Current();
    size_t pick = idle.size() - 1;
    if (here != nullptr) {
      for (size_t i = idle.size(); i-- > 0;) {
        if (idle[i]->Home() == here) {
          pick = i;
          break;
        }
      }
    }
    std::unique_ptr<Conn> c = std::move(idle[pick]);
    idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(pick));
    idleLow = std::min(idleLow, idle.size());
    return c;
  }

  bool expired(const Conn& c, Clock::time_point now) const {
    return opts.maxLifetime.count() > 0 && now - c.Opened() >= opts.maxLifetime;
  }

  bool atOpenLimit() const { return opts.maxOpen > 0 && open >= opts.maxOpen; }

  // Moves idle connections past their lifetime to closing (closed once the lock is released).
  void sweepExpired(Clock::time_point now, std::vector<std::unique_ptr<Conn>>& closing) {
    for (size_t i = 0; i < idle.size();) {
      if (expired(*idle[i], now)) {
        closing.push_back(std::move(idle[i]));
        idle.erase(idle.begin() + static_cast<std::ptrdiff_t>(i));
        --open;
      } else {
        ++i;
      }
    }
  }

  // A statement waiting for a connection. Whoever frees one hands it over under the lock: a
  // connection to reuse, or the right to open one (its place is counted already), or neither when
  // an attempt to open one failed and the waiter is to look again.
  struct Waiter {
    bool fresh;
    async::Event ready;
    std::unique_ptr<Conn> conn;
    bool slot = false;
  };

  // A connection for one statement: the most recently used idle one that is still alive, else a
  // new one when the open limit allows, else the next one released, in order of arrival. fresh
  // skips the idle ones (scripts need their own session); force ignores the pause after a failed
  // attempt. Gives up at deadline. A new connection hands over the hook due then, into hook.
  Result<std::unique_ptr<Conn>> acquire(bool fresh, bool force, unsigned long clientFlags,
                                        std::optional<Clock::time_point> deadline,
                                        std::move_only_function<void()>& hook) {
    std::vector<std::unique_ptr<Conn>> closing;  // destroyed after the lock is released
    std::unique_lock lk(mu);
    bool waited = false;
    // Within the pause after a failed attempt, statements fail at once with its error.
    auto pausing = [&] { return !force && failedAt && Clock::now() - *failedAt < opts.retryInterval; };
    bool haveSlot = false;
    while (!haveSlot) {
      Clock::time_point now = Clock::now();
      sweepExpired(now, closing);
      while (!fresh && !idle.empty()) {
        std::unique_ptr<Conn> c = takeIdle();
        ++inUse;
        // The liveness look is a system call: made outside the lock, which every statement takes.
        lk.unlock();
        if (c->Alive()) return c;
        lk.lock();
        --inUse;
        --open;
        closing.push_back(std::move(c));
      }
      if (fresh && atOpenLimit() && !idle.empty()) {
        closing.push_back(std::move(idle.front()));  // make room for the new session
        idle.erase(idle.begin());
        --open;
      }
      if (!atOpenLimit() && waiters.empty()) break;
      if (!waited) {
        ++waits;
        waited = true;
      }
      Waiter w{fresh};
      waiters.push_back(&w);
      lk.unlock();
      closing.clear();
      Error ended = deadline ? w.ready.WaitUntil(*deadline) : w.ready.Wait();
      lk.lock();
      if (ended) {
        // Cancelled or out of time; what was handed over meanwhile goes to the next in line.
        std::erase(waiters, &w);
        if (w.conn) handOver(std::move(w.conn), closing);
        if (w.slot) freeSlot();
        if (errors::Is(ended, async::ErrTimedOut)) return errors::Fail(TimeoutError("no free database connection", opts.opTimeout));
        return errors::Fail(ended);
      }
      if (w.conn) return std::move(w.conn);
      haveSlot = w.slot;
      if (!haveSlot && pausing()) return errors::Fail(lastError);
    }
    if (!haveSlot) {
      if (pausing()) return errors::Fail(lastError);
      ++open;
      ++inUse;
    }
    ++dials;
    ++dialing;
    lk.unlock();
    closing.clear();
    auto conn = Conn::Open(opts, clientFlags, deadline);
    if (!conn && detail::IsLostConnection(ErrorNumber(conn.error()))) {
      // Accepted, then closed during the handshake: a balancer whose node is going away does
      // that for a moment; the next attempt reaches the node it moves to. A refused or silent
      // server gets no second attempt.
      lk.lock();
      ++dials;
      lk.unlock();
      conn = Conn::Open(opts, clientFlags, deadline);
    }
    lk.lock();
    --dialing;
    if (!conn) {
      --open;
      --inUse;
      // The pause is for a database that cannot be reached at all: while other connections are
      // open (one broke, a balancer moved to another node), everyone goes on trying. An attempt
      // this side ended (its client left, a shutdown, the statement's own time limit) says
      // nothing of the server either.
      bool endedHere = async::Cancelled() || errors::Is(conn.error(), ErrTimeout);
      if (open == dialing && !endedHere) {
        failedAt = Clock::now();
        lastError = conn.error();
      }
      // Waiters now look again and fail at once instead of each trying to connect.
      for (Waiter* w : waiters) w->ready.Set();
      waiters.clear();
      return errors::Fail(conn.error());
    }
    ++opened;
    failedAt.reset();
    lastError = Error{};
    hook = std::move(onNextConnect);
    onNextConnect = nullptr;
    return conn;
  }

  // Under the lock: a connection in use is done with; the first waiter gets it (or its place).
  void handOver(std::unique_ptr<Conn> c, std::vector<std::unique_ptr<Conn>>& closing) {
    if (!waiters.empty()) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      if (w->fresh) {
        closing.push_back(std::move(c));  // a script needs a session of its own; it gets the place
        w->slot = true;
      } else {
        w->conn = std::move(c);
      }
      w->ready.Set();
      return;
    }
    --inUse;
    if (idleLimit <= 0) {
      closing.push_back(std::move(c));
      --open;
      return;
    }
    // Kept even above the limit: a statement of the same moment is likely to take it again.
    idle.push_back(std::move(c));
    noteSurplus();
  }

  // Under the lock: a connection in use was closed; its place goes to the first waiter.
  void freeSlot() {
    if (!waiters.empty()) {
      Waiter* w = waiters.front();
      waiters.pop_front();
      w->slot = true;
      w->ready.Set();
      return;
    }
    --inUse;
    --open;
  }

  void release(std::unique_ptr<Conn> c, bool reusable) {
    std::vector<std::unique_ptr<Conn>> closing;
    std::unique_lock lk(mu);
    Clock::time_point now = Clock::now();
    if (reusable && !c->Broken() && !expired(*c, now)) {
      handOver(std::move(c), closing);
    } else {
      closing.push_back(std::move(c));
      freeSlot();
    }
    sweepExpired(now, closing);
    lk.unlock();
  }

  // What may run again on a new connection after its own was lost: a read whose result had not
  // arrived, a write that had not been sent for execution (once sent, its outcome is unknown).
  enum class Retry { Never, Read, Write };

  static bool mayRetry(const Conn& c, const Error& err, Retry retry) {
    if (retry == Retry::Never || !c.Broken() || c.Aborted() || !detail::IsLostConnection(ErrorNumber(err))) return false;
    return retry == Retry::Read ? !c.Answered() : !c.Sent();
  }

  // Runs f on a pooled connection within the statement's time and gives the connection back (or
  // closes it when it broke). A lost connection may earn f one more run, on a new connection
  // (idle ones may have gone the same way) and within the same time.
  // A positive limit shorter than opTimeout bounds this statement instead.
  template <class F>
  Error with(bool fresh, bool force, unsigned long clientFlags, Retry retry, F&& f,
             std::chrono::nanoseconds limit = std::chrono::nanoseconds(0)) {
    std::optional<Clock::time_point> deadline;
    if (opts.opTimeout.count() > 0) deadline = Clock::now() + opts.opTimeout;
    if (limit.count() > 0 && (!deadline || Clock::now() + limit < *deadline)) deadline = Clock::now() + limit;
    for (bool again = false;; again = true) {
      std::move_only_function<void()> hook;
      auto conn = acquire(fresh || again, force, clientFlags, deadline, hook);
      if (!conn) return conn.error();
      (*conn)->SetDeadline(deadline);
      Error err = f(**conn);
      (*conn)->SetDeadline(std::nullopt);
      bool retrying = !again && err && mayRetry(**conn, err, retry);
      release(std::move(*conn), !fresh);
      if (hook) hook();
      if (!retrying) return err;
    }
  }

  void logFailure(const std::source_location& loc, const Error& err, Clock::time_point start, uint64_t rows,
                  std::string_view statement) const {
    if (!errors::Is(err, ErrNoRows)) failures[static_cast<size_t>(Classify(err))].fetch_add(1, std::memory_order_relaxed);
    if (opts.logFailures) LogFailure(loc, err, Clock::now() - start, rows, statement);
  }

  const Options opts;
  int64_t idleLimit = 0;

  mutable std::mutex mu;
  std::deque<Waiter*> waiters;              // in order of arrival
  std::vector<std::unique_ptr<Conn>> idle;  // most recently returned last
  int open = 0;                             // idle, in use and being opened
  int inUse = 0;
  uint64_t waits = 0;
  uint64_t dials = 0;
  uint64_t opened = 0;
  mutable std::array<std::atomic<uint64_t>, kFailureKinds> failures{};
  int dialing = 0;                          // of open: being opened
  uint64_t trimmed = 0;                     // idle connections closed as surplus
  size_t idleLow = 0;                       // fewest idle connections since the trimmer looked
  bool stopping = false;
  bool inGrace = false;                     // the trimmer is waiting out a grace
  std::condition_variable trimWake;
  std::thread trimmer;                      // closes surplus idle connections after the grace
  std::optional<Clock::time_point> failedAt;  // last failed attempt while no connection was left
  Error lastError;
  std::move_only_function<void()> onNextConnect;
};

std::shared_ptr<Pool> Pool::Create(Options opts) { return std::shared_ptr<Pool>(new Pool(std::move(opts))); }

Pool::Pool(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Pool::~Pool() = default;

Error Pool::Connect(std::source_location loc) {
  Clock::time_point start = Clock::now();
  Rows rows;
  Error err = impl_->with(false, true, 0, Impl::Retry::Read, [&](Conn& c) { return c.Query(kVersionQuery, {}, rows, 1); });
  if (!err && rows.empty()) err = ErrNoRows;
  if (err) impl_->logFailure(loc, err, start, 0, kVersionQuery);
  return err;
}

Result<Rows> Pool::Query(std::string_view sql, const std::vector<Value>& args, std::source_location loc) {
  Clock::time_point start = Clock::now();
  Rows rows;
  Error err = impl_->with(false, false, 0, Impl::Retry::Read, [&](Conn& c) { return c.Query(sql, args, rows, 0); });
  if (err) {
    impl_->logFailure(loc, err, start, rows.size(), sql);
    return errors::Fail(err);
  }
  return rows;
}

Result<Rows> Pool::QueryRow(std::string_view sql, const std::vector<Value>& args, std::source_location loc) {
  Clock::time_point start = Clock::now();
  Rows rows;
  Error err = impl_->with(false, false, 0, Impl::Retry::Read, [&](Conn& c) { return c.Query(sql, args, rows, 1); });
  if (!err && rows.empty()) err = ErrNoRows;
  if (err) {
    impl_->logFailure(loc, err, start, rows.size(), sql);
    return errors::Fail(err);
  }
  return rows;
}

Result<ExecResult> Pool::Exec(std::string_view sql, const std::vector<Value>& args, std::source_location loc) {
  Clock::time_point start = Clock::now();
  ExecResult res;
  Error err = impl_->with(false, false, 0, Impl::Retry::Write, [&](Conn& c) { return c.Exec(sql, args, res); });
  if (err) {
    impl_->logFailure(loc, err, start, res.affectedRows, sql);
    return errors::Fail(err);
  }
  return res;
}

Error Pool::ExecScript(std::string_view script, std::source_location loc) {
  Clock::time_point start = Clock::now();
  // A session of its own, closed afterwards, so that what a script sets never reaches statements.
  Error err =
      impl_->with(true, false, CLIENT_MULTI_STATEMENTS, Impl::Retry::Never, [&](Conn& c) { return c.Script(script); });
  if (err) impl_->logFailure(loc, err, start, 0, script);
  return err;
}

Result<Tx> Pool::Begin(std::source_location loc) {
  Clock::time_point start = Clock::now();
  std::optional<Clock::time_point> deadline;
  if (impl_->opts.opTimeout.count() > 0) deadline = start + impl_->opts.opTimeout;
  for (bool again = false;; again = true) {
    std::move_only_function<void()> hook;
    auto conn = impl_->acquire(again, false, 0, deadline, hook);
    if (!conn) {
      impl_->logFailure(loc, conn.error(), start, 0, kBegin);
      return errors::Fail(conn.error());
    }
    (*conn)->SetDeadline(deadline);
    Error err = (*conn)->Command(kBegin);
    (*conn)->SetDeadline(std::nullopt);
    // The hook may run statements of its own: it waits until the transaction gave its connection back.
    if (!err) return Tx(shared_from_this(), std::move(*conn), std::move(hook));
    // Nothing was done yet, so a lost session is replaced as for a read.
    bool retrying = !again && Impl::mayRetry(**conn, err, Impl::Retry::Read);
    impl_->release(std::move(*conn), true);
    if (hook) hook();
    if (!retrying) {
      impl_->logFailure(loc, err, start, 0, kBegin);
      return errors::Fail(err);
    }
  }
}

void Pool::release(std::unique_ptr<detail::Conn> conn, bool reusable) { impl_->release(std::move(conn), reusable); }

void Pool::logFailure(const std::source_location& loc, const Error& err, Clock::time_point start, uint64_t rows,
                      std::string_view statement) const {
  impl_->logFailure(loc, err, start, rows, statement);
}

const Options& Pool::options() const { return impl_->opts; }

void Pool::OnNextConnect(std::move_only_function<void()> fn) {
  std::lock_guard lk(impl_->mu);
  impl_->onNextConnect = std::move(fn);
}

Error Pool::Ping(std::chrono::nanoseconds timeout) {
  Rows rows;
  return impl_->with(false, false, 0, Impl::Retry::Read, [&](Conn& c) { return c.Query("SELECT 1", {}, rows, 1); },
                     timeout);
}

Pool::Stats Pool::GetStats() const {
  std::lock_guard lk(impl_->mu);
  Stats s{impl_->open, static_cast<int>(impl_->idle.size()), impl_->inUse, impl_->waits, impl_->dials};
  s.opened = impl_->opened;
  s.waiting = static_cast<int>(impl_->waiters.size());
  s.trimmed = impl_->trimmed;
  for (size_t i = 0; i < kFailureKinds; ++i) s.failures[i] = impl_->failures[i].load(std::memory_order_relaxed);
  return s;
}

}  // namespace sql
