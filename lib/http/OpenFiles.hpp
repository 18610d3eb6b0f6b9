// Open descriptors of the files answers are sent from, kept by the path they were found at with the
// identity the file had then (device, inode, size, times). A request stats the path on its own
// thread and uses the kept descriptor only while that identity holds, so a replaced or rewritten
// file is served new by the next request, and only a file not seen before costs a trip to the
// "files" pool (not part of the public interface).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/OpenFile.hpp"

namespace http::detail {

struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtimeSec = 0;
  long mtimeNsec = 0;
  int64_t ctimeSec = 0;
  long ctimeNsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity IdentityOf(const struct stat& st);

class OpenFiles {
 public:
  // At most this many descriptors are kept, the least recently used going first: a front end's
  // files fit, and they stay well inside the descriptors the server keeps back from its
  // connection limit.
  static constexpr size_t kMaxEntries = 64;
  // A descriptor unused this long is closed by DropIdle (a deleted file's space comes back soon).
  static constexpr std::chrono::seconds kIdleLimit{10};

  struct Entry {
    FileIdentity id;
    // Null: the path leads to a file that may not be served (outside its folder).
    std::shared_ptr<const OpenFile> file;
  };

  // The kept entry for key while the file still has this identity.
  std::optional<Entry> Find(const std::string& key, const FileIdentity& id);
  void Put(const std::string& key, Entry entry);
  size_t Size();
  // Closes the descriptors unused for kIdleLimit (the server calls it now and then).
  void DropIdle();

  // The process's one set (never destroyed: a pool thread may still use it while the process exits).
  static OpenFiles& Shared();

 private:
  using Clock = std::chrono::steady_clock;
  struct Node {
    std::string key;
    Entry entry;
    Clock::time_point used;
  };
  using List = std::list<Node>;

  std::mutex mu_;
  List lru_;  // most recently used first
  std::unordered_map<std::string, List::iterator> byKey_;
};

}  // namespace http::detail
