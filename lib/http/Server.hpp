// HTTP/1.1 listener over the App: parser limits, keep-alive, each request's handlers on a
// coroutine of the I/O thread that read it, graceful shutdown with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/Error.hpp"
#include "http/App.hpp"
#include "http/Proxies.hpp"

namespace http {

struct ServerOptions {
  static constexpr size_t kBodyLimit = 4 * 1024 * 1024;  // larger bodies: 413
  static constexpr size_t kHeaderLimit = 4096;           // request line + headers; larger: 431
  size_t bodyLimit = kBodyLimit;
  size_t headerLimit = kHeaderLimit;
  int ioThreads = 0;  // 0: one per core this process may use
  // Bytes that partly received request bodies may hold in all; a body that would pass it is
  // answered 503 and its connection closed.
  static constexpr size_t kBodyBudget = 256 * 1024 * 1024;
  size_t bodyBudget = kBodyBudget;
  // Open connections at most; 0: the descriptor limit less a reserve for the database, files and
  // outgoing calls. At the cap a new connection replaces the one that has waited longest for a
  // request.
  size_t maxConnections = 0;
  // How long a request may take to arrive once its first byte came.
  std::chrono::seconds readTimeout{30};
  // How long an idle keep-alive connection stays open.
  std::chrono::seconds idleTimeout{60};
  // How long writing one answer may take.
  std::chrono::seconds writeTimeout{60};
  // Peers whose X-Forwarded-For names the client (Ctx::IP); none: the peer is the client.
  std::shared_ptr<const TrustedProxies> trustedProxies;
};

class Server {
 public:
  // The App must outlive the Server; its route stack must not change once serving began.
  Server(App& app, ServerOptions opts = {});
  // Closes every connection and ends the handlers still running (their waits fail). Serve must
  // have returned.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Resolves and binds host:port (IPv4 only) and starts listening. Port 0 picks a free port.
  errors::Error Bind(const std::string& host, uint16_t port);
  // The bound port (after Bind).
  uint16_t Port() const;
  // Serves until Shutdown; returns an error when serving failed (not bound, or the listener
  // broke), success once Shutdown has finished (also when it gave up at its deadline).
  errors::Error Serve();
  // Stops accepting, tells the loops they drain until the deadline (work in an async::DrainScope,
  // mail during a request, ends before it), closes idle connections and waits until none is open
  // (told by the last one to close); a connection whose request is running is closed once its
  // answer is written. At the deadline the waits of the handlers still running (pool work
  // included) fail with "context deadline exceeded", their answers get a short grace to be
  // written, then every connection is closed and the same error is returned. Either way the I/O
  // threads have ended when it returns. May be called from any thread, also before or without
  // Serve.
  errors::Error Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
