// Captures what the process writes to a file descriptor (standard output for the statement and
// request logs) while the object lives. A reader thread drains the pipe, so large output never
// blocks the writer.
#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class CaptureFd {
 public:
  explicit CaptureFd(int fd = 1);
  ~CaptureFd();
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Restores the descriptor and returns everything written since construction. Later calls
  // return the same text.
  const std::string& Stop();
  // What was read from the pipe so far (direct writes to the descriptor, not stdio's buffers).
  std::string SoFar();

 private:
  int fd_;
  int saved_ = -1;
  int readEnd_ = -1;
  bool stopped_ = false;
  std::mutex mu_;
  std::string text_;
  std::thread reader_;
};

}  // namespace testsupport
