// The easy handle's settings, the answer it collects, the error texts, and the blocking form.
#include "fetch/Fetch.hpp"

#include <algorithm>
#include <mutex>

#include "async/Async.hpp"
#include "fetch/Transfer.hpp"

namespace fetch {

// Carries one HTTP exchange from a Request to a Response or a wrapped error. Do prepares libcurl,
// lets Setup build the easy handle, then drives it on the coroutine's loop or blocks in
// curl_easy_perform. Meanwhile onHeader and onBody gather the answer in the Transfer, and Finish,
// called once at the end, turns curl's result code into the answer or an error. The fixed errors
// here are matched by identity, so callers test with errors::Is rather than by text.
const errors::Error ErrConnection = errors::New("connection failed");
const errors::Error ErrTimeout = errors::New("timed out");
const errors::Error ErrStalled = errors::New("stalled");
const errors::Error ErrTooLarge = errors::New("response too large");

namespace detail {

namespace {

// All header lines of an answer together (interim answers included); more ends the exchange.
constexpr size_t kMaxResponseHeaderBytes = 256 * 1024;

// Folds ASCII letters only, independent of the locale. Differing lengths never match.
bool equalFold(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Lets Setup leave a header alone when the caller already supplied it in any letter case.
bool hasHeader(const Headers& headers, std::string_view name) {
  return std::ranges::any_of(headers, [&](const auto& h) { return equalFold(h.first, name); });
}

// The result is a view into s, so callers copy it before the buffer goes away. Line ends are
// stripped only at the back, where curl's header lines carry them.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Whether the exchange failed because no connection could be made or it broke off.
bool isConnectionFailure(CURLcode code) {
  // A timeout is not listed because Finish has already dealt with it; TLS verification failures
  // fall to the default and keep curl's own text.
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

}  // namespace

errors::Error GlobalInit() {
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  // Concurrent first callers wait here until the initialisation has ended, so each reads a settled
  // result.
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK) return errors::Errorf("curl_global_init: {}", curl_easy_strerror(result));
  return {};
}

// The easy handle goes first because it still refers to the header list. Both pointers may be null
// when Setup stopped early or never ran.
Transfer::~Transfer() {
  if (easy_) curl_easy_cleanup(easy_);
  curl_slist_free_all(headers_);
}

errors::Error Transfer::Setup() {
  for (const auto& [name, value] : req_.headers) {
    // A line break would start a header (or a request) of the caller's choosing.
    if (name.empty() || name.find_first_of(":\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos)
      return errors::Errorf("header {:?} cannot be sent", name);
  }
  easy_ = curl_easy_init();
  if (!easy_) return errors::New("curl_easy_init failed");

  // headers_ moves on only after a successful append: on failure curl returns null and leaves the
  // old list intact, which the destructor must still free.
  auto append = [this](const std::string& line) {
    curl_slist* next = curl_slist_append(headers_, line.c_str());
    if (!next) return false;
    headers_ = next;
    return true;
  };
  // Once an append fails, the short-circuit skips the remaining ones, and a single check below
  // reports it.
  bool listed = true;
  for (const auto& [name, value] : req_.headers) {
    // "Name;" is how curl sends a header with an empty value.
    listed = listed && append(value.empty() ? name + ";" : name + ": " + value);
  }
  // No waiting for "100 Continue" before a large body.
  if (!hasHeader(req_.headers, "Expect")) listed = listed && append("Expect:");
  // A GET with a body is not a plain get: it takes the POST branch below, with its method name set
  // as a custom request.
  bool get = req_.method == "GET" && req_.body.empty();
  bool head = req_.method == "HEAD";
  // Otherwise curl labels every body as a form.
  if (!get && !head && !hasHeader(req_.headers, "Content-Type")) listed = listed && append("Content-Type:");
  if (!listed) return errors::New("curl_slist_append failed");

  std::string caFile = req_.caFile;
  if (caFile.empty()) {
    if (const char* env = std::getenv("SSL_CERT_FILE"); env != nullptr) caFile = env;
  }
  // Zero would tell curl to use no limit, or its own default for connecting, so zero and negative
  // durations become 1 ms.
  auto atLeast1ms = [](std::chrono::milliseconds d) { return static_cast<long>(std::max<int64_t>(d.count(), 1)); };

  CURLcode rc = CURLE_OK;
  // Keeps the first failure and skips later options. curl_easy_setopt is variadic, so each value
  // must already have the exact type its option expects, hence the long and curl_off_t values.
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, opt, value);
  };
  set(CURLOPT_ERRORBUFFER, errorText_);
  set(CURLOPT_URL, req_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, atLeast1ms(req_.timeout));
  set(CURLOPT_CONNECTTIMEOUT_MS, atLeast1ms(req_.connectTimeout));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  if (req_.stallTimeout.count() > 0) {
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(req_.stallTimeout.count()));
  }
  if (req_.freshConnection) set(CURLOPT_FRESH_CONNECT, 1L);
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (!caFile.empty()) set(CURLOPT_CAINFO, caFile.c_str());
  set(CURLOPT_ACCEPT_ENCODING, "");  // every coding curl can decode; the body limit counts decoded bytes
  set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(req_.maxResponseBody));
  set(CURLOPT_HTTPHEADER, headers_);
  set(CURLOPT_WRITEFUNCTION, &Transfer::onBody);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
  set(CURLOPT_HEADERDATA, this);
  // curl does not copy the bytes given to CURLOPT_POSTFIELDS, so the Request must outlive the
  // transfer. The explicit size lets a body contain zero bytes.
  if (get) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (head) {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_POSTFIELDS, req_.body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req_.body.size()));
    if (req_.method != "POST") set(CURLOPT_CUSTOMREQUEST, req_.method.c_str());
  }
  if (rc != CURLE_OK) return errors::Errorf("curl_easy_setopt: {}", curl_easy_strerror(rc));
  return {};
}

