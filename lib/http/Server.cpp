// HTTP/1.x listener: one event loop per I/O thread, Beast's parser with our limits, each request's
// handlers on a coroutine of the loop that read it, deadlines enforced by a per-thread sweep,
// graceful shutdown.
//
// A connection is a Session bound to one I/O thread, driven by completion handlers (an idle
// keep-alive connection holds no coroutine stack). Once a request is parsed, the Session starts a
// coroutine on its loop that runs the App; the handlers' waits (database, outgoing calls, mail,
// the pools of blocking work) park that coroutine while the loop serves other connections. The
// answer is written once the coroutine returned, and the next request is read only after that, so a
// Session's fields are touched by one coroutine or handler at a time, all on one thread.
#include "http/Server.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <sys/resource.h>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "http/OpenFiles.hpp"
#include "http/Text.hpp"
#include "async/Async.hpp"
#include "log/Log.hpp"

namespace http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

namespace {

// Bytes asked of the socket per read.
constexpr size_t kReadChunk = 16 * 1024;
// A connection waiting for its next request reads into this much: most requests fit, and ten
// thousand idle keep-alive connections do not each hold a full read chunk.
constexpr size_t kIdleReadChunk = 2 * 1024;
// How often each I/O thread looks for connections past their deadline.
constexpr auto kSweepInterval = std::chrono::milliseconds(250);
// Once shutdown has cancelled the handlers' waits at its deadline, their answers get this long to
// be written before every connection is closed.
constexpr auto kCancelGrace = std::chrono::seconds(1);
// After an error answer the rest of the request is read and dropped for at most this long, so
// that closing does not reset the connection before the client has read the answer.
constexpr auto kLingerTimeout = std::chrono::seconds(2);
constexpr auto kAcceptRetryDelay = std::chrono::milliseconds(100);
// Bytes of a file body sent in one turn of the loop before the other connections get theirs.
constexpr size_t kFileTurnBytes = 1024 * 1024;

struct Request {
  std::string method;
  std::string target;
  int version = 11;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool expectContinue = false;
  int hosts = 0;              // Host fields seen
  std::string transferCoding;  // every Transfer-Encoding value, joined by ","

