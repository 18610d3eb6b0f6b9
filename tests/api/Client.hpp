// A small blocking HTTP/1.1 client over a POSIX socket for driving the real server in tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testhttp {

struct Reply {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of a header (case-insensitive), empty when absent.
  std::string Header(const std::string& name) const;
};

class Client {
 public:
  Client(std::string host, uint16_t port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One request on the kept connection (opened on first use, reopened when the server closed it).
  Reply Do(const std::string& method, const std::string& target,
           const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = "");
  Reply Get(const std::string& target, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    return Do("GET", target, headers);
  }
  // Raw bytes in, the raw answer up to the end of the first response (or close) out.
  Reply Raw(const std::string& bytes);
  // The X-Forwarded-For address that Do sends unless the request names one itself.
  const std::string& ForwardedFor() const { return forwardedFor_; }
  // Another one; empty: none (the server sees the bare peer).
  void SetForwardedFor(std::string address) { forwardedFor_ = std::move(address); }

 private:
  void connect();
  void close();
  Reply readReply(bool headOnly);
  std::string host_;
  uint16_t port_;
  int fd_ = -1;
  std::string buffered_;
  std::string forwardedFor_;
};

// n requests, each from a client of its own on 127.0.0.1:port that is connected first (GET /health)
// and then let go together with the others, so that they reach the server at the same moment.
// The replies in the order of i.
std::vector<Reply> AllAtOnce(uint16_t port, int n, const std::function<Reply(Client& c, int i)>& request);

}  // namespace testhttp
