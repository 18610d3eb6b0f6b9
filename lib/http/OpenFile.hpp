// An open regular file that answers send their bodies from (the server writes it with sendfile),
// and the byte range of it that one answer carries.
#pragma once

#include <cstdint>
#include <memory>

namespace http {

// Owns the descriptor; shared by every answer sending the file, closed when the last lets go.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int Fd() const { return fd_; }

 private:
  int fd_;
};

struct FileRange {
  std::shared_ptr<const OpenFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

}  // namespace http