  void clear() {
    method.clear();
    target.clear();
    version = 11;
    headers.clear();
    body.clear();
    expectContinue = false;
    hosts = 0;
    transferCoding.clear();
  }
};

// Bytes of partly received bodies, against the server's budget.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}
  bool Take(size_t n) {
    size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (held + n > limit_) return false;
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
    return true;
  }
  void Give(size_t n) { held_.fetch_sub(n, std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
};

// Fills a Request straight from the parser's callbacks (no intermediate header container).
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  RequestParser(Request& r, BodyBudget& budget) : r_(r), budget_(budget) {}
  ~RequestParser() override { budget_.Give(taken_); }

  // A body nobody will read is parsed for its framing only.
  void DiscardBody() { discard_ = true; }
  // The budget refused the body.
  bool OverBudget() const { return overBudget_; }
  // The body is complete and handed on: its bytes no longer count as partly received.
  void ReleaseBudget() {
    budget_.Give(taken_);
    taken_ = 0;
  }

 private:
  using sv = boost::beast::string_view;
  void on_request_impl(bhttp::verb, sv method, sv target, int version, error_code&) override {
    r_.method.assign(method.data(), method.size());
    r_.target.assign(target.data(), target.size());
    r_.version = version;
  }
  void on_response_impl(int, sv, int, error_code&) override {}
  void on_field_impl(bhttp::field f, sv name, sv value, error_code&) override {
    r_.headers.emplace_back(std::string(name.data(), name.size()), std::string(value.data(), value.size()));
    if (f == bhttp::field::expect && detail::EqualsNoCase({value.data(), value.size()}, "100-continue"))
      r_.expectContinue = true;
    if (f == bhttp::field::host) ++r_.hosts;
    if (f == bhttp::field::transfer_encoding) {
      if (!r_.transferCoding.empty()) r_.transferCoding += ',';
      r_.transferCoding.append(value.data(), value.size());
    }
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code& ec) override {
    if (discard_ || !length) return;
    // The parser checked the length against the body limit already. An announced length is taken
    // from the budget whole, so that admitted bodies can finish and the rest are refused at once.
    size_t n = static_cast<size_t>(*length);
    if (!budget_.Take(n)) {
      overBudget_ = true;
      ec = bhttp::error::body_limit;
      return;
    }
    taken_ += n;
    announced_ = true;
    r_.body.reserve(std::min(n, kBodyReserve));
  }
  size_t on_body_impl(sv body, error_code& ec) override { return keep(body, ec); }
  void on_chunk_header_impl(std::uint64_t, sv, error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv body, error_code& ec) override { return keep(body, ec); }
  void on_finish_impl(error_code&) override {}

  size_t keep(sv body, error_code& ec) {
    if (discard_) return body.size();
    if (announced_) {
      r_.body.append(body.data(), body.size());
      return body.size();
    }
    if (!budget_.Take(body.size())) {
      overBudget_ = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    taken_ += body.size();
    r_.body.append(body.data(), body.size());
    return body.size();
  }

  static constexpr size_t kBodyReserve = 1024 * 1024;
  Request& r_;
  BodyBudget& budget_;
  size_t taken_ = 0;
  bool discard_ = false;
  bool overBudget_ = false;
  bool announced_ = false;  // the whole Content-Length is taken from the budget already
};

// The request's framing by its Transfer-Encoding: chunked must be the final coding, and the only
// one, since the server decodes no other.
Error checkTransferCoding(std::string_view list) {
  std::vector<std::string_view> codings;
  for (size_t at = 0; at <= list.size();) {
    size_t comma = list.find(',', at);
    std::string_view item = list.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (size_t semi = item.find(';'); semi != std::string_view::npos) item = item.substr(0, semi);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (!item.empty()) codings.push_back(item);
    if (comma == std::string_view::npos) break;
    at = comma + 1;
  }
  if (codings.empty() || !detail::EqualsNoCase(codings.back(), "chunked"))
    return NewError(400, "bad transfer encoding: chunked is not the final coding");
  if (codings.size() > 1) return NewError(501, "Not Implemented");
  return {};
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  for (unsigned char b : name)
    if (b <= 0x20 || b >= 0x7f || kSeparators.find(static_cast<char>(b)) != std::string_view::npos) return false;
  return true;
}

// The Date header's value, formatted once per second per thread.
std::string_view currentDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  auto now = std::chrono::system_clock::now();
  std::time_t sec = std::chrono::system_clock::to_time_t(now);
  if (sec != cachedSecond || cached.empty()) {
    cached = FormatHTTPDate(now);
    cachedSecond = sec;
  }
  return cached;
}

void appendStatusLine(std::string& out, int status) {
  std::string_view reason = StatusText(status);
  fmt::format_to(std::back_inserter(out), "HTTP/1.1 {} {}\r\n", status,
                 reason.empty() ? std::string_view("status code") : reason);
}

// Status line and header block of the answer in c.
void serializeHead(const Ctx& c, bool keepAlive, int version, std::string& out) {
  out.clear();
  int status = c.StatusCode();
  if (status < 100 || status > 999) status = 500;
  appendStatusLine(out, status);
  bool haveDate = false;
  for (const auto& [name, value] : c.ResponseHeaders()) {
    if (!validHeaderName(name)) continue;
    // Framing is ours alone.
    if (detail::EqualsNoCase(name, "Content-Length") || detail::EqualsNoCase(name, "Transfer-Encoding") ||
        detail::EqualsNoCase(name, "Connection"))
      continue;
    if (detail::EqualsNoCase(name, "Date")) haveDate = true;
    out += name;
    out += ": ";
    // A line break inside a value would start a header of the client's choosing.
    for (char ch : value) out.push_back(ch == '\r' || ch == '\n' || ch == '\0' ? ' ' : ch);
    out += "\r\n";
  }
  if (!haveDate) {
    out += "Date: ";
    out += currentDate();
    out += "\r\n";
  }
  // A streamed body ends with the connection.
  if (bodyAllowed(status) && !c.Stream())
    fmt::format_to(std::back_inserter(out), "Content-Length: {}\r\n", c.ResponseBodySize());
  if (!keepAlive)
    out += "Connection: close\r\n";
  else if (version == 10)
    out += "Connection: keep-alive\r\n";
  out += "\r\n";
}

const Error ErrClientGone = errors::New("client closed the connection");

Error parseError(const error_code& ec) {
  if (ec == bhttp::error::header_limit) return NewError(431, "Request Header Fields Too Large");
  if (ec == bhttp::error::body_limit) return NewError(413, "Request Entity Too Large");
  return NewError(400, ec.message());
}

}  // namespace

struct IoThread;
class Session;

// The server's state; Server::Impl is this under the name the header declares.
struct ServerCore {
  ServerCore(App& a, ServerOptions o);
  ~ServerCore();

  void startAccept();
  void onAccept(IoThread& target, tcp::socket sock);
  void closeAcceptor();
  // At the connection cap: closes the connection of t that has waited longest for a request.
  bool closeLongestWaiting(IoThread& t);
  template <class... Args>
  void logLimited(fmt::format_string<Args...> f, Args&&... args);
  void sweep(IoThread& io);
  void finishServe(Error fatal);
  // A connection closed; tells a waiting Shutdown when it was the last.
  void connectionClosed();
  // Waits until no connection is open or the deadline passed; true when none is open.
  bool waitClosed(Clock::time_point deadline);
  // Stops every loop (after closing what is left on it) and joins the I/O threads.
  void stopLoops();

