// Sending files: content types by extension, Ctx::SendFile and the static-file entries, which never
// serve anything outside their folder (no "..", no NUL, no symbolic link that leads out). Bodies go
// from kept descriptors (OpenFiles) through sendfile, never through memory; a path is looked at
// with one stat on the request's own thread, and only a file not kept yet is opened on the pool.
#include "http/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "async/Async.hpp"
#include "http/FileAnswer.hpp"
#include "http/OpenFiles.hpp"
#include "http/Text.hpp"

namespace http {

namespace {

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
};

constexpr MimeEntry kMimeTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"txt", "text/plain; charset=utf-8"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"wasm", "application/wasm"},
    {"xml", "application/xml"},
    {"pdf", "application/pdf"},
};

// strerror's text in the lower-case form of the other error texts.
std::string osErrorText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = detail::LowerAscii(s[0]);
  return s;
}

std::string realPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  return p ? std::string(p.get()) : std::string();
}

bool inside(const std::string& root, const std::string& path) {
  if (root == "/") return true;
  return path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
}

// No "." and ".." tricks, no NUL: anything like that is not a file of ours.
bool safeRelative(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos) return false;
  while (!rel.empty()) {
    size_t slash = rel.find('/');
    std::string_view seg = rel.substr(0, slash);
    if (seg == "..") return false;
    rel = slash == std::string_view::npos ? std::string_view{} : rel.substr(slash + 1);
  }
  return true;
}

// Kept descriptors of static entries (checked against their folder, which is part of the key) and
// of SendFile (unchecked) never stand for one another.
constexpr char kStaticKey = 'S';
constexpr char kSendFileKey = 'F';

struct Opened {
  detail::OpenFiles::Entry entry;
  int err = 0;
};

// On the "files" pool: opens path, after making sure it resolves to a file inside root when root
// is given. A file outside gives an entry without a descriptor, kept with the identity seen.
Opened openFile(const std::string& path, const std::string& root, const detail::FileIdentity& seen) {
  Opened o;
  if (!root.empty()) {
    std::string rootReal = realPath(root);
    std::string real = realPath(path);
    if (rootReal.empty() || real.empty()) {
      o.err = errno ? errno : ENOENT;
      return o;
    }
    if (!inside(rootReal, real)) {
      o.entry.id = seen;
      return o;
    }
  }
  // O_NONBLOCK: should the path have become a FIFO meanwhile, opening it must not wait.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    o.err = errno;
    return o;
  }
  auto file = std::make_shared<const OpenFile>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    o.err = errno;
    return o;
  }
  if (!S_ISREG(st.st_mode)) {
    o.err = EISDIR;
    return o;
  }
  o.entry = {detail::IdentityOf(st), std::move(file)};
  return o;
}

// The kept entry for the file that st describes, opened on the pool when there is none yet. The
// error's errno value in err.
errors::Result<detail::OpenFiles::Entry> findOrOpen(char kind, const std::string& path, const std::string& root,
                                                    const struct stat& st, int& err) {
  err = 0;
  std::string key;
  key.reserve(root.size() + path.size() + 2);
  key.push_back(kind);
  key += root;
  key.push_back('\0');
  key += path;
  detail::FileIdentity seen = detail::IdentityOf(st);
  detail::OpenFiles& kept = detail::OpenFiles::Shared();
  if (auto e = kept.Find(key, seen)) return *e;
  auto opened = async::Offload(async::Work::Files, [path, root, seen] { return openFile(path, root, seen); });
  if (!opened) return errors::Fail(opened.error());
  if (opened->err != 0) {
    err = opened->err;
    return detail::OpenFiles::Entry{};
  }
  kept.Put(key, opened->entry);
  return std::move(opened->entry);
}

