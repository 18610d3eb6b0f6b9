// Route stack: registration, matching in registration order, 404/405 at the end of the stack, and
// the last-resort answer for errors and exceptions.
#include "http/App.hpp"

#include <exception>

#include "http/Files.hpp"
#include "http/Text.hpp"
#include "json/Writer.hpp"

namespace http {

namespace {

enum class Kind { Filter, Route, Static };

// A route path ending in "/*" covers its base and everything below.
constexpr std::string_view kWildcardSuffix = "/*";

bool isGetLike(std::string_view method) { return method == "GET" || method == "HEAD"; }

// Prefix form of a normalized path: the root is "" so that it covers every path.
std::string prefixForm(std::string_view path) {
  std::string p = detail::NormalizePath(path);
  if (p == "/") p.clear();
  return p;
}

std::string withLeadingSlash(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  std::string out;
  out.reserve(path.size() + 1);
  out.push_back('/');
  out.append(path);
  return out;
}

// Segment-wise: "/a" covers "/a" and "/a/b" but not "/ab".
bool covers(std::string_view prefix, std::string_view path) {
  if (prefix.empty()) return true;
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

void noteAllowed(std::string& allow, std::string_view method) {
  auto add = [&](std::string_view m) {
    // Whole-word search in the ", "-separated list.
    size_t at = 0;
    while ((at = allow.find(m, at)) != std::string::npos) {
      bool startOk = at == 0 || allow[at - 1] == ' ';
      bool endOk = at + m.size() == allow.size() || allow[at + m.size()] == ',';
      if (startOk && endOk) return;
      at += m.size();
    }
    if (!allow.empty()) allow += ", ";
    allow += m;
  };
  add(method);
  if (method == "GET") add("HEAD");
}

std::string joinPath(std::string_view prefix, std::string_view path) {
  if (path.empty() || path == "/") return std::string(prefix.empty() ? "/" : prefix);
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p + withLeadingSlash(path);
}

}  // namespace

struct App::Entry {
  Kind kind = Kind::Filter;
  std::string method;  // routes: upper-case
  // Routes without wildcard: the whole normalized path. Filters, static entries and wildcard
  // routes: the prefix form ("" for the root).
  std::string path;
  bool wildcard = false;
  bool exact = false;  // static entries: only the prefix itself
  // What Ctx::Route() names when this entry answered: the normalized registered path, with "/*"
  // for everything an entry covers below it.
  std::string pattern;
  Handler handler;

  void namePattern() {
    bool below = kind == Kind::Filter || wildcard || (kind == Kind::Static && !exact);
    pattern = below ? path + std::string(kWildcardSuffix) : (path.empty() ? std::string("/") : path);
  }

