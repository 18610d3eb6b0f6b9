// One curl multi handle per loop, living as a service of the loop's io_context: curl names the
// sockets to watch and when its timer is due, Asio waits for them on the loop's thread and hands
// readiness back through curl_multi_socket_action. A waiting transfer parks its coroutine until
// curl reports it done or the loop cancels its waits.
//
// curl owns every socket: a watched descriptor is released, never closed, when curl stops
// watching it or closes it, so that Asio's registration never outlives the socket.
#include <unistd.h>

#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "async/detail/Park.hpp"
#include "fetch/Transfer.hpp"

namespace fetch::detail {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

class Multi;

// A transfer added to the multi handle, on its coroutine's stack while that coroutine is parked.
struct Waiting final : async::detail::CancelHook {
  Waiting(Transfer& t, Multi& m) : transfer(t), multi(m) {}
  void Cancel() override;

  Transfer& transfer;
  Multi& multi;
  async::detail::Parker parker;
  CURLcode code = CURLE_OK;
  errors::Error failed;  // the multi handle itself failed
  bool done = false;
  bool cancelled = false;
};

// A socket curl asked us to watch, and the waits started on it.
struct Sock {
  explicit Sock(asio::io_context& ioc) : desc(ioc) {}
  ~Sock() {
    if (desc.is_open()) desc.release();
  }
  asio::posix::stream_descriptor desc;
  int want = 0;  // CURL_POLL_IN, CURL_POLL_OUT or both
  bool reading = false;
  bool writing = false;
  bool gone = false;  // curl stopped watching it; waits still pending see this
};

class Multi final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit Multi(asio::io_context& ioc) : asio::execution_context::service(ioc), ioc_(ioc), timer_(ioc) {
    // Registers the descriptor service before this one, so that it is shut down after us.
    asio::posix::stream_descriptor probe(ioc);
  }

