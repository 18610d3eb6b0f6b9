// The loop, its coroutines and their waits. A coroutine runs on a pooled stack; each wait parks it
// (the thread runs other handlers meanwhile) until a completion on the same loop wakes it.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <sched.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <fmt/format.h>

#include "async/Async.hpp"
#include "async/detail/Park.hpp"
#include "log/Log.hpp"

namespace async {

namespace asio = boost::asio;
using boost::system::error_code;
using errors::Error;

const errors::Error ErrDeadlineExceeded = errors::New("context deadline exceeded");
const errors::Error ErrTimedOut = errors::New("wait timed out");
const errors::Error ErrShuttingDown = errors::New("shutting down");

namespace {

// Handler chains, JSON writing and the database client's calls run on these stacks; the
// sanitizers' frames are several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackSize = 1024 * 1024;
#else
constexpr size_t kStackSize = 256 * 1024;
#endif
// Stacks kept per thread for the next coroutines; the rest go back to the system.
constexpr size_t kStacksKept = 64;

}  // namespace

// What a coroutine shares with its Coroutine handle; touched on its loop's thread only.
struct Coroutine::State {
  errors::Error cancelled;
  errors::Error cut;                     // its open DrainScope was cut short
  detail::CancelHook* parked = nullptr;  // the wait it is parked in, if any
  std::move_only_function<void()> firstWait;  // run before it first parks
  bool inScope = false;                  // a DrainScope is open
  bool ended = false;
};

// An open DrainScope; the timer that cuts it is armed once its loop drains.
struct DrainScope::State {
  Coroutine::State* co;
  Clock::duration margin;
  std::optional<asio::steady_timer> timer;
  bool open = true;
};

namespace {

// The running coroutine of this thread, set only while it runs (cleared while it is parked).
struct Frame {
  asio::yield_context* yield;
  Loop* loop;
  Coroutine::State* state;
};
thread_local Frame* tlsFrame = nullptr;
thread_local Loop* tlsLoop = nullptr;

// Stacks with a guard page, reused per thread: a new mapping per request costs system calls and
// page faults that a request cannot afford.
struct StackCache {
  std::vector<boost::context::stack_context> free;
  ~StackCache() {
    boost::context::protected_fixedsize_stack alloc(kStackSize);
    for (auto& s : free) alloc.deallocate(s);
  }
};
thread_local StackCache tlsStacks;

class PooledStack {
 public:
  boost::context::stack_context allocate() {
    auto& cache = tlsStacks.free;
    if (!cache.empty()) {
      auto s = cache.back();
      cache.pop_back();
      return s;
    }
    return boost::context::protected_fixedsize_stack(kStackSize).allocate();
  }
  void deallocate(boost::context::stack_context& s) noexcept {
    auto& cache = tlsStacks.free;
    if (cache.size() < kStacksKept) {
      cache.push_back(s);
      return;
    }
    boost::context::protected_fixedsize_stack(kStackSize).deallocate(s);
  }
};

}  // namespace

// ---- Loop ----

// A watch's registration with a loop. The owner touches desc while it waits on that loop; the
// loop's destructor and a move to another loop touch it under the registry's lock.
struct FdWatch::State {
  int fd = -1;   // the caller's descriptor
  int own = -1;  // a duplicate of it, the one registered: the caller's library may close its own
                 // first (a lost connection), and a number no longer ours must never be removed
  std::atomic<Loop*> loop{nullptr};
  std::shared_ptr<struct WatchRegistry> reg;  // the owner's only
  std::optional<asio::posix::stream_descriptor> desc;
};

// The watches registered with one loop, released when the loop goes (before its reactor does).
struct WatchRegistry {
  std::mutex mu;
  bool alive = true;
  std::unordered_set<FdWatch::State*> watches;
};

struct Loop::Impl {
  asio::io_context ioc{1};
  std::shared_ptr<WatchRegistry> watches = std::make_shared<WatchRegistry>();
  std::atomic<size_t> active{0};
  errors::Error cancelled;  // on the loop's thread only
  detail::CancelHook* hooks = nullptr;
  std::optional<Clock::time_point> drainingBy;            // on the loop's thread only
  std::vector<std::shared_ptr<DrainScope::State>> scopes;  // open ones, on the loop's thread only

  void drain(Clock::time_point by) {
    if (drainingBy && *drainingBy <= by) return;
    drainingBy = by;
    for (auto& s : scopes) armScope(s);
  }
  void armScope(const std::shared_ptr<DrainScope::State>& s);

