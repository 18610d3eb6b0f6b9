// The kept descriptors: one mutex, a map by key and a list by last use.
#include "http/OpenFiles.hpp"

#include <unistd.h>

namespace http {

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace detail {

FileIdentity IdentityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

std::optional<OpenFiles::Entry> OpenFiles::Find(const std::string& key, const FileIdentity& id) {
  auto now = Clock::now();
  std::lock_guard lk(mu_);
  auto it = byKey_.find(key);
  if (it == byKey_.end()) return std::nullopt;
  // The path now leads to a different or changed file, so the entry goes. Answers still sending
  // the old one share its OpenFile, which keeps that descriptor open until they finish.
  if (!(it->second->entry.id == id)) {
    lru_.erase(it->second);
    byKey_.erase(it);
    return std::nullopt;
  }
  it->second->used = now;
  // Splicing relinks the node without invalidating iterators, so the one in byKey_ stays good.
  lru_.splice(lru_.begin(), lru_, it->second);
  return it->second->entry;
}

void OpenFiles::Put(const std::string& key, Entry entry) {
  auto now = Clock::now();
  std::lock_guard lk(mu_);
  // The old node must leave both containers first: emplace does not overwrite an existing key.
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    lru_.erase(it->second);
    byKey_.erase(it);
  }
  lru_.push_front(Node{key, std::move(entry), now});
  byKey_.emplace(lru_.front().key, lru_.begin());
  while (lru_.size() > kMaxEntries) {
    // The key is read from the node, so the map entry goes before the node does.
    byKey_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

size_t OpenFiles::Size() {
  std::lock_guard lk(mu_);
  return lru_.size();
}

void OpenFiles::DropIdle() {
  auto now = Clock::now();
  std::lock_guard lk(mu_);
  while (!lru_.empty() && now - lru_.back().used > kIdleLimit) {
    byKey_.erase(lru_.back().key);
    lru_.pop_back();
  }
}

OpenFiles& OpenFiles::Shared() {
  static OpenFiles* files = new OpenFiles;
  return *files;
}

}  // namespace detail

}  // namespace http
