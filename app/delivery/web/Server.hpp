// The web server of the process: the middleware chain, the route tree, the error handler, and Run,
// which serves until SIGINT or SIGTERM and then shuts down within a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/config/Config.hpp"
#include "app/delivery/web/api/LangHandler.hpp"
#include "app/delivery/web/api/SettingsHandler.hpp"
#include "async/Ticker.hpp"
#include "errors/Error.hpp"
#include "http/App.hpp"
#include "http/Server.hpp"

namespace emailService {
class OutboxSender;
}
namespace translationJobService {
class Runner;
}
namespace catalogueService {
class Refresher;
}

namespace web {

class MetricsListener;

// Answers an error that no handler answered: its own HTTP status when it is a framework error,
// else 500, with {"error": its text}.
void customErrorHandler(http::Ctx& c, const errors::Error& err);

// How long shutdown waits for open connections.
inline constexpr std::chrono::seconds kShutdownDeadline{10};

class Server {
 public:
  Server(std::shared_ptr<http::App> app, std::shared_ptr<const config::Config> cfg);
  ~Server();

  // Installs the middleware chain and registers every route, once.
  errors::Error Setup();
  // Listens on the configured address until a stop signal, then shuts down. Reports a listener
  // that could not start.
  errors::Error Run();

  // Binds host:port (port 0: any free one) and serves in the background, the outbox's sender with
  // it; gives the bound port.
  errors::Result<uint16_t> Start(const std::string& host, uint16_t port);
  // Shuts the listener down within the deadline and waits for it, then stops the outbox's sender
  // (at once: what it was sending is taken again when its lease ends).
  errors::Error Stop(std::chrono::steady_clock::time_point deadline);

  http::App& App() { return *app_; }
  // The bound port of the operators' listener (METRICS_ADDR); 0 when none listens.
  uint16_t MetricsPort() const;

 private:
  std::shared_ptr<http::App> app_;
  std::shared_ptr<const config::Config> cfg_;
  // The route groups /api/v1, /api/v1/public and /api/v1/restricted, made by Setup.
  std::optional<http::Group> api_;
  std::optional<http::Group> public_;
  std::optional<http::Group> restricted_;
  std::unique_ptr<http::Server> listener_;
  std::thread serveThread_;
  std::mutex mu_;
  errors::Error serveErr_;
  std::atomic<bool> serveEnded_{false};

  // Started with the public listener when METRICS_ADDR names an address; a failure only warns.
  void startMetrics();
  std::unique_ptr<MetricsListener> metrics_;
  // Sends the outbox's mail while the listener serves (mail switched on only).
  std::unique_ptr<emailService::OutboxSender> outbox_;
  // Deletes expired sessions, sign-in states and throttle counts while the listener serves.
  std::unique_ptr<async::Ticker> purger_;
  // Translates the translation jobs' items while the listener serves.
  std::unique_ptr<translationJobService::Runner> jobs_;
  // Rebuilds the product list's lines at start and now and then, while the listener serves.
  std::unique_ptr<catalogueService::Refresher> catalogue_;

  std::shared_ptr<api::LangHandler> langHandler_;
  api::SettingsHandler settingsHandler_;
};

}  // namespace web