  errors::Error Add(Waiting& w) {
    if (!multi_ && !open()) return errors::New("curl_multi_init failed");
    CURL* easy = w.transfer.Easy();
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &w);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &Multi::onClose);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    if (CURLMcode mc = curl_multi_add_handle(multi_, easy); mc != CURLM_OK)
      return errors::Errorf("curl_multi_add_handle: {}", curl_multi_strerror(mc));
    waiting_.insert(&w);
    return {};
  }

  // Takes the transfer out of the multi handle and wakes its coroutine.
  void Finish(Waiting& w, CURLcode code, errors::Error failed) {
    if (w.done) return;
    w.done = true;
    w.code = code;
    w.failed = std::move(failed);
    waiting_.erase(&w);
    if (multi_) curl_multi_remove_handle(multi_, w.transfer.Easy());
    w.parker.Wake();
  }

 private:
  bool open() {
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Multi::onSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Multi::onTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    return true;
  }

  // The io_context is going away (its Loop ended every coroutine before). Cached connections are
  // closed here, while Asio's services still stand.
  void shutdown() override {
    down_ = true;
    timer_.cancel();
    if (multi_) {
      for (Waiting* w : waiting_) curl_multi_remove_handle(multi_, w->transfer.Easy());
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
    }
    waiting_.clear();
    for (auto& [fd, s] : socks_) {
      s->gone = true;
      if (s->desc.is_open()) s->desc.release();
    }
    socks_.clear();
  }

  void action(curl_socket_t fd, int events) {
    if (!multi_) return;
    int running = 0;
    CURLMcode mc = curl_multi_socket_action(multi_, fd, events, &running);
    if (mc != CURLM_OK) {
      failAll(errors::Errorf("curl_multi_socket_action: {}{}", curl_multi_strerror(mc), watchError_));
      return;
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      // The message dies with the handle's removal; keep what is needed first.
      CURLcode result = m->data.result;
      void* w = nullptr;
      curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, &w);
      Finish(*static_cast<Waiting*>(w), result, {});
    }
  }

  // The multi handle is unusable: every transfer fails, and the next one starts a fresh handle.
  void failAll(const errors::Error& err) {
    std::vector<Waiting*> all(waiting_.begin(), waiting_.end());
    for (Waiting* w : all) Finish(*w, CURLE_OK, err);
    timer_.cancel();
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    watchError_.clear();
  }

  void forget(curl_socket_t fd) {
    auto it = socks_.find(fd);
    if (it == socks_.end()) return;
    it->second->gone = true;
    if (it->second->desc.is_open()) it->second->desc.release();
    socks_.erase(it);
  }

  void arm(const std::shared_ptr<Sock>& s, curl_socket_t fd) {
    if ((s->want & CURL_POLL_IN) && !s->reading) {
      s->reading = true;
      s->desc.async_wait(asio::posix::descriptor_base::wait_read,
                         [this, s, fd](const error_code& ec) { ready(s, fd, CURL_POLL_IN, ec); });
    }
    if ((s->want & CURL_POLL_OUT) && !s->writing) {
      s->writing = true;
      s->desc.async_wait(asio::posix::descriptor_base::wait_write,
                         [this, s, fd](const error_code& ec) { ready(s, fd, CURL_POLL_OUT, ec); });
    }
  }

  void ready(const std::shared_ptr<Sock>& s, curl_socket_t fd, int direction, const error_code& ec) {
    (direction == CURL_POLL_IN ? s->reading : s->writing) = false;
    if (s->gone || down_) return;
    if (ec == asio::error::operation_aborted) {
      arm(s, fd);
      return;
    }
    if (!(s->want & direction)) return;  // curl lost interest meanwhile
    int events = ec ? CURL_CSELECT_ERR : direction == CURL_POLL_IN ? CURL_CSELECT_IN : CURL_CSELECT_OUT;
    action(fd, events);
    if (!s->gone && !down_) arm(s, fd);
  }

  static int onSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
    auto* m = static_cast<Multi*>(self);
    if (what == CURL_POLL_REMOVE) {
      m->forget(fd);
      return 0;
    }
    if (m->down_) return 0;
    auto it = m->socks_.find(fd);
    if (it == m->socks_.end()) {
      auto s = std::make_shared<Sock>(m->ioc_);
      error_code ec;
      s->desc.assign(fd, ec);
      if (ec) {
        m->watchError_ = fmt::format(" (watching socket {}: {})", fd, ec.message());
        return -1;  // curl fails the call that asked, and failAll ends its transfers
      }
      it = m->socks_.emplace(fd, std::move(s)).first;
    }
    std::shared_ptr<Sock> s = it->second;
    s->want = what;
    m->arm(s, fd);
    return 0;
  }

  static int onTimer(CURLM*, long ms, void* self) {
    auto* m = static_cast<Multi*>(self);
    if (ms < 0) {
      m->timer_.cancel();
      return 0;
    }
    m->timer_.expires_after(std::chrono::milliseconds(ms));
    m->timer_.async_wait([m](const error_code& ec) {
      if (ec || m->down_) return;
      m->action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
  }

  static int onClose(void* self, curl_socket_t fd) {
    static_cast<Multi*>(self)->forget(fd);
    return ::close(fd);
  }

  asio::io_context& ioc_;
  asio::steady_timer timer_;
  CURLM* multi_ = nullptr;
  std::unordered_map<curl_socket_t, std::shared_ptr<Sock>> socks_;
  std::unordered_set<Waiting*> waiting_;
  std::string watchError_;
  bool down_ = false;
};

asio::execution_context::id Multi::id;

void Waiting::Cancel() {
  if (done) return;
  cancelled = true;
  multi.Finish(*this, CURLE_OK, {});
}

}  // namespace

errors::Result<Response> DoOnLoop(Transfer& t) {
  if (errors::Error err = async::detail::LoopCancelled()) return errors::Fail(t.Fail(err));
  async::Loop* loop = async::detail::CoroutineLoop();
  auto& ioc = *static_cast<asio::io_context*>(loop->NativeContext());
  Multi& multi = asio::use_service<Multi>(ioc);
  Waiting w(t, multi);
  if (errors::Error err = multi.Add(w)) return errors::Fail(t.Fail(err));
  w.parker.Park(&w);
  if (w.cancelled) return errors::Fail(t.Fail(async::detail::LoopCancelled()));
  if (w.failed) return errors::Fail(t.Fail(w.failed));
  return t.Finish(w.code);
}

}  // namespace fetch::detail
