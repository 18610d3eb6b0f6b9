// HTTP/1.1 listener over the App: parser limits, keep-alive, handlers run off the I/O threads,
// graceful shutdown with a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "errors/Error.hpp"
#include "http/App.hpp"

namespace http {

struct ServerOptions {
  static constexpr size_t kBodyLimit = 4 * 1024 * 1024;  // larger bodies: 413
  static constexpr size_t kHeaderLimit = 4096;           // request line + headers; larger: 431
  size_t bodyLimit = kBodyLimit;
  size_t headerLimit = kHeaderLimit;
  int ioThreads = 0;  // 0: a choice by core count (a quarter of the cores, 2 to 4)
  // How long a request may take to arrive once its first byte came.
  std::chrono::seconds readTimeout{30};
  // How long an idle keep-alive connection stays open.
  std::chrono::seconds idleTimeout{60};
  // How long writing one answer may take.
  std::chrono::seconds writeTimeout{60};

  // Handler threads: kept even when idle, at most (a handler may block for minutes, so the pool
  // grows whenever a request waits and no worker is free), and how long a worker above the
  // minimum may stay idle before it ends.
  static constexpr size_t kMinWorkers = 4;
  static constexpr size_t kMaxWorkers = 1024;
  size_t minWorkers = kMinWorkers;
  size_t maxWorkers = kMaxWorkers;
  std::chrono::seconds workerIdleExit{10};
};

class Server {
 public:
  // The App must outlive the Server; its route stack must not change once serving began.
  Server(App& app, ServerOptions opts = {});
  // Closes every connection and waits for handlers still running. Serve must have returned.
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
  // Stops accepting, closes idle connections and waits (looking every 100 ms) until none is open;
  // a connection whose request is running is closed once its answer is written. Returns
  // "context deadline exceeded" when connections are still open at the deadline (they go on
  // being served). May be called from any thread, also before or without Serve.
  errors::Error Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
