// The request context handlers see: the parsed request, request-local values, the answer being
// built, and Next() to pass on along the route stack. Knows nothing of sockets or Beast.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/Error.hpp"
#include "http/OpenFile.hpp"
#include "http/Percent.hpp"

namespace http {

using errors::Error;

class Ctx;
class App;

// Writes the body of a streamed answer piece by piece (see Ctx::SendStream).
class StreamWriter {
 public:
  // Sends the bytes and returns once the connection took them, waiting without holding the thread
  // on a coroutine; fails once the client is gone, the server shuts down, or the client took
  // nothing for the server's write time limit.
  virtual Error Write(std::string_view bytes) = 0;

 protected:
  ~StreamWriter() = default;
};
// Writes a streamed body; its end (whatever it returns) ends the answer.
using StreamBody = std::function<Error(StreamWriter&)>;

// A filter or route handler. Returning an error instead of answering hands it to the
// application's error handler (after the filters that called Next() have seen it).
using Handler = std::function<Error(Ctx&)>;

// Framework error with an HTTP status (kept in Error::Code(), domain Http).
Error NewError(int status, std::string message);
// The status of a framework error, tested on the error itself (not on what it wraps); 0 for any
// other error, including one whose code belongs to another domain.
int StatusOf(const Error& err);
// Standard reason phrase of a status ("Not Found", "OK", ...); empty for an unknown status.
std::string_view StatusText(int status);

// Content type for a file name by its extension (case-insensitive); "application/octet-stream"
// when the extension is unknown.
std::string_view MimeType(std::string_view fileName);
// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), the form of Date, Expires and Last-Modified.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
// Pairs of a query text "a=1&b=x+y", in their order, decoded by the rule of PercentDecode with '+'
// as a blank. A query is no body and is never refused: a name with a malformed escape matches no
// name (its pair is left out), and a value with one is given as it was received, so that each
// route's rule for a malformed value applies to it (an identifier with a '%' is no number).
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw);

struct Cookie {
  std::string Name;
  std::string Value;
  std::string Path;
  std::string Domain;
  int MaxAge = 0;  // 0: not sent; negative: "Max-Age=0" (delete)
  std::optional<std::chrono::system_clock::time_point> Expires;
  bool Secure = false;
  bool HTTPOnly = false;
  std::string SameSite;  // "Lax", "Strict", "None" or empty
};

class Ctx {
 public:
  Ctx() = default;
  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // ---- request ----
  std::string_view Method() const { return method_; }
  // Path as received without the query, percent-decoded (as received when an escape is malformed).
  std::string_view Path() const { return path_; }
  // Request target as received (path and query, undecoded).
  std::string_view OriginalURL() const { return target_; }
  // First value of a query parameter, decoded as ParseQuery does; def when absent or empty.
  std::string Query(std::string_view key, std::string_view def = {}) const;
  // Whether the query holds the parameter at all.
  bool HasQuery(std::string_view key) const;
  // The query as received (after "?"), undecoded.
  std::string_view RawQuery() const { return rawQuery_; }
  // Request header (case-insensitive name); empty when absent.
  std::string_view Get(std::string_view name) const;
  // Request cookie value; empty when absent.
  std::string Cookies(std::string_view name) const;
  std::string_view Body() const { return body_; }
  // Media type of the body, lower-cased, without parameters ("application/json").
  std::string ContentType() const;
  // Client address (IP only).
  std::string_view IP() const { return remoteIp_; }