size_t Transfer::onBody(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  // Compares with the room left instead of adding, which could overflow; min keeps the subtraction
  // from wrapping. With a limit of 100 and 90 bytes held, a chunk of 10 fits and one of 11 ends
  // the transfer.
  if (len > t->req_.maxResponseBody - std::min(t->resp_.body.size(), t->req_.maxResponseBody)) {
    t->tooLarge_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->resp_.body.append(data, len);
  return len;
}

size_t Transfer::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* t = static_cast<Transfer*>(self);
  size_t len = size * n;
  // The count is not reset when a new status line clears the headers, so interim answers use up
  // the same allowance.
  t->headerBytes_ += len;
  if (t->headerBytes_ > kMaxResponseHeaderBytes) {
    t->tooLarge_ = true;
    return CURL_WRITEFUNC_ERROR;
  }
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->resp_.headers.clear();  // a new answer begins (after "100 Continue" and the like)
    return len;
  }
  // A line starting with blank space continues the previous header: value "a" followed by a line "
  // b" becomes "a b".
  if ((line.starts_with(' ') || line.starts_with('\t')) && !t->resp_.headers.empty()) {
    std::string_view more = trim(line);
    if (!more.empty()) t->resp_.headers.back().second.append(" ").append(more);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // the blank line that ends the block
  t->resp_.headers.emplace_back(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  return len;
}

// Errorf wraps cause, so errors::Is still finds ErrTimeout and the others beneath this text.
errors::Error Transfer::Fail(const errors::Error& cause) const {
  return errors::Errorf("{} {}: {}", req_.method, RedactURL(req_.url), cause);
}

// Moves the collected answer out on success. On failure the order of the tests matters: a callback
// that hit a limit makes curl report a mere write error, so tooLarge_ is looked at before the code
// is classified.
errors::Result<Response> Transfer::Finish(CURLcode code) {
  if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    resp_.status = status;
    return std::move(resp_);
  }
  // curl may leave the buffer empty, in which case the code's general description serves.
  std::string detail = errorText_[0] != '\0' ? std::string(trim(errorText_)) : curl_easy_strerror(code);
  if (tooLarge_ || code == CURLE_FILESIZE_EXCEEDED)
    return errors::Fail(Fail(errors::Errorf("{} (limit {} bytes)", ErrTooLarge, req_.maxResponseBody)));
  // The low-speed limit ends a transfer with the same code as the time limit; its text tells.
  if (code == CURLE_OPERATION_TIMEDOUT && req_.stallTimeout.count() > 0 && detail.starts_with("Operation too slow"))
    return errors::Fail(Fail(errors::Errorf("{}: nothing received for {}s", ErrStalled, req_.stallTimeout.count())));
  // Reached by the connect limit as well as the total one, since curl reports both with this code.
  if (code == CURLE_OPERATION_TIMEDOUT) return errors::Fail(Fail(errors::Errorf("{}: {}", ErrTimeout, detail)));
  if (isConnectionFailure(code)) return errors::Fail(Fail(errors::Errorf("{}: {}", ErrConnection, detail)));
  return errors::Fail(Fail(errors::New(detail)));
}

}  // namespace detail

// The view points into this Response and must not outlive it. An absent header and one with an
// empty value look the same.
std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (detail::equalFold(k, name)) return v;
  return {};
}

std::string RedactURL(std::string_view url) {
  std::string out(url.substr(0, url.find_first_of("?#")));
  size_t scheme = out.find("://");
  if (scheme == std::string::npos) return out;
  size_t hostStart = scheme + 3;
  size_t hostEnd = std::min(out.find('/', hostStart), out.size());
  size_t at = out.rfind('@', hostEnd - 1);
  if (at != std::string::npos && at >= hostStart) out.erase(hostStart, at + 1 - hostStart);
  return out;
}

// The Transfer lives on this stack frame until the exchange ends and holds only a reference to
// req. GlobalInit must succeed before Setup makes a handle.
errors::Result<Response> Do(const Request& req) {
  detail::Transfer t(req);
  if (errors::Error err = detail::GlobalInit()) return errors::Fail(t.Fail(err));
  if (errors::Error err = t.Setup()) return errors::Fail(t.Fail(err));
  if (async::InCoroutine()) return detail::DoOnLoop(t);
  return t.Finish(curl_easy_perform(t.Easy()));
}

}  // namespace fetch