  void add(detail::CancelHook* h) {
    h->prev_ = nullptr;
    h->next_ = hooks;
    if (hooks) hooks->prev_ = h;
    hooks = h;
  }
  void remove(detail::CancelHook* h) {
    if (h->prev_) h->prev_->next_ = h->next_;
    else if (hooks == h) hooks = h->next_;
    if (h->next_) h->next_->prev_ = h->prev_;
    h->prev_ = h->next_ = nullptr;
  }
  void cancelAll(errors::Error err) {
    if (!cancelled) cancelled = std::move(err);
    // A hook removes itself only once its coroutine resumes, which is after this loop.
    for (detail::CancelHook* h = hooks; h != nullptr;) {
      detail::CancelHook* next = h->next_;
      h->Cancel();
      h = next;
    }
  }
};

Loop::Loop() : impl_(std::make_unique<Impl>()) {}

Loop::~Loop() {
  if (impl_->active.load() > 0) {
    // Destroying a parked coroutine would unwind it through handlers that catch everything; end
    // each one through its own waits instead.
    Loop* saved = tlsLoop;
    tlsLoop = this;
    impl_->cancelAll(ErrDeadlineExceeded);
    impl_->ioc.restart();
    while (impl_->active.load() > 0 && impl_->ioc.run_one() > 0) {
    }
    tlsLoop = saved;
  }
  // Watches still registered here stay usable: their next wait registers them anew.
  std::lock_guard lk(impl_->watches->mu);
  impl_->watches->alive = false;
  for (FdWatch::State* w : impl_->watches->watches) {
    if (w->desc) w->desc->release();
    w->desc.reset();
    if (w->own >= 0) ::close(w->own);
    w->own = -1;
    w->loop.store(nullptr, std::memory_order_relaxed);
  }
  impl_->watches->watches.clear();
}

void Loop::Run() {
  Loop* saved = tlsLoop;
  tlsLoop = this;
  // The request log and other standard-output lines of a turn go out in one write at its end.
  logger::HoldOut([this] { asio::post(impl_->ioc, [] { logger::FlushOut(); }); });
  auto guard = asio::make_work_guard(impl_->ioc);
  impl_->ioc.run();
  logger::EndHoldOut();
  tlsLoop = saved;
}

void Loop::Stop() { impl_->ioc.stop(); }

void Loop::Post(std::move_only_function<void()> fn) { asio::post(impl_->ioc, std::move(fn)); }

Coroutine Loop::Spawn(std::move_only_function<void()> body, std::move_only_function<void()> done,
                      std::move_only_function<void()> firstWait) {
  impl_->active.fetch_add(1, std::memory_order_relaxed);
  auto state = std::make_shared<Coroutine::State>();
  state->firstWait = std::move(firstWait);
  // Called on a coroutine, the new one starts at once on this stack's thread and comes back here
  // when it first parks or ends, having cleared the running frame: the caller's is put back.
  Frame* caller = tlsFrame;
  asio::spawn(
      impl_->ioc, std::allocator_arg, PooledStack{},
      [this, state, body = std::move(body)](asio::yield_context yield) mutable {
        Frame frame{&yield, this, state.get()};
        tlsFrame = &frame;
        body();
        tlsFrame = nullptr;
        state->ended = true;
      },
      [this, done = std::move(done)](std::exception_ptr e) mutable {
        impl_->active.fetch_sub(1, std::memory_order_relaxed);
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& ex) {
            logger::Print(fmt::format("async: a coroutine ended with an exception: {}", ex.what()));
          } catch (...) {
            logger::Print("async: a coroutine ended with an exception");
          }
          std::abort();
        }
        if (done) done();
      });
  tlsFrame = caller;
  return Coroutine(std::move(state));
}

void Coroutine::Cancel(errors::Error err) {
  if (!s_ || s_->ended || s_->cancelled) return;
  s_->cancelled = std::move(err);
  if (s_->parked) s_->parked->Cancel();
}

void Loop::CancelWaits(errors::Error err) {
  asio::post(impl_->ioc, [this, err = std::move(err)]() mutable { impl_->cancelAll(std::move(err)); });
}

void Loop::Impl::armScope(const std::shared_ptr<DrainScope::State>& s) {
  if (!s->timer) s->timer.emplace(ioc);
  s->timer->expires_at(*drainingBy - s->margin);  // an earlier drain's wait ends aborted
  s->timer->async_wait([s](const error_code& ec) {
    if (ec || !s->open) return;
    s->co->cut = ErrShuttingDown;
    if (s->co->parked) s->co->parked->Cancel();
  });
}

