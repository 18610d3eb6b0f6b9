// Request context: request parsing helpers (target, query, headers, cookies), request-local
// values and the answer being built. No socket code, and no route stack: Next lives with App.
#include "http/Ctx.hpp"

#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "http/Text.hpp"

namespace http {

// Holds one request and the answer being built for it. SetRequest takes the raw parts and derives
// the decoded path, the raw query and the normalized path that App matches; the query and cookie
// readers parse the stored text anew at each call. The answer body has one of four forms (own
// string, shared string, file range, stream), and each Send method drops the other three, so the
// last one called wins. SetRequest leaves the answer and the locals alone, so a Ctx used again
// needs Reset first.
Error NewError(int status, std::string message) {
  return errors::WithCode(errors::Domain::Http, status, std::move(message));
}

// Zero means no usable status: an error of another domain, or an Http code outside 100 to 599.
// App::DefaultErrorHandler turns that zero into 500.
int StatusOf(const Error& err) {
  errors::Code code = err.Code();
  if (code.domain != errors::Domain::Http) return 0;
  return code.value >= 100 && code.value <= 599 ? code.value : 0;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return {};
  }
}

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  // The order is fixed: tm_wday and tm_mon count from 0 with Sunday and January first. The epoch
  // has tm_wday 4 and tm_mon 0, hence "Thu, 01 Jan 1970".
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // Written by hand: strftime's day and month names follow the locale.
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

// A query name decoded, or nothing when it has a malformed escape (it then matches no name).
std::optional<std::string> queryName(std::string_view raw) { return PercentDecode(raw, true); }

// A query value decoded, or as received when it has a malformed escape.
std::string queryValue(std::string_view raw) {
  auto value = PercentDecode(raw, true);
  return value ? std::move(*value) : std::string(raw);
}

// Bytes kept in a cookie value: printable ASCII and the blank, but no quote, semicolon or backslash.
// A value with a blank or a comma is sent quoted; a name must be an HTTP token.
bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

bool validTokenByte(unsigned char b) {
  static constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={} \t";
  return b > 0x20 && b < 0x7f && kSeparators.find(static_cast<char>(b)) == std::string_view::npos;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  EachPair(raw, [&](std::string_view k, std::string_view v) {
    if (auto name = queryName(k)) out.emplace_back(std::move(*name), queryValue(v));
    return true;
  });
  return out;
}

// ---- request ----

namespace {
// A Ctx lives as long as its connection; an idle connection should not keep a large body.
constexpr size_t kKeptBodyCapacity = 64 * 1024;

void clearKeepingSmall(std::string& s) {
  // clear() keeps the allocation for the next request; swapping with a temporary gives it back. A
  // capacity of exactly 65536 bytes is still kept.
  if (s.capacity() > kKeptBodyCapacity)
    std::string().swap(s);
  else
    s.clear();
}
}  // namespace

void Ctx::Reset() {
  method_.clear();
  target_.clear();
  path_.clear();
  rawQuery_.clear();
  headers_.clear();
  clearKeepingSmall(body_);
  remoteIp_.clear();
  locals_.clear();
  route_ = nullptr;
  status_ = 200;
  respHeaders_.clear();
  clearKeepingSmall(respBody_);
  sharedBody_.reset();
  fileBody_ = {};
  stream_ = nullptr;
  clientGone_ = {};
  app_ = nullptr;
  matchPath_.clear();
  next_ = 0;
  methodMismatch_ = false;
  allow_.clear();
}