  App& app;
  ServerOptions opts;
  BodyBudget budget{opts.bodyBudget};
  size_t connectionCap = 0;
  std::atomic<int64_t> lastLimitLog{0};  // seconds; exhaustion is logged once a second at most
  std::vector<std::unique_ptr<IoThread>> io;
  size_t nextIo = 0;
  std::optional<tcp::acceptor> acceptor;
  std::string listenAddress;

  std::atomic<bool> shuttingDown{false};
  std::atomic<long> open{0};

  std::mutex mu;
  std::condition_variable serveDone;
  std::condition_variable allClosed;
  bool bound = false;
  uint16_t port = 0;
  bool serving = false;
  bool done = false;
  Error fatal;
};

struct IoThread {
  async::Loop loop;
  asio::io_context& ioc{*static_cast<asio::io_context*>(loop.NativeContext())};
  asio::steady_timer sweepTimer{ioc};
  std::vector<Session*> sessions;  // open sessions of this thread, for the sweep and shutdown
  std::thread thread;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(ServerCore& srv, IoThread& io, tcp::socket sock, std::string ip)
      : srv_(srv), io_(io), sock_(std::move(sock)), remoteIp_(std::move(ip)) {}

  void Start() {
    index_ = io_.sessions.size();
    io_.sessions.push_back(this);
    newRequest();
    process();
  }

  // Shutdown: a connection that waits for its next request, or only drains an error answer's
  // leftovers, goes now.
  void CloseIfIdle() {
    if ((state_ == State::Reading && !started_) || state_ == State::Lingering) Close();
  }

  bool Expired(Clock::time_point now) const { return deadline_ <= now; }
  // Waiting for a request (its first or next) with no byte of it yet: the one to close when
  // connections run short.
  bool WaitingForRequest() const { return state_ == State::Reading && !started_; }
  Clock::time_point WaitingSince() const { return waitingSince_; }

  void Close() {
    if (closed_) return;
    closed_ = true;
    error_code ignored;
    sock_.close(ignored);
    Session* last = io_.sessions.back();
    io_.sessions[index_] = last;
    last->index_ = index_;
    io_.sessions.pop_back();
    srv_.connectionClosed();
  }

 private:
  enum class State { Reading, Handling, Writing, Lingering };

  void newRequest() {
    req_.clear();
    parser_.reset();
    parser_.emplace(req_, srv_.budget);
    // The header limit is enforced around put() (it must cover the request line too); the
    // parser's own limit is the same number as a second guard.
    parser_->header_limit(static_cast<std::uint32_t>(srv_.opts.headerLimit));
    parser_->body_limit(static_cast<std::uint64_t>(srv_.opts.bodyLimit));
    // One element per call: the header is looked at before any body byte is taken, and each chunk
    // line is parsed within its own limit.
    parser_->eager(false);
    headerUsed_ = 0;
    started_ = false;
    waitingSince_ = Clock::now();
    readDeadlineSet_ = false;
    pendingError_ = {};
    state_ = State::Reading;
  }

  // Parses what is buffered; reads more, dispatches a complete request or answers a bad one.
  void process() {
    error_code ec;
    while (!parser_->is_done()) {
      auto data = buf_.data();
      if (data.size() == 0) return readMore();
      started_ = true;
      if (!parser_->is_header_done()) {
        size_t allowed = srv_.opts.headerLimit - headerUsed_;
        size_t avail = std::min(data.size(), allowed);
        size_t n = parser_->put(asio::const_buffer(data.data(), avail), ec);
        buf_.consume(n);
        headerUsed_ += n;
        if (ec == bhttp::error::need_more) {
          if (avail == allowed) return fail(bhttp::error::header_limit);
          return readMore();
        }
        if (ec) return fail(ec);
        if (parser_->is_header_done() && onHeader()) return;
      } else {
        // Chunk lines and the trailer are framing: each gets the header block's limit of its own.
        bool chunked = parser_->chunked();
        size_t window = chunked ? std::min(data.size(), srv_.opts.headerLimit) : data.size();
        size_t n = parser_->put(asio::const_buffer(data.data(), window), ec);
        buf_.consume(n);
        if (ec == bhttp::error::need_more) {
          if (chunked && n == 0 && window == srv_.opts.headerLimit) return fail(bhttp::error::header_limit);
          return readMore();
        }
        if (ec) return fail(ec);
      }
    }
    dispatch();
  }

