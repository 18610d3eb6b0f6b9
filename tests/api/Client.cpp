// Blocking test client.
#include "api/Client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <stdexcept>
#include <strings.h>
#include <thread>

namespace testhttp {

namespace {
// A test that hangs on a server fault fails instead of blocking the whole run.
constexpr int kReceiveTimeoutSeconds = 30;
}  // namespace

// The first match in arrival order wins. A header that is present but empty looks the same as an
// absent one.
std::string Reply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

namespace {
// Each client a forwarded address of its own (10.0.0.1, 10.0.0.2, ...), so that a server that
// trusts the loopback as its proxy tells the tests' clients apart, as it would real ones.
std::string nextForwardedFor() {
  // Atomic because AllAtOnce builds its clients on several threads, and no two of them may draw
  // the same number.
  static std::atomic<uint32_t> n{0};
  uint32_t i = ++n;
  return "10." + std::to_string((i >> 16) & 0xFF) + "." + std::to_string((i >> 8) & 0xFF) + "." +
         std::to_string(i & 0xFF);
}
}  // namespace

Client::Client(std::string host, uint16_t port)
    : host_(std::move(host)), port_(port), forwardedFor_(nextForwardedFor()) {}
Client::~Client() { close(); }

// host_ has to be a dotted IPv4 address, since inet_pton looks up no names.
void Client::connect() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  timeval tv{kReceiveTimeoutSeconds, 0};
  // When the time runs out, recv returns -1, which readReply treats like a closed connection.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close();
    throw std::runtime_error("connect failed: " + std::string(strerror(errno)));
  }
  // Bytes left from an earlier connection would otherwise be read as the start of the next answer.
  buffered_.clear();
}

// Can be called repeatedly: -1 marks the client as unconnected, and Do then opens a new socket.
void Client::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Reply Client::Do(const std::string& method, const std::string& target,
                 const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n";
  bool forwarded = false;
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
    forwarded = forwarded || strcasecmp(k.c_str(), "X-Forwarded-For") == 0;
  }
  if (!forwarded && !forwardedFor_.empty()) req += "X-Forwarded-For: " + forwardedFor_ + "\r\n";
  // An empty POST or PUT still states a length of 0; other methods without a body send no length.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd_ < 0) connect();
    // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising
    // SIGPIPE, which would end the test process. A short send counts as a failure too.
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      Reply r = readReply(method == "HEAD");
      // Status 0 means that the connection ended before a complete head arrived.
      if (r.status != 0) return r;
    }
    close();  // the server closed a kept connection: once more on a new one
  }
  throw std::runtime_error("no answer from the server");
}

// Takes a fresh connection and drops it afterwards, so that arbitrary bytes cannot disturb a later
// request. Unlike Do it does not retry: without a complete head the reply has status 0.
Reply Client::Raw(const std::string& bytes) {
  close();
  connect();
  if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) throw std::runtime_error("send failed");
  Reply r = readReply(false);
  close();
  return r;
}

// Takes one answer off the connection. Bytes received beyond it stay in buffered_, where the next
// call looks first.
Reply Client::readReply(bool headOnly) {
  auto fill = [&]() -> bool {
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buffered_.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = buffered_.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return {};
  Reply r;
  std::string head = buffered_.substr(0, end);
  buffered_.erase(0, end + 4);
  size_t lineEnd = head.find("\r\n");
  std::string statusLine = head.substr(0, lineEnd);
  size_t sp1 = statusLine.find(' ');
  // For "HTTP/1.1 200 OK" sp1 is 8, so the code stands at 9 to 11 and the reason starts at 13.
  r.status = std::stoi(statusLine.substr(sp1 + 1, 3));
  r.reason = statusLine.size() > sp1 + 5 ? statusLine.substr(sp1 + 5) : "";
  size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), v);
    }
    pos = e + 2;
  }
  // These answers never carry a body, whatever their headers say.
  if (headOnly || r.status == 304 || r.status == 204 || r.status / 100 == 1) return r;
  std::string len = r.Header("Content-Length");
  if (!len.empty()) {
    size_t want = std::stoul(len);
    while (buffered_.size() < want)
      if (!fill()) break;
    // When the connection ended early, the body is shorter than announced.
    r.body = buffered_.substr(0, want);
    buffered_.erase(0, std::min(want, buffered_.size()));
  } else if (strcasecmp(r.Header("Transfer-Encoding").c_str(), "chunked") == 0) {
    while (true) {
      size_t le;
      while ((le = buffered_.find("\r\n")) == std::string::npos)
        if (!fill()) return r;
      size_t size = std::stoul(buffered_.substr(0, le), nullptr, 16);
      // A chunk is its size line, the data and a CRLF after each: for "5", CRLF, "hello", CRLF, le
      // is 1 and 10 bytes are needed.
      while (buffered_.size() < le + 2 + size + 2)
        if (!fill()) return r;
      r.body += buffered_.substr(le + 2, size);
      buffered_.erase(0, le + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    // With neither a length nor chunks, the body ends where the connection does.
    while (fill()) {
    }
    r.body = std::move(buffered_);
    buffered_.clear();
    close();
  }
  if (strcasecmp(r.Header("Connection").c_str(), "close") == 0) close();
  return r;
}

std::vector<Reply> AllAtOnce(uint16_t port, int n, const std::function<Reply(Client& c, int i)>& request) {
  std::latch start(n);
  // Sized beforehand, so that each thread writes an element of its own without a lock.
  std::vector<Reply> replies(static_cast<size_t>(n));
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      Client c("127.0.0.1", port);
      c.Get("/health");
      // Holds each thread until all n have connected; the /health request before it keeps
      // connection setup out of the race.
      start.arrive_and_wait();
      replies[static_cast<size_t>(i)] = request(c, i);
    });
  for (auto& t : threads) t.join();
  return replies;
}

}  // namespace testhttp