void Ctx::SetRequest(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                     std::string body, std::string remoteIp) {
  method_ = std::move(method);
  target_ = std::move(target);
  headers_ = std::move(headers);
  body_ = std::move(body);
  remoteIp_ = std::move(remoteIp);

  // The views from here on point into target_, so it must already hold its final text and stay
  // unchanged until the parts are copied out.
  std::string_view t = target_;
  size_t hash = t.find('#');
  // The fragment goes before the query is looked for, so a "?" behind "#" starts no query.
  // "/a?x=1#f" is cut at 6, then split at 2 into "/a" and "x=1".
  if (hash != std::string_view::npos) t = t.substr(0, hash);
  size_t q = t.find('?');
  std::string_view pathPart = t.substr(0, q);
  rawQuery_ = q == std::string_view::npos ? std::string{} : std::string(t.substr(q + 1));
  // Absolute-form target: drop scheme and authority.
  if (size_t scheme = pathPart.find("://"); scheme != std::string_view::npos && pathPart.front() != '/') {
    size_t slash = pathPart.find('/', scheme + 3);
    pathPart = slash == std::string_view::npos ? std::string_view("/") : pathPart.substr(slash);
  }
  // Decoding follows the split, so "%3F" becomes a "?" inside the path and starts no query. A path
  // with a malformed escape is kept as received.
  auto decoded = PercentDecode(pathPart, false);
  path_ = decoded ? std::move(*decoded) : std::string(pathPart);
  matchPath_ = detail::NormalizePath(path_);
}

std::string Ctx::Query(std::string_view key, std::string_view def) const {
  std::string found;
  bool have = false;
  EachPair(rawQuery_, [&](std::string_view k, std::string_view v) {
    if (queryName(k) != key) return true;
    found = queryValue(v);
    have = true;
    return false;
  });
  // A present but empty value also yields def. The walk ends at the first match, so "a=&a=2" gives
  // def for "a", not "2".
  if (!have || found.empty()) return std::string(def);
  return found;
}

bool Ctx::HasQuery(std::string_view key) const {
  bool have = false;
  EachPair(rawQuery_, [&](std::string_view k, std::string_view) {
    // have is overwritten for each pair, so the result is right only because returning false ends
    // the walk at the match. Unlike in Query, "a=" counts as present.
    have = queryName(k) == key;
    return !have;
  });
  return have;
}

// The first header of that name wins, and a missing one looks the same as an empty one. The view
// points into headers_, so do not keep it across Reset or SetRequest.
std::string_view Ctx::Get(std::string_view name) const {
  for (const auto& [k, v] : headers_)
    if (detail::EqualsNoCase(k, name)) return v;
  return {};
}