  // The header is complete. Refuses what cannot be framed or served, answers at once a request
  // whose body no route would read, or asks for the body. True when the request was handed on.
  bool onHeader() {
    if (req_.version >= 11 && req_.hosts != 1) {
      failWith(NewError(400, req_.hosts == 0 ? "missing required Host header" : "too many Host headers"));
      return true;
    }
    if (!req_.transferCoding.empty()) {
      if (Error err = checkTransferCoding(req_.transferCoding)) {
        failWith(err);
        return true;
      }
    }
    if (parser_->is_done()) return false;  // no body
    ctx_.Reset();
    ctx_.SetRequest(req_.method, req_.target, {}, {}, {});
    if (!srv_.app.TakesBody(ctx_)) {
      // Answered without its body, which is then read and dropped before the connection closes.
      parser_->DiscardBody();
      keepAlive_ = false;
      lingerAfter_ = true;
      headOnly_ = req_.method == "HEAD";
      handOff();
      return true;
    }
    if (req_.expectContinue && req_.version >= 11 && buf_.size() == 0) {
      writeContinue();
      return true;
    }
    return false;
  }

  void readMore() {
    auto now = Clock::now();
    if (!started_) {
      if (srv_.shuttingDown.load(std::memory_order_acquire)) return Close();
      deadline_ = now + srv_.opts.idleTimeout;
    } else if (!readDeadlineSet_) {
      // Once its first byte came, the whole request must arrive within readTimeout.
      readDeadlineSet_ = true;
      deadline_ = now + srv_.opts.readTimeout;
    }
    if (!started_ && buf_.size() == 0) buf_.shrink_to_fit();  // nothing buffered: give its memory back
    sock_.async_read_some(buf_.prepare(started_ ? kReadChunk : kIdleReadChunk),
                          [self = shared_from_this()](error_code ec, size_t n) {
      self->onRead(ec, n);
    });
  }

  void onRead(const error_code& ec, size_t n) {
    if (closed_) return;
    if (ec) return Close();  // peer gone, reset or timed out; nothing to answer
    buf_.commit(n);
    process();
  }

