// The process's metrics in the Prometheus text format: requests by route, the database pool, the
// calls to the language model and to Google, mail, the translation store and the build. The
// values that other parts keep themselves (the pool's, the store's) are read at each scrape; the
// rest is counted through the hooks below. Nothing here names a Prometheus type, so the code that
// counts stays apart from the client library.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "http/App.hpp"

namespace metrics {

inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";

// The filter that counts every request by the route pattern that answered it and its status,
// times it, and counts those in flight. Installed first, so that it sees each request's final
// status (an error that comes back to it is answered here, as the request log does).
http::Handler RequestFilter();

// Outgoing calls, one observation each (retries and waits included).
enum class Peer { Model, Google };
void ObserveCall(Peer peer, std::chrono::nanoseconds elapsed, int retries, bool failed);

// One attempt to send a mail: counted as sent when Sent() was called, else as failed.
class MailAttempt {
 public:
  MailAttempt() = default;
  ~MailAttempt();
  MailAttempt(const MailAttempt&) = delete;
  MailAttempt& operator=(const MailAttempt&) = delete;
  void Sent() { sent_ = true; }

 private:
  bool sent_ = false;
};

// Mails in the outbox neither sent nor given up, as the outbox's sender last counted them.
void SetMailOutbox(uint64_t waiting);

// Every series, in the text format.
std::string Scrape();

// GET /metrics: Scrape() with the text format's content type.
void Expose(http::App& app);

}  // namespace metrics