std::string Ctx::Cookies(std::string_view name) const {
  for (const auto& [k, v] : headers_) {
    if (!detail::EqualsNoCase(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view piece = detail::TrimBlanks(rest.substr(0, semi));
      // rest moves on before the checks below, whose continue would otherwise loop on the same
      // piece forever.
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) continue;
      if (detail::TrimBlanks(piece.substr(0, eq)) != name) continue;
      std::string_view value = detail::TrimBlanks(piece.substr(eq + 1));
      // A lone quote is both front and back, so the length check keeps it as a value. Quotes added
      // by SetCookie come off here.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return {};
}

std::string Ctx::ContentType() const {
  std::string_view v = Get("Content-Type");
  v = detail::TrimBlanks(v.substr(0, v.find(';')));
  return detail::ToLower(v);
}

// ---- request-local values ----

void Ctx::Locals(std::string key, std::any value) {
  for (auto& [k, v] : locals_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  locals_.emplace_back(std::move(key), std::move(value));
}

// The pointer refers into locals_ and is null for an unknown key. Do not keep it across Reset or a
// Locals call, which may destroy, replace or move the value.
const std::any* Ctx::Local(std::string_view key) const {
  for (const auto& [k, v] : locals_)
    if (k == key) return &v;
  return nullptr;
}

// ---- answer ----

void Ctx::Set(std::string_view name, std::string_view value) {
  // The first matching header is overwritten where it stands, keeping its old spelling, and later
  // ones are erased. erase returns the next element, so that branch must not advance again.
  bool placed = false;
  for (auto it = respHeaders_.begin(); it != respHeaders_.end();) {
    if (!detail::EqualsNoCase(it->first, name)) {
      ++it;
      continue;
    }
    if (!placed) {
      it->second.assign(value);
      placed = true;
      ++it;
    } else {
      it = respHeaders_.erase(it);
    }
  }
  if (!placed) respHeaders_.emplace_back(std::string(name), std::string(value));
}

void Ctx::Append(std::string_view name, std::string_view value) {
  respHeaders_.emplace_back(std::string(name), std::string(value));
}

std::string_view Ctx::ResponseHeader(std::string_view name) const {
  for (const auto& [k, v] : respHeaders_)
    if (detail::EqualsNoCase(k, name)) return v;
  return {};
}

// Nothing is reported when a cookie is dropped for its name. A forbidden byte in the value is only
// left out, so "a;b" is sent as "ab".
void Ctx::SetCookie(const Cookie& cookie) {
  // An unusable name would make browsers drop or misread the whole header.
  if (cookie.Name.empty()) return;
  for (unsigned char b : cookie.Name)
    if (!validTokenByte(b)) return;

  std::string value;
  value.reserve(cookie.Value.size());
  for (unsigned char b : cookie.Value)
    if (validCookieValueByte(b)) value.push_back(static_cast<char>(b));
  // Quoting must follow the filter, which would strip the quotes again.
  if (value.find_first_of(" ,") != std::string::npos) value = "\"" + value + "\"";

  std::string h = cookie.Name + "=" + value;
  if (!cookie.Path.empty()) h += "; Path=" + cookie.Path;
  if (!cookie.Domain.empty()) h += "; Domain=" + cookie.Domain;
  // Zero writes no Max-Age at all; a negative value writes Max-Age=0, which makes the browser drop
  // the cookie at once.
  if (cookie.MaxAge > 0) h += fmt::format("; Max-Age={}", cookie.MaxAge);
  if (cookie.MaxAge < 0) h += "; Max-Age=0";
  if (cookie.Expires) h += "; Expires=" + FormatHTTPDate(*cookie.Expires);
  if (cookie.Secure) h += "; Secure";
  if (cookie.HTTPOnly) h += "; HttpOnly";
  if (detail::EqualsNoCase(cookie.SameSite, "lax")) h += "; SameSite=Lax";
  if (detail::EqualsNoCase(cookie.SameSite, "strict")) h += "; SameSite=Strict";
  if (detail::EqualsNoCase(cookie.SameSite, "none")) h += "; SameSite=None";
  // Set would replace the cookies added before this one.
  Append("Set-Cookie", h);
}

Error Ctx::SendString(std::string body) {
  // A type the handler set earlier stays, so HTML can go out through here; SendJSON overwrites it.
  if (ResponseHeader("Content-Type").empty()) Set("Content-Type", "text/plain; charset=utf-8");
  respBody_ = std::move(body);
  sharedBody_.reset();
  fileBody_ = {};
  stream_ = nullptr;
  return {};
}

Error Ctx::SendJSON(std::string json) {
  Set("Content-Type", "application/json; charset=utf-8");
  respBody_ = std::move(json);
  sharedBody_.reset();
  fileBody_ = {};
  stream_ = nullptr;
  return {};
}

Error Ctx::SendStream(std::string_view contentType, StreamBody body) {
  Set("Content-Type", contentType);
  // A large earlier body is freed here, not just emptied, so it does not stay allocated while the
  // stream runs.
  clearKeepingSmall(respBody_);
  sharedBody_.reset();
  fileBody_ = {};
  stream_ = std::move(body);
  return {};
}

Error Ctx::SendShared(std::shared_ptr<const std::string> body, std::string_view contentType) {
  Set("Content-Type", contentType);
  respBody_.clear();
  sharedBody_ = std::move(body);
  fileBody_ = {};
  stream_ = nullptr;
  return {};
}

Error Ctx::SendFileRange(FileRange range) {
  // No Content-Type is set here, unlike in the other Send methods, so the caller has to set it.
  respBody_.clear();
  sharedBody_.reset();
  stream_ = nullptr;
  fileBody_ = std::move(range);
  return {};
}

Error Ctx::Redirect(std::string_view location, int status) {
  Set("Location", location);
  status_ = status;
  respBody_.clear();
  sharedBody_.reset();
  fileBody_ = {};
  return {};
}

}  // namespace http
