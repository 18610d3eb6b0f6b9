// Sending files: content types by extension, Ctx::SendFile and the static-file entries, which never
// serve anything outside their folder (no "..", no NUL, no symbolic link that leads out).
#include "http/Files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "async/Async.hpp"
#include "http/Text.hpp"

namespace http {

namespace {

constexpr size_t kReadChunk = 64 * 1024;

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

// Files read once and shared by every answer that sends them, as long as they stay the same file
// (device, inode, size and modification time are looked at on every request). Bounded in what one
// file and all of them may hold; the least recently sent go first.
class FileCache {
 public:
  static constexpr size_t kMaxFile = 16 * 1024 * 1024;
  static constexpr size_t kMaxTotal = 64 * 1024 * 1024;

  // The file's contents; an errno value in err when it cannot be read or is not a regular file.
  std::shared_ptr<const std::string> Load(const std::string& path, int& err) {
    err = 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      err = errno;
      return nullptr;
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      err = errno;
      return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
      err = EISDIR;
      return nullptr;
    }
    Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
    {
      std::lock_guard lk(mu_);
      if (auto it = byPath_.find(path); it != byPath_.end()) {
        if (it->second->stamp == stamp) {
          lru_.splice(lru_.begin(), lru_, it->second);
          return it->second->body;
        }
        dropLocked(it);
      }
    }
    auto body = std::make_shared<std::string>();
    body->reserve(static_cast<size_t>(st.st_size));
    char buf[kReadChunk];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        return nullptr;
      }
      if (n == 0) break;
      body->append(buf, static_cast<size_t>(n));
    }
    std::shared_ptr<const std::string> shared = std::move(body);
    if (shared->size() <= kMaxFile) {
      std::lock_guard lk(mu_);
      if (auto it = byPath_.find(path); it != byPath_.end()) dropLocked(it);
      lru_.push_front(Entry{path, stamp, shared});
      byPath_.emplace(lru_.front().path, lru_.begin());
      total_ += shared->size();
      while (total_ > kMaxTotal && !lru_.empty()) dropLocked(byPath_.find(lru_.back().path));
    }
    return shared;
  }

 private:
  struct Stamp {
    dev_t dev;
    ino_t ino;
    off_t size;
    time_t sec;
    long nsec;
    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    std::string path;
    Stamp stamp;
    std::shared_ptr<const std::string> body;
  };
  using Index = std::unordered_map<std::string, std::list<Entry>::iterator>;

  void dropLocked(Index::iterator it) {
    total_ -= it->second->body->size();
    auto entry = it->second;
    byPath_.erase(it);
    lru_.erase(entry);
  }

  std::mutex mu_;
  std::list<Entry> lru_;  // most recently sent first
  Index byPath_;
  size_t total_ = 0;
};

FileCache& fileCache() {
  // Never destroyed: a read on the "files" pool may still use it while the process exits.
  static FileCache* cache = new FileCache;
  return *cache;
}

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

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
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
  sharedBody_.reset();
  respBody_.clear();
  struct Loaded {
    std::shared_ptr<const std::string> body;
    int err = 0;
  };
  auto loaded = async::Offload(async::Work::Files, [path] {
    Loaded l;
    l.body = fileCache().Load(path, l.err);
    return l;
  });
  if (!loaded) return loaded.error();
  auto [body, err] = std::move(*loaded);
  if (err == ENOENT || err == ENOTDIR) {
    return NewError(404, fmt::format("open {}: no such file or directory", path));
  }
  if (err == EISDIR) {
    return NewError(404, fmt::format("open {}: not a regular file", path));
  }
  if (err != 0) {
    return errors::New(fmt::format("open {}: {}", path, osErrorText(err)));
  }
  Set("Content-Type", MimeType(path));
  sharedBody_ = std::move(body);
  return {};
}

namespace detail {

Error ServeStatic(Ctx& c, size_t prefixLen, const std::string& root, const StaticOptions& opts) {
  std::string_view path = c.Path();
  std::string_view rel = path.substr(std::min(prefixLen, path.size()));
  while (!rel.empty() && rel.front() == '/') rel.remove_prefix(1);
  if (!safeRelative(rel)) return c.Next();

  // Resolved at every request: the folder is relative to the current working directory and its
  // files may be replaced while the server runs. Looking up and reading the file blocks, so it
  // runs on the "files" pool.
  struct Found {
    std::shared_ptr<const std::string> body;
    bool isIndex = false;
  };
  auto looked = async::Offload(async::Work::Files, [root, rel = std::string(rel),
                                                    index = opts.index]() -> std::optional<Found> {
    std::string rootReal = realPath(root);
    if (rootReal.empty()) return std::nullopt;
    std::string file = realPath(rel.empty() ? rootReal : rootReal + "/" + rel);
    if (file.empty() || !inside(rootReal, file)) return std::nullopt;
    Found f;
    if (isDirectory(file)) {
      if (index.empty() || !safeRelative(index)) return std::nullopt;
      file = realPath(file + "/" + index);
      if (file.empty() || !inside(rootReal, file)) return std::nullopt;
      f.isIndex = true;
    }
    int err = 0;
    f.body = fileCache().Load(file, err);
    if (!f.body) return std::nullopt;
    return f;
  });
  if (!looked) return looked.error();
  std::optional<Found>& found = *looked;
  if (!found) return c.Next();
  // The type follows the name asked for, not the target of a link.
  std::string_view typeName = found->isIndex ? std::string_view(opts.index) : rel;
  c.Status(200);
  if (opts.maxAgeSeconds) c.Set("Cache-Control", fmt::format("public, max-age={}", *opts.maxAgeSeconds));
  return c.SendShared(std::move(found->body), MimeType(typeName));
}

}  // namespace detail

}  // namespace http