DrainScope::DrainScope(Clock::duration margin) {
  Frame* f = tlsFrame;
  if (f == nullptr || f->state->inScope) return;
  s_ = std::make_shared<State>(State{f->state, margin, std::nullopt});
  f->state->inScope = true;
  Loop::Impl& loop = f->loop->State();
  loop.scopes.push_back(s_);
  if (loop.drainingBy) loop.armScope(s_);
}

DrainScope::~DrainScope() {
  if (!s_) return;
  s_->open = false;
  s_->co->cut = {};
  s_->co->inScope = false;
  // Gone with the scope; a handler still queued holds only the State.
  s_->timer.reset();
  Frame* f = tlsFrame;
  if (f != nullptr) std::erase(f->loop->State().scopes, s_);
}

void Loop::Drain(Clock::time_point by) {
  asio::post(impl_->ioc, [this, by] { impl_->drain(by); });
}

size_t Loop::Active() const { return impl_->active.load(std::memory_order_relaxed); }

Loop* Loop::Current() { return tlsLoop; }

void* Loop::NativeContext() { return &impl_->ioc; }

// ---- parking ----

namespace detail {

void Parker::Park(CancelHook* hook) {
  Frame* f = tlsFrame;
  assert(f != nullptr && "Park outside a coroutine");
  Loop::Impl& loop = f->loop->State();
  if (hook) {
    loop.add(hook);
    f->state->parked = hook;
  }
  if (!woken_ && f->state->firstWait) {
    auto first = std::move(f->state->firstWait);
    f->state->firstWait = nullptr;
    first();
  }
  if (!woken_) {
    tlsFrame = nullptr;
    asio::async_initiate<asio::yield_context, void()>(
        [this](auto handler) { resume_ = [h = std::move(handler)]() mutable { std::move(h)(); }; }, *f->yield);
    tlsFrame = f;
  }
  woken_ = false;
  if (hook) {
    loop.remove(hook);
    f->state->parked = nullptr;
  }
}

void Parker::Wake() {
  if (woken_) return;
  woken_ = true;
  if (!resume_) return;  // woken before it parked: Park returns at once
  auto resume = std::move(resume_);
  resume_ = nullptr;
  // Posted, not called: the waker's own frame may still be on the stack above us.
  asio::post(*static_cast<asio::io_context*>(tlsLoop->NativeContext()), std::move(resume));
}

errors::Error LoopCancelled() {
  Frame* f = tlsFrame;
  if (!f) return {};
  if (f->state->cancelled) return f->state->cancelled;
  if (f->state->cut) return f->state->cut;
  return f->loop->State().cancelled;
}

Loop* CoroutineLoop() { return tlsFrame ? tlsFrame->loop : nullptr; }

}  // namespace detail

// ---- waits ----

bool InCoroutine() { return tlsFrame != nullptr; }

errors::Error Cancelled() { return detail::LoopCancelled(); }

size_t CoresAvailable() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? hw : 1;
}

namespace {

errors::Result<unsigned> pollFd(int fd, unsigned events, std::optional<std::chrono::milliseconds> timeout) {
  pollfd p{fd, 0, 0};
  if (events & kReadable) p.events |= POLLIN;
  if (events & kWritable) p.events |= POLLOUT;
  auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      ms = left < 0 ? 0 : static_cast<int>(std::min<long long>(left, INT32_MAX));
    }
    int r = ::poll(&p, 1, ms);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errors::Fail(errors::New(fmt::format("poll: {}", std::strerror(errno))));
    if (r == 0) return 0u;
    unsigned ready = 0;
    // An error or hang-up shows as readiness: the next read or write reports it.
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) ready |= events & kReadable ? kReadable : 0u;
    if (p.revents & (POLLOUT | POLLERR | POLLHUP)) ready |= events & kWritable ? kWritable : 0u;
    if (ready == 0) ready = events;
    return ready;
  }
}

// One wait of a coroutine on a descriptor and a timer; ends at the first of them (or at
// cancellation) and resumes the coroutine once every operation it started has completed, since
// their handlers refer to this object on the coroutine's stack.
struct DescWait final : detail::CancelHook {
  DescWait(asio::io_context& ioc, asio::posix::stream_descriptor& d) : desc(d), timer(ioc) {}
  void Cancel() override {
    cancelled = true;
    end();
  }
  void end() {
    if (ended) return;
    ended = true;
    error_code ignored;
    desc.cancel(ignored);
    timer.cancel();
  }
  void completed() {
    if (--pending == 0) parker.Wake();
  }

