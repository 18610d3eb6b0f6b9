// Outgoing HTTP(S) exchanges over libcurl. On a coroutine of an async::Loop the exchange runs on
// that loop's event loop (libcurl's multi-socket interface) and the coroutine yields while it
// waits, so waiting transfers hold no thread; on an ordinary thread the same call blocks.
// TLS peers are always verified; redirects are not followed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/Error.hpp"

namespace fetch {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Largest response body read; a longer one ends the exchange with ErrTooLarge.
inline constexpr size_t kMaxResponseBody = 16 * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout = std::chrono::seconds(10);

struct Request {
  std::string method = "GET";
  std::string url;  // http:// or https://
  Headers headers;
  // Sent as it is, with its length, by every method but HEAD and a GET without one.
  std::string body;
  // The whole exchange: connecting, sending, waiting and reading the answer.
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::chrono::milliseconds connectTimeout = kDefaultConnectTimeout;
  // The exchange is given up (ErrStalled) once it has moved under one byte a second for this long
  // (libcurl's low-speed limit: whole seconds, the speed averaged over its last five seconds, so a
  // silent peer is given up a few seconds after the limit); 0: no such limit.
  std::chrono::seconds stallTimeout{0};
  // A new connection even when one to the same peer is kept from an earlier exchange.
  bool freshConnection = false;
  // CA bundle for verifying TLS peers; empty: the file the SSL_CERT_FILE environment variable
  // names, else the system store.
  std::string caFile;
  size_t maxResponseBody = kMaxResponseBody;
};

struct Response {
  long status = 0;
  Headers headers;  // of the final answer, names as received
  std::string body;

  // First value of a header (case-insensitive name), empty when absent.
  std::string_view Header(std::string_view name) const;
};

// The exchange failed, each wrapped into an error naming the method and the URL without its
// query (never a header value):
extern const errors::Error ErrConnection;  // "connection failed": no connection, or it broke
extern const errors::Error ErrTimeout;     // "timed out": the exchange ran past its limit
extern const errors::Error ErrStalled;     // "stalled": nothing moved for stallTimeout
extern const errors::Error ErrTooLarge;    // "response too large": body or header block
// Other failures (TLS verification, a malformed URL, protocol errors) carry curl's own text.
// On a coroutine whose loop cancels its waits, the exchange ends at once with the loop's error
// (async::ErrDeadlineExceeded) wrapped the same way.

// One exchange. An answer of any status is a success; only the transport fails.
errors::Result<Response> Do(const Request& req);

// The URL as error texts show it: without user information, query and fragment.
std::string RedactURL(std::string_view url);

}  // namespace fetch