// The answer from a kept file: with status 200 on GET and HEAD as a web server gives it
// (validators, 304, 412, one range or 416), else the whole file as it is.
Error answerFile(Ctx& c, const detail::OpenFiles::Entry& e, std::string_view contentType) {
  uint64_t size = static_cast<uint64_t>(e.id.size);
  FileRange whole{e.file, 0, size};
  bool plain = c.StatusCode() != 200 || (c.Method() != "GET" && c.Method() != "HEAD");
  if (plain) {
    c.Set("Content-Type", contentType);
    return c.SendFileRange(std::move(whole));
  }
  detail::FileVersion v{static_cast<uint64_t>(e.id.ino), size, e.id.mtimeSec, e.id.mtimeNsec};
  std::string etag = detail::StrongETag(v);
  detail::FileRequest req{c.Method(),        c.Get("If-Match"), c.Get("If-None-Match"), c.Get("If-Modified-Since"),
                          c.Get("If-Unmodified-Since"), c.Get("If-Range"), c.Get("Range")};
  detail::FilePlan plan = detail::PlanFileAnswer(req, v, etag);
  c.Set("ETag", etag);
  c.Set("Last-Modified", FormatHTTPDate(std::chrono::system_clock::from_time_t(static_cast<time_t>(v.mtimeSec))));
  c.Status(plan.status);
  switch (plan.status) {
    case 304:
    case 412:
      c.MutableResponseBody().clear();
      return {};
    case 416:
      c.Set("Content-Range", fmt::format("bytes */{}", size));
      c.MutableResponseBody().clear();
      return {};
    case 206:
      c.Set("Content-Range", fmt::format("bytes {}-{}/{}", plan.offset, plan.offset + plan.length - 1, size));
      break;
    default:
      break;
  }
  c.Set("Accept-Ranges", "bytes");
  c.Set("Content-Type", contentType);
  return c.SendFileRange({e.file, plan.offset, plan.length});
}

}  // namespace

std::string_view MimeType(std::string_view fileName) {
  size_t slash = fileName.rfind('/');
  std::string_view base = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) {
    std::string_view ext = base.substr(dot + 1);
    for (const MimeEntry& m : kMimeTypes)
      if (detail::EqualsNoCase(m.ext, ext)) return m.type;
  }
  return "application/octet-stream";
}

Error Ctx::SendFile(const std::string& path) {
  MutableResponseBody().clear();
  struct stat st {};
  int err = ::stat(path.c_str(), &st) == 0 ? 0 : errno;
  if (err == 0 && !S_ISREG(st.st_mode)) err = EISDIR;
  detail::OpenFiles::Entry entry;
  if (err == 0) {
    auto found = findOrOpen(kSendFileKey, path, {}, st, err);
    if (!found) return found.error();
    entry = std::move(*found);
  }
  if (err == ENOENT || err == ENOTDIR) {
    return NewError(404, fmt::format("open {}: no such file or directory", path));
  }
  if (err == EISDIR) {
    return NewError(404, fmt::format("open {}: not a regular file", path));
  }
  if (err != 0) {
    return errors::New(fmt::format("open {}: {}", path, osErrorText(err)));
  }
  return answerFile(*this, entry, MimeType(path));
}

namespace detail {

Error ServeStatic(Ctx& c, size_t prefixLen, const std::string& root, const StaticOptions& opts) {
  std::string_view path = c.Path();
  std::string_view rel = path.substr(std::min(prefixLen, path.size()));
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (!safeRelative(rel)) return c.Next();

  // Resolved at every request: the folder is relative to the current working directory and its
  // files may be replaced while the server runs. A stat of a file the kernel knows costs less
  // than a hop to the pool; what it finds missing passes on at once.
  std::string file = root;
  if (!rel.empty()) {
    file += '/';
    file += rel;
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return c.Next();
  // The type follows the name asked for, not the target of a link.
  std::string_view typeName = rel;
  if (S_ISDIR(st.st_mode)) {
    if (opts.index.empty() || !safeRelative(opts.index)) return c.Next();
    file += '/';
    file += opts.index;
    if (::stat(file.c_str(), &st) != 0) return c.Next();
    typeName = opts.index;
  }
  if (!S_ISREG(st.st_mode)) return c.Next();
  int err = 0;
  auto found = findOrOpen(kStaticKey, file, root, st, err);
  if (!found) return found.error();
  if (err != 0 || !found->file) return c.Next();
  c.Status(200);
  if (opts.maxAgeSeconds) c.Set("Cache-Control", fmt::format("public, max-age={}", *opts.maxAgeSeconds));
  return answerFile(c, *found, MimeType(typeName));
}

}  // namespace detail

}  // namespace http
