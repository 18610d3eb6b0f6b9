// A tiny blocking HTTP/1.1 client over a plain POSIX socket, for driving the server byte by byte
// (including malformed requests) in tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testhttp {

struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  const std::string* Find(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) != std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) return &v;
    }
    return nullptr;
  }
  std::string Header(std::string_view name) const {
    const std::string* v = Find(name);
    return v ? *v : std::string();
  }
  bool HasHeader(std::string_view name) const { return Find(name) != nullptr; }
};

class RawClient {
 public:
  // A failed read gives up after this long, so that a broken server fails a test instead of
  // hanging it.
  static constexpr int kReadTimeoutSeconds = 20;

  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{kReadTimeoutSeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // Reads one answer; nullopt when the connection ended or failed before a whole answer came.
  // headOnly: the answer to a HEAD request (Content-Length without a body).
  std::optional<Response> Read(bool headOnly = false) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Response r;
    std::string_view head(buf_.data(), end);
    size_t lineEnd = head.find("\r\n");
    std::string_view statusLine = head.substr(0, lineEnd);
    if (statusLine.size() < 12) return std::nullopt;
    r.status = std::stoi(std::string(statusLine.substr(9, 3)));
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view{} : head.substr(lineEnd + 2);
    while (!rest.empty()) {
      size_t e = rest.find("\r\n");
      std::string_view line = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e + 2);
      size_t colon = line.find(':');
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    buf_.erase(0, end + 4);
    size_t length = 0;
    std::string cl = r.Header("Content-Length");
    if (!cl.empty() && !headOnly && r.status != 204 && r.status != 304 && r.status / 100 != 1)
      length = std::stoul(cl);
    while (buf_.size() < length)
      if (!fill()) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // Whatever arrives until the server closes the connection (a body without a length).
  std::string ReadToEnd() {
    while (fill()) {
    }
    return std::exchange(buf_, std::string());
  }
  // At least n bytes past the head read so far (fewer when the connection ended first), taken.
  std::string ReadSome(size_t n) {
    while (buf_.size() < n)
      if (!fill()) break;
    return std::exchange(buf_, std::string());
  }

  // True when the server closed the connection (end of stream or reset) with nothing more sent.
  bool ReadsEof() {
    if (!buf_.empty()) return false;
    char c;
    for (;;) {
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) return true;
      if (n < 0) return errno == ECONNRESET;
      return false;
    }
  }

  // Waits until at least n bytes arrived, without parsing them (Read takes them later).
  bool Buffer(size_t n) {
    while (buf_.size() < n)
      if (!fill()) return false;
    return true;
  }

  // Everything that arrives until the server closes the connection; nullopt when it neither closes
  // nor sends within the read timeout.
  std::optional<std::string> ReadUntilClosed() {
    for (;;) {
      char tmp[65536];
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (n < 0 && errno == ECONNRESET)) return std::move(buf_);
      if (n < 0) return std::nullopt;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  // Shuts down our sending side (the server sees end of stream).
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }

  // Closes with a reset instead of an end of stream, as a client that gives up does.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool fill() {
    char tmp[16384];
    for (;;) {
      ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// "GET /path HTTP/1.1" with a Host header and the extra header lines given.
inline std::string RequestText(std::string_view method, std::string_view target, std::string_view extra = {},
                               std::string_view body = {}) {
  std::string s;
  s += method;
  s += " ";
  s += target;
  s += " HTTP/1.1\r\nHost: test\r\n";
  s += extra;
  if (!body.empty()) s += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  s += "\r\n";
  s += body;
  return s;
}

}  // namespace testhttp