  asio::posix::stream_descriptor& desc;
  asio::steady_timer timer;
  detail::Parker parker;
  int pending = 0;
  unsigned ready = 0;
  bool ended = false;
  bool cancelled = false;
};

// On a coroutine whose loop desc belongs to.
errors::Result<unsigned> waitOn(asio::io_context& ioc, asio::posix::stream_descriptor& desc, unsigned events,
                                std::optional<std::chrono::milliseconds> timeout) {
  DescWait w(ioc, desc);
  auto onReady = [&w](unsigned ev) {
    return [&w, ev](const error_code& e) {
      if (!e && !w.ended) w.ready |= ev;
      w.end();
      w.completed();
    };
  };
  if (events & kReadable) {
    ++w.pending;
    desc.async_wait(asio::posix::descriptor_base::wait_read, onReady(kReadable));
  }
  if (events & kWritable) {
    ++w.pending;
    desc.async_wait(asio::posix::descriptor_base::wait_write, onReady(kWritable));
  }
  if (timeout) {
    ++w.pending;
    w.timer.expires_after(*timeout);
    w.timer.async_wait([&w](const error_code&) {
      w.end();
      w.completed();
    });
  }
  if (w.pending == 0) return 0u;
  w.parker.Park(&w);
  if (w.cancelled) return errors::Fail(detail::LoopCancelled());
  return w.ready;
}

}  // namespace

errors::Result<unsigned> WaitFd(int fd, unsigned events, std::optional<std::chrono::milliseconds> timeout) {
  Frame* f = tlsFrame;
  if (f == nullptr) return pollFd(fd, events, timeout);
  Loop::Impl& loop = f->loop->State();
  if (Error c = detail::LoopCancelled()) return errors::Fail(c);
  asio::posix::stream_descriptor desc(loop.ioc);
  error_code ec;
  desc.assign(fd, ec);
  if (ec) return errors::Fail(errors::New(fmt::format("wait for descriptor {}: {}", fd, ec.message())));
  auto ready = waitOn(loop.ioc, desc, events, timeout);
  desc.release();
  return ready;
}

// ---- FdWatch ----

FdWatch::FdWatch() : s_(std::make_unique<State>()) {}

FdWatch::~FdWatch() { Release(); }

Loop* FdWatch::Home() const { return s_->loop.load(std::memory_order_relaxed); }

void FdWatch::Release() {
  State& s = *s_;
  if (!s.reg) return;
  {
    std::lock_guard lk(s.reg->mu);
    if (s.reg->alive) {
      s.reg->watches.erase(&s);
      if (s.desc) s.desc->release();
    }
    s.desc.reset();
    if (s.own >= 0) ::close(s.own);
    s.own = -1;
    s.loop.store(nullptr, std::memory_order_relaxed);
  }
  s.reg.reset();
  s.fd = -1;
}

errors::Result<unsigned> FdWatch::Wait(int fd, unsigned events, std::optional<std::chrono::milliseconds> timeout) {
  Frame* f = tlsFrame;
  if (f == nullptr) return pollFd(fd, events, timeout);
  if (Error c = detail::LoopCancelled()) return errors::Fail(c);
  State& s = *s_;
  Loop::Impl& loop = f->loop->State();
  if (s.loop.load(std::memory_order_relaxed) != f->loop || s.fd != fd) {
    Release();
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return errors::Fail(errors::New(fmt::format("wait for descriptor {}: {}", fd, std::strerror(errno))));
    std::lock_guard lk(loop.watches->mu);
    s.desc.emplace(loop.ioc);
    error_code ec;
    s.desc->assign(own, ec);
    if (ec) {
      s.desc.reset();
      ::close(own);
      return errors::Fail(errors::New(fmt::format("wait for descriptor {}: {}", fd, ec.message())));
    }
    s.own = own;
    loop.watches->watches.insert(&s);
    s.reg = loop.watches;
    s.loop.store(f->loop, std::memory_order_relaxed);
    s.fd = fd;
  }
  return waitOn(loop.ioc, *s.desc, events, timeout);
}

errors::Error Sleep(Clock::duration d) {
  Frame* f = tlsFrame;
  if (f == nullptr) {
    std::this_thread::sleep_for(d);
    return {};
  }
  Loop::Impl& loop = f->loop->State();
  if (Error c = detail::LoopCancelled()) return c;
  struct SleepWait final : detail::CancelHook {
    explicit SleepWait(asio::io_context& ioc) : timer(ioc) {}
    void Cancel() override {
      cancelled = true;
      timer.cancel();
    }
    asio::steady_timer timer;
    detail::Parker parker;
    bool cancelled = false;
  } w(loop.ioc);
  w.timer.expires_after(d);
  w.timer.async_wait([&w](const error_code&) { w.parker.Wake(); });
  w.parker.Park(&w);
  return w.cancelled ? detail::LoopCancelled() : errors::Error{};
}

