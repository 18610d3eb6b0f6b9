// What a request for a file is answered with, from the file's size and time and the request's
// conditional and range headers: 200 whole, 206 one range, 304, 412 or 416. Pure decisions, so
// that the rules are tested apart from any file or socket (not part of the public interface).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http::detail {

struct FileVersion {
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtimeSec = 0;
  long mtimeNsec = 0;
};

// A strong validator: it changes with the inode (a file replaced by another, even within one tick
// of the clock), the size or the modification time (to the nanosecond).
std::string StrongETag(const FileVersion& v);

// IMF-fixdate, RFC 850 and asctime forms, as recipients must accept them; nullopt otherwise.
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view text);

// The request headers that decide, empty when absent.
struct FileRequest {
  std::string_view method;
  std::string_view ifMatch;
  std::string_view ifNoneMatch;
  std::string_view ifModifiedSince;
  std::string_view ifUnmodifiedSince;
  std::string_view ifRange;
  std::string_view range;
};

struct FilePlan {
  int status = 200;     // 200, 206, 304, 412 or 416
  uint64_t offset = 0;  // the body's bytes of the file (200 and 206)
  uint64_t length = 0;
};

// The answer to a GET or HEAD of a file of that version with that ETag, by the order of
// evaluation of conditional requests; one range only (a request for several gets the whole file).
FilePlan PlanFileAnswer(const FileRequest& req, const FileVersion& v, std::string_view etag);

}  // namespace http::detail