  void writeContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(sock_, asio::const_buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](error_code ec, size_t) {
                        if (self->closed_) return;
                        if (ec) return self->Close();
                        self->process();
                      });
  }

  void fail(const error_code& ec) {
    if (parser_->OverBudget()) return failWith(NewError(503, "Service Unavailable"));
    failWith(parseError(ec));
  }

  void failWith(Error err) {
    pendingError_ = std::move(err);
    keepAlive_ = false;
    lingerAfter_ = true;
    headOnly_ = false;
    handOff();
  }

  void dispatch() {
    keepAlive_ = parser_->keep_alive();
    lingerAfter_ = false;
    headOnly_ = req_.method == "HEAD";
    parser_->ReleaseBudget();
    handOff();
  }

  std::string clientAddress() const {
    const TrustedProxies* proxies = srv_.opts.trustedProxies.get();
    if (!proxies || proxies->Empty()) return remoteIp_;
    std::vector<std::string_view> forwarded;
    for (const auto& [name, value] : req_.headers)
      if (detail::EqualsNoCase(name, "X-Forwarded-For")) forwarded.push_back(value);
    return proxies->ClientAddress(remoteIp_, forwarded);
  }

  void handOff() {
    state_ = State::Handling;
    deadline_ = Clock::time_point::max();
    version_ = req_.version;
    ctx_.Reset();
    std::string client = clientAddress();
    ctx_.SetRequest(std::move(req_.method), std::move(req_.target), std::move(req_.headers), std::move(req_.body),
                    std::move(client));
    // The body holds the session, so the first-wait hook may refer to it plainly.
    task_ = io_.loop.Spawn([self = shared_from_this()] { self->handle(); },
                           [self = shared_from_this()] { self->handled(); }, [this] { watchPeer(); });
  }

  // While the handlers wait, a client that is gone ends their work at their next wait. Gone means
  // a reset or an error on the socket: a client that only shut its sending side (end of stream)
  // may still be reading, and gets its answer. Armed at the handlers' first wait: an answer made
  // without waiting (OPTIONS, a fixed text) is written before any close could be seen.
  void watchPeer() {
    if (buf_.size() > 0 || lingerAfter_) return;  // more bytes are here already, or it closes anyway
    watching_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
      Session& s = *self;
      if (ec || s.closed_ || s.state_ != State::Handling) return;
      s.watching_ = false;
      char probe;
      ssize_t n = ::recv(s.sock_.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return s.clientGone();
      if (n == 0) s.watchReset();  // half-closed
    });
  }

  // After the client's end of stream, only a reset (an error or hang-up on the socket) says it
  // is gone.
  void watchReset() {
    pollfd p{sock_.native_handle(), POLLIN, 0};
    // A reset that came before this wait began would not wake it.
    if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLHUP))) return clientGone();
    watching_ = true;
    sock_.async_wait(tcp::socket::wait_error, [self = shared_from_this()](error_code ec) {
      Session& s = *self;
      if (ec || s.closed_ || s.state_ != State::Handling) return;
      s.watching_ = false;
      s.watchReset();  // out-of-band data wakes it too: look again
    });
  }

  void clientGone() {
    ctx_.SetClientGone(ErrClientGone);
    task_->Cancel(ErrClientGone);
  }

  void handled() {
    task_.reset();
    if (watching_) {
      watching_ = false;
      error_code ignored;
      sock_.cancel(ignored);
    }
    // Nobody reads the answer of a client that is gone, and whatever its handlers made of their
    // cancelled waits is no answer to anything.
    if (ctx_.ClientGone()) return Close();
    write();
  }

  // On the coroutine.
  void handle() {
    try {
      if (pendingError_)
        srv_.app.HandleError(ctx_, pendingError_);
      else
        srv_.app.Handle(ctx_);
      if (detail::ToLower(ctx_.ResponseHeader("Connection")).find("close") != std::string::npos) keepAlive_ = false;
      if (srv_.shuttingDown.load(std::memory_order_acquire)) keepAlive_ = false;
      if (ctx_.Stream() && !headOnly_ && bodyAllowed(ctx_.StatusCode())) return stream();
      serializeHead(ctx_, keepAlive_, version_, head_);
    } catch (...) {
      // Out of memory or a broken error handler: a bare 500 is still an answer.
      ctx_.MutableResponseBody().clear();
      keepAlive_ = false;
      head_.clear();
      appendStatusLine(head_, 500);
      head_ += "Content-Length: 0\r\nConnection: close\r\n\r\n";
    }
  }

  // On the coroutine: the head, then the body as the handler's writer gives it, each piece written
  // before the next is asked for; the connection closes after it.
  class Streamer final : public StreamWriter {
   public:
    explicit Streamer(Session& s) : s_(s) {}
    Error Write(std::string_view bytes) override {
      if (bytes.empty()) return {};
      if (s_.closed_) return ErrClientGone;
      auto done = std::make_shared<async::Event>();
      auto result = std::make_shared<error_code>();
      auto data = std::make_shared<std::string>(bytes);
      asio::async_write(s_.sock_, asio::buffer(*data),
                        [self = s_.shared_from_this(), done, result, data](error_code ec, size_t) {
                          *result = ec;
                          done->Set();
                        });
      Error err = done->WaitUntil(async::Clock::now() + s_.srv_.opts.writeTimeout);
      if (err) {
        // A write left pending would finish into a closed answer: end the connection.
        error_code ignored;
        s_.sock_.cancel(ignored);
        s_.streamBroken_ = true;
        return errors::Is(err, async::ErrTimedOut) ? NewError(408, "client took nothing within the write limit") : err;
      }
      if (*result) {
        s_.streamBroken_ = true;
        return ErrClientGone;
      }
      return {};
    }

   private:
    Session& s_;
  };

  void stream() {
    keepAlive_ = false;
    streamed_ = true;
    serializeHead(ctx_, false, version_, head_);
    StreamBody body = ctx_.Stream();
    Streamer out(*this);
    std::string head = std::move(head_);
    head_.clear();
    if (out.Write(head)) return;
    // A shutdown ends the stream at once rather than at its deadline.
    async::DrainScope scope(std::chrono::hours(24 * 365));
    (void)body(out);
  }

  void write() {
    if (closed_) return;
    if (streamed_) {
      streamed_ = false;
      if (streamBroken_) return Close();
      error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_send, ignored);
      return Close();
    }
    state_ = State::Writing;
    deadline_ = Clock::now() + srv_.opts.writeTimeout;
    bool bodyWanted = !headOnly_ && bodyAllowed(ctx_.StatusCode());
    if (const FileRange* file = ctx_.ResponseFile(); file && bodyWanted && file->length > 0) {
      headSent_ = 0;
      fileOffset_ = static_cast<off_t>(file->offset);
      fileLeft_ = file->length;
      return sendFile();
    }
    const std::string& body = ctx_.ResponseBody();
    bool withBody = bodyWanted && !body.empty();
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_), asio::buffer(body.data(), withBody ? body.size() : 0)};
    asio::async_write(sock_, bufs, [self = shared_from_this()](error_code ec, size_t) { self->onWrite(ec); });
  }

  // The head, then the body straight from the file (the kernel copies from its page cache). A full
  // socket buffer parks the connection on the socket; a large body gives the thread to the other
  // connections after each kFileTurnBytes.
  void sendFile() {
    if (closed_) return;
    if (!sock_.native_non_blocking()) {
      error_code ec;
      sock_.native_non_blocking(true, ec);
      if (ec) return Close();
    }
    int sock = sock_.native_handle();
    while (headSent_ < head_.size()) {
      // MSG_MORE: the head leaves in the same segments as the body's first bytes.
      ssize_t n = ::send(sock, head_.data() + headSent_, head_.size() - headSent_, MSG_NOSIGNAL | MSG_MORE);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return waitWritable();
        return Close();
      }
      headSent_ += static_cast<size_t>(n);
    }
    const FileRange& file = *ctx_.ResponseFile();
    size_t turn = 0;
    while (fileLeft_ > 0) {
      if (turn >= kFileTurnBytes) {
        asio::post(io_.ioc, [self = shared_from_this()] { self->sendFile(); });
        return;
      }
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(fileLeft_, kFileTurnBytes - turn));
      ssize_t n = ::sendfile(sock, file.file->Fd(), &fileOffset_, chunk);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return waitWritable();
        return Close();
      }
      // The file shrank since it was measured: the promised length cannot be kept.
      if (n == 0) return Close();
      fileLeft_ -= static_cast<uint64_t>(n);
      turn += static_cast<size_t>(n);
    }
    // An idle keep-alive connection must not keep a replaced or removed file open.
    (void)ctx_.SendFileRange({});  // letting go of the file cannot fail
    onWrite({});
  }

  void waitWritable() {
    sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](error_code ec) {
      if (self->closed_) return;
      if (ec) return self->Close();
      self->sendFile();
    });
  }

  void onWrite(const error_code& ec) {
    if (closed_) return;
    if (ec) return Close();
    if (lingerAfter_ || (!keepAlive_ && buf_.size() > 0)) return linger();
    if (!keepAlive_) {
      error_code ignored;
      sock_.shutdown(tcp::socket::shutdown_send, ignored);
      return Close();
    }
    newRequest();
    process();  // a pipelined request may be buffered already
  }

  void linger() {
    state_ = State::Lingering;
    error_code ignored;
    sock_.shutdown(tcp::socket::shutdown_send, ignored);
    deadline_ = Clock::now() + kLingerTimeout;
    if (srv_.shuttingDown.load(std::memory_order_acquire)) return Close();
    drain();
  }

  void drain() {
    buf_.consume(buf_.size());
    sock_.async_read_some(buf_.prepare(kReadChunk), [self = shared_from_this()](error_code ec, size_t) {
      if (self->closed_) return;
      if (ec) return self->Close();
      self->drain();
    });
  }

  ServerCore& srv_;
  IoThread& io_;
  tcp::socket sock_;
  std::string remoteIp_;
  size_t index_ = 0;
  bool closed_ = false;

  State state_ = State::Reading;
  Clock::time_point deadline_ = Clock::time_point::max();
  boost::beast::flat_buffer buf_;
  Request req_;
  std::optional<RequestParser> parser_;
  size_t headerUsed_ = 0;
  bool started_ = false;          // some byte of the current request arrived
  bool readDeadlineSet_ = false;  // the readTimeout deadline of the current request is set
  Error pendingError_;  // answer this instead of running the stack
  Clock::time_point waitingSince_;  // since when it waits for its next request
  std::optional<async::Coroutine> task_;  // the handlers' coroutine while they run
  bool watching_ = false;                 // a wait for the peer's close is pending
  bool keepAlive_ = true;
  bool lingerAfter_ = false;
  bool headOnly_ = false;
  bool streamed_ = false;      // the answer was streamed by its handler's writer
  bool streamBroken_ = false;  // a write of the stream failed
  int version_ = 11;

  Ctx ctx_;
  std::string head_;
  size_t headSent_ = 0;   // of a file answer's head
  off_t fileOffset_ = 0;  // where a file answer's body goes on
  uint64_t fileLeft_ = 0;
};