  // ---- request-local values ----
  void Locals(std::string key, std::any value);
  // Null when absent.
  const std::any* Local(std::string_view key) const;
  // Null when absent or of another type.
  template <class T>
  const T* LocalAs(std::string_view key) const {
    const std::any* v = Local(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // ---- answer ----
  Ctx& Status(int status) {
    status_ = status;
    return *this;
  }
  int StatusCode() const { return status_; }
  // Replaces every value of the response header.
  void Set(std::string_view name, std::string_view value);
  // Adds one more value of the response header.
  void Append(std::string_view name, std::string_view value);
  // Response header value (first), empty when unset.
  std::string_view ResponseHeader(std::string_view name) const;
  void SetCookie(const Cookie& cookie);

  // SendString, SendJSON and Redirect only set the answer and never fail: they return success so
  // that a handler can end with `return c.SendString(...)`.
  // Body as it is; Content-Type "text/plain; charset=utf-8" unless set already.
  Error SendString(std::string body);
  // Body as JSON, Content-Type "application/json; charset=utf-8".
  Error SendJSON(std::string json);
  // A body shared by many answers (a cached document): written from the shared buffer, not copied.
  Error SendShared(std::shared_ptr<const std::string> body, std::string_view contentType);
  // An answer whose body is written while the request goes on (events, say): the status and headers
  // go first, then whatever body writes, and the connection closes when it returns. No
  // Content-Length; a shutdown ends its writes at once.
  Error SendStream(std::string_view contentType, StreamBody body);
  // The body writer of SendStream; null for any other answer.
  const StreamBody& Stream() const { return stream_; }
  // Location header and status (302 by default), empty body.
  Error Redirect(std::string_view location, int status = 302);
  // Sends a file with the content type of its extension; a framework 404 error naming the file
  // when it does not exist or is not a regular file. A relative path is taken from the working
  // directory at the time of the call. With status 200 on GET or HEAD it answers as static files
  // do: validators, 304, one byte range.
  Error SendFile(const std::string& path);
  // Body sent straight from a range of an open file (the server uses sendfile), no copy made.
  Error SendFileRange(FileRange range);

  // Runs the next matching entry of the route stack; a framework 404/405 error when none is left.
  Error Next();

  App* Application() const { return app_; }
  // The registered pattern of the entry whose handler ran last, i.e. the one that answered unless
  // it passed on: "/api/v1/langs", or for an entry that covers the paths below it (a filter, a
  // static folder, a route ending in "/*") its prefix and "/*", "/*" alone at the root. Empty when
  // the stack ran out (404, 405) or never ran (a request the server refused before routing). Never
  // the request's own path, so a bounded set of names.
  std::string_view Route() const { return route_ ? std::string_view(*route_) : std::string_view(); }

  // Why the request ended early because its client is gone (the connection was reset, or its
  // socket failed), or null. Its waits have failed with this error since, and nothing of its
  // answer is written.
  const Error& ClientGone() const { return clientGone_; }

  const std::vector<std::pair<std::string, std::string>>& Headers() const { return headers_; }
  // The body in memory; empty when it is sent from a file (ResponseFile).
  const std::string& ResponseBody() const { return sharedBody_ ? *sharedBody_ : respBody_; }
  // The file range the body is sent from, or null.
  const FileRange* ResponseFile() const { return fileBody_.file ? &fileBody_ : nullptr; }
  // Bytes of the body, from memory or from the file.
  uint64_t ResponseBodySize() const { return fileBody_.file ? fileBody_.length : ResponseBody().size(); }
  const std::vector<std::pair<std::string, std::string>>& ResponseHeaders() const { return respHeaders_; }

  // ---- filled by the server (or by tests that drive App::Handle directly) ----
  // Clears request, locals and answer (keeping allocated space) for the next request.
  void Reset();
  // The target may be origin-form ("/a?b") or absolute-form ("http://host/a?b").
  void SetRequest(std::string method, std::string target, std::vector<std::pair<std::string, std::string>> headers,
                  std::string body, std::string remoteIp);
  std::string& MutableResponseBody() {
    sharedBody_.reset();
    fileBody_ = {};
    return respBody_;
  }
  void SetClientGone(Error why) { clientGone_ = std::move(why); }

 private:
  friend class App;

  std::string method_;
  std::string target_;
  std::string path_;
  std::string rawQuery_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string body_;
  std::string remoteIp_;

  std::vector<std::pair<std::string, std::any>> locals_;

  int status_ = 200;
  std::vector<std::pair<std::string, std::string>> respHeaders_;
  std::string respBody_;
  std::shared_ptr<const std::string> sharedBody_;  // when set, the body instead of respBody_
  FileRange fileBody_;                             // when its file is set, the body instead of both
  StreamBody stream_;  // when set, writes the body after the head
  Error clientGone_;

  // Route-stack position, owned by App.
  App* app_ = nullptr;
  std::string matchPath_;  // lower-cased, trailing slash removed
  size_t next_ = 0;
  const std::string* route_ = nullptr;  // pattern of the entry that ran last, owned by App
  bool methodMismatch_ = false;  // some route matched the path for another method
  std::string allow_;            // those methods, for the Allow header of a 405
};

}  // namespace http
