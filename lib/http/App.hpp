// Route stack of the application: filters and routes matched in registration order, prefix
// filters for every method, static-file entries that pass on when they find nothing,
// case-insensitive paths, trailing slash ignored.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/Ctx.hpp"

namespace http {

// Answers an error that reached the end of the chain.
using ErrorHandler = std::function<void(Ctx&, const Error&)>;

struct StaticOptions {
  // Only the prefix itself matches (no paths below it).
  bool exact = false;
  // Cache-Control "public, max-age=N" when set.
  std::optional<long> maxAgeSeconds;
  std::string index = "index.html";
};

class Group;

// Inside a catch block: the error the current exception stands for. A thrown errors::Error is
// that error itself; a std::exception gives its what(); anything else a fixed text.
Error CurrentExceptionError();

class App {
 public:
  App();
  explicit App(ErrorHandler onError);
  ~App();
  App(App&&) noexcept;
  App& operator=(App&&) noexcept;

  // Filter for every request and method.
  void Use(Handler h);
  // Filter for a path prefix (segment-wise: "/a" covers "/a" and "/a/b", not "/ab").
  void Use(std::string_view prefix, Handler h);
  void Get(std::string_view path, Handler h);
  void Post(std::string_view path, Handler h);
  void Put(std::string_view path, Handler h);
  void Delete(std::string_view path, Handler h);
  // A path ending in "/*" matches every path below the part before it (and that part itself).
  void Add(std::string_view method, std::string_view path, Handler h);
  // GET/HEAD from a folder; the request path less the prefix names the file.
  void Static(std::string_view prefix, std::string root, StaticOptions opts = {});
  Group MakeGroup(std::string_view prefix);

  // Runs the whole stack for a filled Ctx and answers a returned error through the error handler.
  // An exception that leaves the stack is answered like a returned error (status 500).
  void Handle(Ctx& c);
  // The application's error handler (also used by the server for parse/limit errors). Without
  // one: status StatusOf(err) or 500 and the JSON body {"error": text}. Does not throw: a throwing
  // error handler is replaced by that default answer.
  void HandleError(Ctx& c, const Error& err);
  // The default answer described above.
  static void DefaultErrorHandler(Ctx& c, const Error& err);
  // Whether a route that may read a body (any method but GET and HEAD) serves the request's
  // method and path; the server reads and keeps a body only then.
  bool TakesBody(const Ctx& c) const;

 private:
  friend class Ctx;
  friend class Group;
  struct Entry;
  Error runFrom(Ctx& c);
  std::vector<std::unique_ptr<Entry>> stack_;
  ErrorHandler onError_;
};

// Registers into the App under a prefix.
class Group {
 public:
  Group(App& app, std::string prefix) : app_(&app), prefix_(std::move(prefix)) {}
  void Use(Handler h);
  void Get(std::string_view path, Handler h);
  void Post(std::string_view path, Handler h);
  void Put(std::string_view path, Handler h);
  void Delete(std::string_view path, Handler h);
  void Add(std::string_view method, std::string_view path, Handler h);
  void Static(std::string_view path, std::string root, StaticOptions opts = {});
  Group MakeGroup(std::string_view prefix) const;
  const std::string& Prefix() const { return prefix_; }

 private:
  App* app_;
  std::string prefix_;
};

}  // namespace http