// ---- Impl ----

namespace {

// Descriptors kept for the database pool (two a connection: its own and its loop watch's), files
// and outgoing calls when the connection cap comes from the descriptor limit.
constexpr size_t kDescriptorReserve = 260;
constexpr size_t kMinConnections = 16;

size_t connectionsForDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  size_t soft = static_cast<size_t>(lim.rlim_cur);
  return soft > kDescriptorReserve + kMinConnections ? soft - kDescriptorReserve : kMinConnections;
}

int chooseIoThreads(int requested) {
  if (requested > 0) return requested;
  return static_cast<int>(async::CoresAvailable());
}

}  // namespace

ServerCore::ServerCore(App& a, ServerOptions o) : app(a), opts(o) {
  connectionCap = opts.maxConnections > 0 ? opts.maxConnections : connectionsForDescriptorLimit();
  int n = chooseIoThreads(opts.ioThreads);
  for (int i = 0; i < n; ++i) io.push_back(std::make_unique<IoThread>());
}

ServerCore::~ServerCore() {
  shuttingDown.store(true, std::memory_order_release);
  stopLoops();
  // The loops' destructors end coroutines still parked, through their waits; their sessions are
  // closed already, so nothing is written any more.
  error_code ignored;
  if (acceptor) acceptor->close(ignored);
}