  bool pathMatches(std::string_view p) const {
    switch (kind) {
      case Kind::Filter: return covers(path, p);
      case Kind::Route: return wildcard ? covers(path, p) : path == p;
      case Kind::Static: return exact ? (path.empty() ? p == "/" : path == p) : covers(path, p);
    }
    return false;
  }
};

App::App() = default;

App::App(ErrorHandler onError) : onError_(std::move(onError)) {}

App::~App() = default;
App::App(App&&) noexcept = default;
App& App::operator=(App&&) noexcept = default;

void App::Use(Handler h) { Use("/", std::move(h)); }

void App::Use(std::string_view prefix, Handler h) {
  auto e = std::make_unique<Entry>();
  e->kind = Kind::Filter;
  e->path = prefixForm(withLeadingSlash(prefix));
  e->namePattern();
  e->handler = std::move(h);
  stack_.push_back(std::move(e));
}

void App::Get(std::string_view path, Handler h) { Add("GET", path, std::move(h)); }
void App::Post(std::string_view path, Handler h) { Add("POST", path, std::move(h)); }
void App::Put(std::string_view path, Handler h) { Add("PUT", path, std::move(h)); }
void App::Delete(std::string_view path, Handler h) { Add("DELETE", path, std::move(h)); }

void App::Add(std::string_view method, std::string_view path, Handler h) {
  auto e = std::make_unique<Entry>();
  e->kind = Kind::Route;
  for (char ch : method) e->method.push_back(ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch);
  std::string p = withLeadingSlash(path);
  if (std::string_view(p).ends_with(kWildcardSuffix)) {
    e->wildcard = true;
    e->path = prefixForm(std::string_view(p).substr(0, p.size() - kWildcardSuffix.size()));
  } else {
    e->path = detail::NormalizePath(p);
  }
  e->namePattern();
  e->handler = std::move(h);
  stack_.push_back(std::move(e));
}

void App::Static(std::string_view prefix, std::string root, StaticOptions opts) {
  auto e = std::make_unique<Entry>();
  e->kind = Kind::Static;
  e->path = prefixForm(withLeadingSlash(prefix));
  e->exact = opts.exact;
  e->namePattern();
  // The prefix form has the byte length of the request path's prefix: lower-casing is ASCII-only.
  size_t prefixLen = e->path.size();
  e->handler = [prefixLen, root = std::move(root), opts = std::move(opts)](Ctx& c) {
    return detail::ServeStatic(c, prefixLen, root, opts);
  };
  stack_.push_back(std::move(e));
}

Group App::MakeGroup(std::string_view prefix) { return Group(*this, withLeadingSlash(prefix)); }

Error App::runFrom(Ctx& c) {
  for (size_t i = c.next_; i < stack_.size(); ++i) {
    const Entry& e = *stack_[i];
    if (!e.pathMatches(c.matchPath_)) continue;
    if (e.kind == Kind::Route && e.method != c.method_ && !(e.method == "GET" && c.method_ == "HEAD")) {
      c.methodMismatch_ = true;
      noteAllowed(c.allow_, e.method);
      continue;
    }
    if (e.kind == Kind::Static && !isGetLike(c.method_)) {
      c.methodMismatch_ = true;
      noteAllowed(c.allow_, "GET");
      continue;
    }
    c.next_ = i + 1;
    c.route_ = &e.pattern;
    // Exceptions pass through on purpose: the application's recovery filter sits above.
    return e.handler(c);
  }
  c.next_ = stack_.size();
  c.route_ = nullptr;  // the answer is the end of the stack's, not that of an entry passed through
  if (c.methodMismatch_) {
    c.Set("Allow", c.allow_);
    return NewError(405, "Method Not Allowed");
  }
  return NewError(404, "Not Found");
}

Error Ctx::Next() {
  if (!app_) return NewError(404, "Not Found");
  return app_->runFrom(*this);
}

void App::Handle(Ctx& c) {
  c.app_ = this;
  c.next_ = 0;
  c.route_ = nullptr;
  c.methodMismatch_ = false;
  c.allow_.clear();
  Error err;
  try {
    err = runFrom(c);
  } catch (...) {
    err = CurrentExceptionError();
  }
  if (err) HandleError(c, err);
}

void App::HandleError(Ctx& c, const Error& err) {
  if (onError_) {
    try {
      onError_(c, err);
      return;
    } catch (...) {
      // Fall through to the default answer: the client must get one.
    }
  }
  DefaultErrorHandler(c, err);
}

bool App::TakesBody(const Ctx& c) const {
  if (isGetLike(c.method_)) return false;
  for (const auto& e : stack_)
    if (e->kind == Kind::Route && e->method == c.method_ && e->pathMatches(c.matchPath_)) return true;
  return false;
}

void App::DefaultErrorHandler(Ctx& c, const Error& err) {
  int status = StatusOf(err);
  c.Status(status ? status : 500);
  std::string body = "{\"error\":";
  json::AppendQuoted(body, err.Message());
  body += "}";
  (void)c.SendJSON(std::move(body));  // cannot fail; an error handler has nothing to return
}

Error CurrentExceptionError() {
  try {
    throw;
  } catch (const Error& e) {
    return e ? e : errors::New("unknown error");
  } catch (const std::exception& e) {
    return errors::New(e.what());
  } catch (const std::string& s) {
    return errors::New(s);
  } catch (const char* s) {
    return errors::New(s ? s : "unknown error");
  } catch (...) {
    return errors::New("unknown exception");
  }
}

// ---- Group ----

void Group::Use(Handler h) { app_->Use(prefix_, std::move(h)); }
void Group::Get(std::string_view path, Handler h) { app_->Get(joinPath(prefix_, path), std::move(h)); }
void Group::Post(std::string_view path, Handler h) { app_->Post(joinPath(prefix_, path), std::move(h)); }
void Group::Put(std::string_view path, Handler h) { app_->Put(joinPath(prefix_, path), std::move(h)); }
void Group::Delete(std::string_view path, Handler h) { app_->Delete(joinPath(prefix_, path), std::move(h)); }
void Group::Add(std::string_view method, std::string_view path, Handler h) {
  app_->Add(method, joinPath(prefix_, path), std::move(h));
}
void Group::Static(std::string_view path, std::string root, StaticOptions opts) {
  app_->Static(joinPath(prefix_, path), std::move(root), std::move(opts));
}
Group Group::MakeGroup(std::string_view prefix) const { return Group(*app_, joinPath(prefix_, prefix)); }

}  // namespace http
