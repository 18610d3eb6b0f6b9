// A TCP forwarder on 127.0.0.1 (or another local IPv4 address) to a target port on 127.0.0.1, for tests of an unreachable or vanishing peer.
// Its port is bound at once but refuses connections until Listen(); DropAll() cuts every open
// connection, and SetRefusing(true) (or RefuseNext) closes new ones straight after accepting them;
// SetHolding(true) keeps new ones open without forwarding them (a server that never answers).
// A tap (SetTap) sees what clients send and may answer in the target's place.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace testsupport {

// One per forwarded connection, called on its pump thread with each chunk the client sent.
class Tap {
 public:
  virtual ~Tap() = default;
  // What goes on to the target is appended to toTarget, what the client gets instead to toClient.
  virtual void FromClient(std::string_view bytes, std::string& toTarget, std::string& toClient) = 0;
};

class TcpForwarder {
 public:
  explicit TcpForwarder(int targetPort, const char* listenAddress = "127.0.0.1");
  ~TcpForwarder();
  TcpForwarder(const TcpForwarder&) = delete;
  TcpForwarder& operator=(const TcpForwarder&) = delete;

  int Port() const { return port_; }
  // Starts accepting (connections made before were refused).
  void Listen();
  void SetRefusing(bool refusing) { refusing_ = refusing; }
  // Connections accepted from now on are held: open, never forwarded, never answered.
  void SetHolding(bool holding) { holding_ = holding; }
  // Held connections that the other side has not closed yet.
  size_t Held();
  // Connections forwarded so far.
  size_t Forwarded() const { return forwarded_; }
  // Closes the next n connections straight after accepting them, as a balancer does whose node
  // went away.
  void RefuseNext(int n) { refuseNext_ = n; }
  // Closes every forwarded connection on both sides.
  void DropAll();
  // Connections accepted from now on get a tap of their own from make (none: bytes pass as they are).
  void SetTap(std::function<std::unique_ptr<Tap>()> make);

 private:
  void acceptLoop();
  void pump(int client, int server, std::unique_ptr<Tap> tap);

  int targetPort_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> refusing_{false};
  std::atomic<bool> holding_{false};
  std::atomic<int> refuseNext_{0};
  std::atomic<size_t> forwarded_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;  // both sockets of every live pair
  std::vector<int> held_;
  std::vector<std::thread> pumps_;
  std::function<std::unique_ptr<Tap>()> makeTap_;  // guarded by mu_
};

}  // namespace testsupport
