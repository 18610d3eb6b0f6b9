// The operators' listener and its two routes.
#include "app/delivery/web/MetricsListener.hpp"

#include <charconv>

#include <fmt/format.h>

#include "app/delivery/web/general/Ready.hpp"
#include "app/metrics/Metrics.hpp"
#include "log/Log.hpp"

namespace web {

// Serves metrics and detailed readiness from a small HTTP server on its own thread. Start binds
// before it launches the thread, so a bad address or a failed bind reaches the caller, while a
// later serving error is only logged. Stop ends the server and joins the thread.
MetricsListener::MetricsListener() {
  metrics::Expose(app_);
  general::Ready(app_, /*detailed=*/true);
  server_ = std::make_unique<http::Server>(app_, http::ServerOptions{.ioThreads = 1});
}

MetricsListener::~MetricsListener() {
  // Destroying a joinable std::thread terminates the process, so a listener nobody stopped is
  // stopped here, with one second to drain.
  if (thread_.joinable()) (void)Stop(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

errors::Result<std::unique_ptr<MetricsListener>> MetricsListener::Start(std::string_view address) {
  size_t colon = address.rfind(':');
  uint16_t port = 0;
  std::string_view portText = colon == std::string_view::npos ? std::string_view() : address.substr(colon + 1);
  // Port text must be a whole number that fits 16 bits: "70000" fails with a range error, "90x"
  // leaves end short of the text.
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size())
    return errors::Fail(errors::Errorf("METRICS_ADDR {:?}: not host:port", std::string(address)));
  std::unique_ptr<MetricsListener> l(new MetricsListener());
  if (errors::Error err = l->server_->Bind(std::string(address.substr(0, colon)), port)) return errors::Fail(err);
  // The raw pointer stays valid because the thread is joined before server_ is destroyed.
  l->thread_ = std::thread([server = l->server_.get()] {
    if (errors::Error err = server->Serve()) logger::Print("Metrics listener stopped: " + err.Message());
  });
  return l;
}

errors::Error MetricsListener::Stop(std::chrono::steady_clock::time_point deadline) {
  errors::Error err = server_->Shutdown(deadline);
  if (thread_.joinable()) thread_.join();
  return err;
}

}  // namespace web
