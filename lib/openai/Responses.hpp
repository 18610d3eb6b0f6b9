// A client of the language model's Responses API: one create-response call with a model and a
// single input text, bearer-token authentication, one time limit over the call and its retries.
// A failed exchange is tried again (at most kMaxRetries times) when the connection failed, an
// attempt received nothing for attemptTimeout (tried again on a new connection), or the API
// answered 408, 409, 429 or 5xx, after an exponential back-off or the wait the API asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "errors/Error.hpp"

namespace openai {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::seconds kTimeout{300};  // the whole call, retries and waits included
// One attempt that receives nothing for this long is given up (a connection that went silent).
inline constexpr std::chrono::seconds kAttemptTimeout{120};
inline constexpr int kMaxRetries = 2;
inline constexpr std::chrono::milliseconds kInitialBackoff{500};
inline constexpr std::chrono::milliseconds kMaxBackoff{8000};
// A wait the API asks for (Retry-After) is honoured up to this long; a longer one gets the
// back-off instead.
inline constexpr std::chrono::seconds kMaxAskedWait{60};

// The API answered with a status outside 2xx (the status is in the text).
extern const errors::Error ErrStatus;
// The answer is not the JSON object of a response.
extern const errors::Error ErrMalformed;

// What one create-response call cost, told once it ended.
struct CallReport {
  Clock::duration elapsed{};  // the whole call, retries and waits included
  int retries = 0;            // attempts after the first
  errors::Error error;        // null when the call succeeded
};

struct Options {
  std::string apiKey;
  std::string baseURL;  // the call goes to baseURL + "/responses"
  std::string caFile;   // see fetch::Request::caFile
  std::chrono::milliseconds timeout = kTimeout;
  // Whole seconds (rounded up); 0: no such limit.
  std::chrono::milliseconds attemptTimeout = kAttemptTimeout;
  int maxRetries = kMaxRetries;
  // Waits between attempts; fails when the wait was cut short. async::Sleep unless set.
  std::function<errors::Error(Clock::duration)> sleep;
  // Told of every call when it ends (counting and timing for the caller); none when unset.
  std::function<void(const CallReport&)> observe;
  // Told when the API refused an attempt for load (429) or asked for a wait (Retry-After), with
  // the wait before the next attempt: a caller with many calls in flight can slow them all.
  std::function<void(Clock::duration)> refused;
};

struct Response {
  std::string id;
  std::string status;  // "completed", "incomplete", "failed", ...; empty when the answer has none
  // The text of every content part of type "output_text", over all output items, in order.
  std::string outputText;
  // The tokens the API says the call used ("usage"); 0 when it says nothing.
  uint64_t inputTokens = 0;
  uint64_t outputTokens = 0;
};

class Client {
 public:
  explicit Client(Options opts);

  // POST {baseURL}/responses with {"model": model, "input": input}. An answer whose own status
  // is not "completed" is still a success here: the caller decides.
  errors::Result<Response> CreateResponse(std::string_view model, std::string_view input) const;

 private:
  errors::Result<Response> attempts(std::string_view model, std::string_view input, int& retries) const;
  Options opts_;
};

// The answer body of a create-response call.
errors::Result<Response> ParseResponse(std::string_view body);

}  // namespace openai
