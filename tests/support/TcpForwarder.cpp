// Byte-for-byte forwarding between accepted connections and the target, one thread per pair.
#include "support/TcpForwarder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace {

// Accepts connections on a port the kernel picks and relays bytes between each client and the
// target on loopback. The constructor binds and learns the port, Listen() starts one acceptor
// thread, and acceptLoop() closes, holds or pairs each new connection with a target socket,
// handing every pair to a pump thread of its own. The acceptor, the pumps and the callers share
// the descriptor lists, the thread list and the tap factory under mu_, while the mode switches are
// atomics.
constexpr int kBacklog = 64;
constexpr size_t kChunk = 64 * 1024;

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// send() may take only part of the data: if 10000 of 65536 bytes go out, the loop goes on with the
// other 55536. MSG_NOSIGNAL turns a vanished peer into a false return instead of a SIGPIPE that
// would end the test process. Zero bytes succeed without a call.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpForwarder::TcpForwarder(int targetPort, const char* listenAddress) : targetPort_(targetPort) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) fail("socket");
  int on = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Port 0 lets the kernel choose a free port, which getsockname() reads back below; inet_pton()
  // replaces only the address.
  sockaddr_in a = loopback(0);
  if (::inet_pton(AF_INET, listenAddress, &a.sin_addr) != 1) throw std::runtime_error("not an IPv4 address");
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fail("bind");
  socklen_t len = sizeof a;
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) fail("getsockname");
  port_ = ntohs(a.sin_port);
}

void TcpForwarder::Listen() {
  if (::listen(listenFd_, kBacklog) != 0) fail("listen");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void TcpForwarder::acceptLoop() {
  for (;;) {
    int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // shut down
    }
    if (stopping_) {
      ::close(c);
      return;
    }
    // Only the acceptor counts down. After RefuseNext(2) the first two connections find 2 and 1
    // and are closed, the third finds 0 and passes; the load in front keeps the counter from
    // sinking below zero. While refusing_ is set, the count is not used up.
    if (refusing_ || (refuseNext_.load() > 0 && refuseNext_.fetch_sub(1) > 0)) {
      ::close(c);
      continue;
    }
    if (holding_) {
      std::lock_guard lk(mu_);
      held_.push_back(c);
      continue;
    }
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(targetPort_);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      if (s >= 0) ::close(s);
      ::close(c);
      continue;
    }
    std::lock_guard lk(mu_);
    ++forwarded_;
    open_.push_back(c);
    open_.push_back(s);
    // The factory runs with mu_ held, so it must not call SetTap(), Held() or DropAll() on this
    // forwarder, which would deadlock.
    std::unique_ptr<Tap> tap = makeTap_ ? makeTap_() : nullptr;
    pumps_.emplace_back([this, c, s, t = std::move(tap)]() mutable { pump(c, s, std::move(t)); });
  }
}

void TcpForwarder::SetTap(std::function<std::unique_ptr<Tap>()> make) {
  std::lock_guard lk(mu_);
  makeTap_ = std::move(make);
}

void TcpForwarder::pump(int client, int server, std::unique_ptr<Tap> tap) {
  std::vector<char> buf(kChunk);
  std::string toTarget, toClient;
  pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  for (;;) {
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      // Hang-ups and errors also set revents, and recv() then reports them as 0 or -1, so they
      // need no branch of their own.
      if (fds[i].revents == 0) continue;
      ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      // End of stream on either side ends the whole pair; there is no half-closed state.
      if (n <= 0) {
        done = true;
      } else if (i == 0 && tap) {
        toTarget.clear();
        toClient.clear();
        tap->FromClient(std::string_view(buf.data(), static_cast<size_t>(n)), toTarget, toClient);
        done = !sendAll(server, toTarget.data(), toTarget.size()) || !sendAll(client, toClient.data(), toClient.size());
      } else if (!sendAll(fds[1 - i].fd, buf.data(), static_cast<size_t>(n))) {
        done = true;
      }
    }
    if (done) break;
  }
  // Closing and unlisting happen under one lock, so DropAll() cannot shut down a descriptor number
  // that has already been reused.
  std::lock_guard lk(mu_);
  for (int fd : {client, server}) {
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
  }
}

size_t TcpForwarder::Held() {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (int fd : held_) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // Closed by the other side: end of stream or reset.
    bool closed = ::poll(&p, 1, 0) > 0 && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
    if (!closed) ++n;
  }
  return n;
}

void TcpForwarder::DropAll() {
  std::lock_guard lk(mu_);
  for (int fd : open_) ::shutdown(fd, SHUT_RDWR);  // the pump sees the end and closes both
}

TcpForwarder::~TcpForwarder() {
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);  // wakes accept()
  // The acceptor must be gone before DropAll(), or it could still add a pair that nobody cuts and
  // whose pump would block the joins below.
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listenFd_);
  DropAll();
  for (int fd : held_) ::close(fd);
  std::vector<std::thread> pumps;
  {
    // The threads are moved out so that the joins run without mu_, which each pump needs to
    // finish.
    std::lock_guard lk(mu_);
    pumps.swap(pumps_);
  }
  for (std::thread& t : pumps) t.join();
}

}  // namespace testsupport
