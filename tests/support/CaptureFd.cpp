// File-descriptor capture through a pipe.
#include "support/CaptureFd.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "log/Log.hpp"

namespace testsupport {

CaptureFd::CaptureFd(int fd) : fd_(fd) {
  int p[2];
  if (::pipe(p) != 0) throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  std::fflush(nullptr);  // what stdio buffered before belongs to the real descriptor
  saved_ = ::dup(fd_);
  if (saved_ < 0 || ::dup2(p[1], fd_) < 0) throw std::runtime_error(std::string("dup: ") + std::strerror(errno));
  ::close(p[1]);
  readEnd_ = p[0];
  reader_ = std::thread([this] {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(readEnd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::lock_guard lk(mu_);
      text_.append(buf, static_cast<size_t>(n));
    }
  });
}

const std::string& CaptureFd::Stop() {
  if (stopped_) return text_;
  stopped_ = true;
  if (fd_ == 1) logger::FlushAllOut();  // lines that event loops hold for their turn's end
  std::fflush(nullptr);
  ::dup2(saved_, fd_);  // closes the last write end: the reader sees the end of the pipe
  ::close(saved_);
  reader_.join();
  ::close(readEnd_);
  return text_;
}

std::string CaptureFd::SoFar() {
  if (fd_ == 1) logger::FlushAllOut();
  std::lock_guard lk(mu_);
  return text_;
}

CaptureFd::~CaptureFd() { Stop(); }

}  // namespace testsupport
