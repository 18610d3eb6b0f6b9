// The create-response call, its retries and the reading of its answer.
#include "openai/Responses.hpp"

#include <time.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>

#include <boost/json.hpp>

#include "async/Async.hpp"
#include "fetch/Fetch.hpp"

namespace openai {

namespace bj = boost::json;

const errors::Error ErrStatus = errors::New("error status");
const errors::Error ErrMalformed = errors::New("malformed answer");

namespace {

// Other statuses, such as 400 or 401, end the call at once: the same request would most likely be
// refused again.
bool retryableStatus(long status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

// Takes the text only when from_chars consumes all of it: "1.5" gives 1.5, while "", "2s" and " 2"
// give nothing. The finite check drops "inf" and "nan", which from_chars accepts.
std::optional<double> parseNumber(std::string_view s) {
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The wait the answer asks for: "retry-after-ms" in milliseconds, else "retry-after" in seconds
// or as an HTTP date. Nothing when absent, unreadable, not positive or longer than kMaxAskedWait.
std::optional<Clock::duration> askedWait(const fetch::Response& r) {
  std::optional<double> ms;
  // A readable retry-after-ms settles the matter even when the range check at the end rejects it;
  // retry-after is looked at only when this one cannot be read.
  if (auto v = parseNumber(r.Header("retry-after-ms"))) {
    ms = *v;
  } else if (std::string_view after = r.Header("retry-after"); !after.empty()) {
    if (auto secs = parseNumber(after)) {
      ms = *secs * 1000;
    } else {
      std::string text(after);
      std::tm tm{};
      const char* end = strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
      // strptime stops where its format ends, so the text must end there too; trailing characters
      // make the date unreadable.
      if (end != nullptr && *end == '\0') {
        // timegm reads the fields as UTC; mktime would shift the date by the local zone.
        auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
        ms = std::chrono::duration<double, std::milli>(at - std::chrono::system_clock::now()).count();
      }
    }
  }
  // A date already past gives a negative wait and is dropped here. Exactly 60000 ms still counts,
  // 60001 does not.
  if (!ms || *ms <= 0 || *ms > std::chrono::duration<double, std::milli>(kMaxAskedWait).count()) return std::nullopt;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(*ms));
}

// kInitialBackoff doubled per retry up to kMaxBackoff, less up to a quarter at random so that
// clients refused together do not come back together.
Clock::duration backoff(int retry) {
  thread_local std::mt19937 rng{std::random_device{}()};
  // Retry 0 gives 500 ms, retry 1 gives 1000, retry 4 reaches the cap of 8000 and later ones stay
  // there. The factor below then turns 1000 into something between 750 and 1000.
  double base = std::min<double>(kInitialBackoff.count() * std::pow(2.0, retry), kMaxBackoff.count());
  double jitter = 1.0 - 0.25 * std::uniform_real_distribution<double>(0.0, 1.0)(rng);
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(base * jitter));
}

// The API's error code or type, when its error body names one (never its message, which may
// quote the key).
std::string errorCode(std::string_view body) {
  // With an error_code the parser does not throw on bad syntax, so an error page that is not JSON
  // just yields no code.
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec || !v.is_object()) return {};
  const bj::value* err = v.as_object().if_contains("error");
  if (!err || !err->is_object()) return {};
  // "code" is preferred; when it is missing, null, empty or not a string, "type" is tried.
  for (const char* key : {"code", "type"}) {
    const bj::value* c = err->as_object().if_contains(key);
    if (c && c->is_string() && !c->as_string().empty()) return std::string(c->as_string());
  }
  return {};
}

// The pointer leads into o, so it holds only as long as that object lives unchanged.
const bj::string* stringAt(const bj::object& o, std::string_view key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

// A count of the usage object; 0 when absent or not a non-negative integer.
uint64_t tokens(const bj::object& usage, std::string_view key) {
  const bj::value* v = usage.if_contains(key);
  if (!v) return 0;
  // Boost.JSON parses an integer as int64 when it fits and as uint64 only above that range, so
  // both kinds must be looked at.
  if (v->is_uint64()) return v->as_uint64();
  if (v->is_int64() && v->as_int64() >= 0) return static_cast<uint64_t>(v->as_int64());
  return 0;
}

}  // namespace

// After this, attempts can call sleep without a check, and a base ending in "/v1//" still joins to
// "/v1/responses".
Client::Client(Options opts) : opts_(std::move(opts)) {
  if (!opts_.sleep) opts_.sleep = [](Clock::duration d) { return async::Sleep(d); };
  while (opts_.baseURL.ends_with('/')) opts_.baseURL.pop_back();
}

// The retry count comes back by reference, so the observer gets it for failed calls as well.
errors::Result<Response> Client::CreateResponse(std::string_view model, std::string_view input) const {
  const auto start = Clock::now();
  int retries = 0;
  auto result = attempts(model, input, retries);
  if (opts_.observe) opts_.observe({Clock::now() - start, retries, result ? errors::Error() : result.error()});
  return result;
}

// Builds the request once and sends it again on a retry; between attempts only its time limits and
// freshConnection change.
errors::Result<Response> Client::attempts(std::string_view model, std::string_view input, int& retries) const {
  const auto deadline = Clock::now() + opts_.timeout;
  fetch::Request req;
  req.method = "POST";
  req.url = opts_.baseURL + "/responses";
  req.headers = {{"Authorization", "Bearer " + opts_.apiKey},
                 {"Content-Type", "application/json"},
                 {"Accept", "application/json"}};
  bj::object body;
  body["model"] = model;
  body["input"] = input;
  req.body = bj::serialize(body);
  req.caFile = opts_.caFile;
  // Rounding up turns 500 ms into 1 s; rounding down would give 0.
  if (opts_.attemptTimeout.count() > 0) req.stallTimeout = std::chrono::ceil<std::chrono::seconds>(opts_.attemptTimeout);

  for (int attempt = 0;; ++attempt) {
    // Each attempt gets only what is left of the whole limit. Rounding up keeps a last fraction of
    // a millisecond from counting as no time.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0)
      return errors::Fail(errors::Errorf("POST {}: {}: no time left", fetch::RedactURL(req.url), fetch::ErrTimeout));
    req.timeout = left;
    req.connectTimeout = std::min(left, fetch::kDefaultConnectTimeout);

    auto r = fetch::Do(req);
    errors::Error failure;
    bool retryable = false;
    std::optional<Clock::duration> asked;
    if (r) {
      // A 2xx answer that cannot be parsed is returned as a failure without another attempt.
      if (r->status >= 200 && r->status < 300) return ParseResponse(r->body);
      std::string code = errorCode(r->body);
      failure = errors::Errorf("POST {}: {} {}{}", fetch::RedactURL(req.url), ErrStatus, r->status,
                               code.empty() ? "" : " (" + code + ")");
      retryable = retryableStatus(r->status);
      asked = askedWait(*r);
    } else {
      failure = r.error();
      retryable = errors::Is(failure, fetch::ErrConnection) || errors::Is(failure, fetch::ErrStalled);
      // A connection that went silent is not the one to try again on.
      if (errors::Is(failure, fetch::ErrStalled)) req.freshConnection = true;
    }
    Clock::duration wait = asked.value_or(backoff(attempt));
    // Told before the checks below, so the caller hears of the load even when this call gives up.
    if (opts_.refused && r && (r->status == 429 || asked)) opts_.refused(wait);
    // attempt counts from 0: with maxRetries 2, attempts 0, 1 and 2 may run, three requests in
    // all.
    if (!retryable || attempt >= opts_.maxRetries) return errors::Fail(failure);
    // A wait that would use up the time left is not begun: with 3 s left and 5 s asked, the API's
    // failure is returned now instead of a timeout later.
    if (Clock::now() + wait >= deadline) return errors::Fail(failure);
    if (errors::Error err = opts_.sleep(wait)) return errors::Fail(errors::Errorf("{} (retry given up: {})", failure, err));
    ++retries;
  }
}

errors::Result<Response> ParseResponse(std::string_view body) {
  boost::system::error_code ec;
  bj::value v = bj::parse(body, ec);
  if (ec) return errors::Fail(errors::Errorf("{}: {}", ErrMalformed, ec.message()));
  if (!v.is_object()) return errors::Fail(errors::Errorf("{}: not an object", ErrMalformed));
  const bj::object& o = v.as_object();
  Response out;
  if (const bj::string* id = stringAt(o, "id")) out.id = *id;
  if (const bj::string* status = stringAt(o, "status")) out.status = *status;
  if (const bj::value* usage = o.if_contains("usage"); usage && usage->is_object()) {
    out.inputTokens = tokens(usage->as_object(), "input_tokens");
    out.outputTokens = tokens(usage->as_object(), "output_tokens");
  }
  const bj::value* output = o.if_contains("output");
  // An answer without output is a success with an empty outputText.
  if (!output || output->is_null()) return out;
  if (!output->is_array()) return errors::Fail(errors::Errorf("{}: output is not a list", ErrMalformed));
  for (const bj::value& item : output->as_array()) {
    // Items and parts of other shapes are skipped, so kinds of output this code does not know do
    // not fail the call.
    if (!item.is_object()) continue;
    const bj::value* content = item.as_object().if_contains("content");
    if (!content || !content->is_array()) continue;
    for (const bj::value& part : content->as_array()) {
      if (!part.is_object()) continue;
      const bj::string* type = stringAt(part.as_object(), "type");
      if (!type || *type != "output_text") continue;
      const bj::value* text = part.as_object().if_contains("text");
      if (!text || text->is_null()) continue;
      // Skipping this part would pass off a shortened text as the whole one, so it fails the
      // answer.
      if (!text->is_string()) return errors::Fail(errors::Errorf("{}: output text is not a string", ErrMalformed));
      out.outputText.append(text->as_string());
    }
  }
  return out;
}

}  // namespace openai