// ---- Event ----

struct Event::State {
  struct Waiter;
  std::mutex mu;
  std::condition_variable cv;
  bool set = false;
  std::vector<Waiter*> waiters;  // parked coroutines, each woken on its own loop
};

// A parked coroutine. Exactly one of Set, the loop's cancellation and the timer takes it off the
// list and so owns its wake-up; with a timer, the coroutine resumes only once the timer's handler
// has run too, since that handler refers to this object on the coroutine's stack. Everything but
// Set's listing runs on the waiter's loop.
struct Event::State::Waiter final : detail::CancelHook {
  Waiter(Event::State& s, Loop* l, bool c) : state(s), loop(l), cancellable(c) {}
  // Whether this waiter was still listed; whoever takes it off the list wakes it.
  bool unlist() {
    auto& ws = state.waiters;
    auto it = std::find(ws.begin(), ws.end(), this);
    if (it == ws.end()) return false;
    *it = ws.back();
    ws.pop_back();
    return true;
  }
  void Cancel() override {
    if (!cancellable) return;
    {
      std::lock_guard lk(state.mu);
      if (!unlist()) return;  // a wake-up is on its way already
    }
    cancelled = true;
    woken();
  }
  // The wake-up, from whoever unlisted this waiter.
  void woken() {
    if (timer) timer->cancel();
    completed();
  }
  void completed() {
    if (--pending == 0) parker.Wake();
  }
  void startTimer(asio::io_context& ioc, Clock::time_point deadline) {
    timer.emplace(ioc, deadline);
    ++pending;
    timer->async_wait([this](const error_code& ec) {
      if (!ec) {
        bool mine;
        {
          std::lock_guard lk(state.mu);
          mine = unlist();
        }
        if (mine) {
          timedOut = true;
          completed();  // the wake-up that nobody else will give
        }
      }
      completed();
    });
  }
  Event::State& state;
  Loop* loop;
  bool cancellable;
  bool cancelled = false;
  bool timedOut = false;
  int pending = 1;  // the wake-up, and the timer's handler when there is a timer
  std::optional<asio::steady_timer> timer;
  detail::Parker parker;
};

Event::Event() : s_(std::make_shared<State>()) {}
Event::~Event() = default;

void Event::Set() {
  std::shared_ptr<State> s = s_;  // a waiter may destroy this Event once it is woken
  std::vector<State::Waiter*> woken;
  {
    std::lock_guard lk(s->mu);
    if (s->set) return;
    s->set = true;
    s->cv.notify_all();
    woken.swap(s->waiters);
  }
  // Off the list, a waiter is ours to wake, on its own loop; it stays parked (and alive) until then.
  for (State::Waiter* w : woken) w->loop->Post([w] { w->woken(); });
}

bool Event::IsSet() const {
  std::lock_guard lk(s_->mu);
  return s_->set;
}

errors::Error Event::Wait() { return wait(true, std::nullopt); }

errors::Error Event::WaitUntil(Clock::time_point deadline) { return wait(true, deadline); }

void Event::WaitUncancellable() {
  errors::Error ignored = wait(false, std::nullopt);  // fails only when cancellable
  (void)ignored;
}

errors::Error Event::wait(bool cancellable, std::optional<Clock::time_point> deadline) {
  Frame* f = tlsFrame;
  std::unique_lock lk(s_->mu);
  if (s_->set) return {};
  if (f == nullptr) {
    if (!deadline) {
      s_->cv.wait(lk, [&] { return s_->set; });
      return {};
    }
    return s_->cv.wait_until(lk, *deadline, [&] { return s_->set; }) ? errors::Error{} : ErrTimedOut;
  }
  Loop::Impl& loop = f->loop->State();
  if (Error c = detail::LoopCancelled(); cancellable && c) return c;
  if (deadline && Clock::now() >= *deadline) return ErrTimedOut;
  State::Waiter w(*s_, f->loop, cancellable);
  s_->waiters.push_back(&w);
  lk.unlock();
  if (deadline) w.startTimer(loop.ioc, *deadline);
  w.parker.Park(&w);
  if (w.cancelled) return detail::LoopCancelled();
  return w.timedOut ? ErrTimedOut : errors::Error{};
}

}  // namespace async