void ServerCore::stopLoops() {
  for (auto& t : io) {
    if (!t->thread.joinable()) continue;
    IoThread* tp = t.get();
    tp->loop.Post([this, tp] {
      if (tp == io[0].get()) closeAcceptor();
      tp->sweepTimer.cancel();
      tp->loop.CancelWaits(async::ErrDeadlineExceeded);
      while (!tp->sessions.empty()) tp->sessions.back()->Close();
      tp->loop.Stop();
    });
  }
  for (auto& t : io)
    if (t->thread.joinable()) t->thread.join();
}

void ServerCore::connectionClosed() {
  if (open.fetch_sub(1, std::memory_order_acq_rel) == 1 && shuttingDown.load(std::memory_order_acquire)) {
    std::lock_guard lock(mu);
    allClosed.notify_all();
  }
}

bool ServerCore::waitClosed(Clock::time_point deadline) {
  std::unique_lock lock(mu);
  return allClosed.wait_until(lock, deadline, [&] { return open.load(std::memory_order_acquire) == 0; });
}

void ServerCore::startAccept() {
  IoThread& target = *io[nextIo];
  nextIo = (nextIo + 1) % io.size();
  acceptor->async_accept(target.ioc, [this, &target](error_code ec, tcp::socket sock) {
    if (ec == asio::error::operation_aborted || !acceptor->is_open()) return;
    if (ec) {
      // Running out of descriptors or memory passes; anything else means the listener is broken.
      bool temporary = ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
                       ec == asio::error::no_memory || ec == asio::error::connection_aborted ||
                       ec == asio::error::interrupted || ec == asio::error::try_again ||
                       ec.value() == ENFILE || ec.value() == EPROTO || ec.value() == EPERM;
      if (!temporary) return finishServe(errors::New(fmt::format("accept tcp {}: {}", listenAddress, ec.message())));
      logLimited("http: Accept error: {}; retrying in {}ms", ec.message(), kAcceptRetryDelay.count());
      auto timer = std::make_shared<asio::steady_timer>(io[0]->ioc, kAcceptRetryDelay);
      timer->async_wait([this, timer](error_code) {
        if (!shuttingDown.load(std::memory_order_acquire)) startAccept();
      });
      return;
    }
    if (shuttingDown.load(std::memory_order_acquire)) {
      error_code ignored;
      sock.close(ignored);
      return;
    }
    onAccept(target, std::move(sock));
    startAccept();
  });
}

void ServerCore::onAccept(IoThread& target, tcp::socket sock) {
  error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  auto remote = sock.remote_endpoint(ec);
  if (ec) return;  // the peer is gone already
  std::string ip = remote.address().to_string();
  open.fetch_add(1, std::memory_order_acq_rel);
  // The socket belongs to the target thread's io_context already; the session starts there.
  asio::post(target.ioc, [this, &target, sock = std::move(sock), ip = std::move(ip)]() mutable {
    if (static_cast<size_t>(open.load(std::memory_order_acquire)) > connectionCap && !closeLongestWaiting(target)) {
      logLimited("http: connection limit of {} reached; refusing a connection", connectionCap);
      error_code ignored;
      sock.close(ignored);
      connectionClosed();
      return;
    }
    std::make_shared<Session>(*this, target, std::move(sock), std::move(ip))->Start();
  });
}

bool ServerCore::closeLongestWaiting(IoThread& t) {
  Session* oldest = nullptr;
  for (Session* s : t.sessions)
    if (s->WaitingForRequest() && (!oldest || s->WaitingSince() < oldest->WaitingSince())) oldest = s;
  if (!oldest) return false;
  oldest->Close();
  return true;
}

template <class... Args>
void ServerCore::logLimited(fmt::format_string<Args...> f, Args&&... args) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t last = lastLimitLog.load(std::memory_order_relaxed);
  if (now <= last || !lastLimitLog.compare_exchange_strong(last, now)) return;
  logger::Print(fmt::format(f, std::forward<Args>(args)...));
}

void ServerCore::closeAcceptor() {
  std::lock_guard lock(mu);
  error_code ignored;
  if (acceptor) acceptor->close(ignored);
}

void ServerCore::sweep(IoThread& t) {
  auto now = Clock::now();
  if (&t == io[0].get()) detail::OpenFiles::Shared().DropIdle();
  // Close() moves the last session into the freed place; walking downwards visits each once.
  for (size_t i = t.sessions.size(); i-- > 0;) {
    if (i >= t.sessions.size()) continue;
    if (t.sessions[i]->Expired(now)) t.sessions[i]->Close();
  }
  t.sweepTimer.expires_after(kSweepInterval);
  t.sweepTimer.async_wait([this, &t](error_code ec) {
    if (!ec) sweep(t);
  });
}

void ServerCore::finishServe(Error err) {
  std::lock_guard lock(mu);
  if (done) return;
  done = true;
  fatal = std::move(err);
  serveDone.notify_all();
}

// ---- Server ----

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

Server::Server(App& app, ServerOptions opts) : impl_(std::make_unique<Impl>(app, opts)) {}

Server::~Server() = default;

errors::Error Server::Bind(const std::string& host, uint16_t port) {
  std::lock_guard lock(impl_->mu);
  impl_->listenAddress = fmt::format("{}:{}", host, port);
  if (impl_->bound) return errors::New(fmt::format("listen tcp {}: already listening", impl_->listenAddress));
  asio::io_context& ioc = impl_->io[0]->ioc;
  error_code ec;
  tcp::endpoint ep;
  if (host.empty()) {
    ep = tcp::endpoint(asio::ip::address_v4::any(), port);
  } else {
    tcp::resolver resolver(ioc);
    auto results = resolver.resolve(tcp::v4(), host, std::to_string(port), tcp::resolver::numeric_service, ec);
    if (ec || results.empty())
      return errors::New(fmt::format("listen tcp {}: lookup {}: {}", impl_->listenAddress, host,
                                     ec ? ec.message() : std::string("no IPv4 address")));
    ep = results.begin()->endpoint();
  }
  tcp::acceptor acc(ioc);
  acc.open(tcp::v4(), ec);
  if (ec) return errors::New(fmt::format("listen tcp {}: socket: {}", impl_->listenAddress, ec.message()));
  acc.set_option(tcp::acceptor::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return errors::New(fmt::format("listen tcp {}: bind: {}", impl_->listenAddress, ec.message()));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return errors::New(fmt::format("listen tcp {}: listen: {}", impl_->listenAddress, ec.message()));
  impl_->port = acc.local_endpoint(ec).port();
  impl_->acceptor.emplace(std::move(acc));
  impl_->bound = true;
  return {};
}

uint16_t Server::Port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

errors::Error Server::Serve() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.bound) return errors::New("http: Serve called before Bind");
    if (s.serving) return errors::New("http: Serve called twice");
    if (s.shuttingDown.load()) return {};
    s.serving = true;
    asio::post(s.io[0]->ioc, [&s] { s.startAccept(); });
    for (auto& t : s.io) {
      IoThread* tp = t.get();
      asio::post(tp->ioc, [&s, tp] { s.sweep(*tp); });
      tp->thread = std::thread([&s, tp] {
        // sendfile has no flag against SIGPIPE: a client gone mid-body must give EPIPE, not end
        // the process.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        try {
          tp->loop.Run();
        } catch (const std::exception& e) {
          // Our completion handlers do not throw; should one do so, the listener is not sound.
          s.finishServe(errors::New(fmt::format("http: I/O thread failed: {}", e.what())));
        }
      });
    }
  }
  std::unique_lock lock(s.mu);
  s.serveDone.wait(lock, [&] { return s.done; });
  return s.fatal;
}

errors::Error Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    s.shuttingDown.store(true, std::memory_order_release);
    if (!s.serving) {
      error_code ignored;
      if (s.acceptor) s.acceptor->close(ignored);
      s.done = true;
      s.serveDone.notify_all();
      return {};
    }
  }
  asio::post(s.io[0]->ioc, [&s] { s.closeAcceptor(); });
  // Work that may be cut short (mail sent during a request) ends before the deadline, so that its
  // request still answers in time.
  for (auto& t : s.io) t->loop.Drain(deadline);
  for (auto& t : s.io) {
    asio::post(t->ioc, [tp = t.get()] {
      // Close() reorders the list; walk downwards.
      for (size_t i = tp->sessions.size(); i-- > 0;)
        if (i < tp->sessions.size()) tp->sessions[i]->CloseIfIdle();
    });
  }
  Error result;
  if (!s.waitClosed(deadline)) {
    result = async::ErrDeadlineExceeded;
    for (auto& t : s.io) t->loop.CancelWaits(async::ErrDeadlineExceeded);
    s.waitClosed(Clock::now() + kCancelGrace);
  }
  s.stopLoops();
  s.finishServe({});
  return result;
}

}  // namespace http
