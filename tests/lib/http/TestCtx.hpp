// Builds a filled Ctx for driving App::Handle without sockets.
#pragma once

#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "http/App.hpp"

namespace testhttp {

using Headers = std::vector<std::pair<std::string, std::string>>;

inline void Fill(http::Ctx& c, std::string method, std::string target, Headers headers = {}, std::string body = {}) {
  c.Reset();
  c.SetRequest(std::move(method), std::move(target), std::move(headers), std::move(body), "192.0.2.7");
}

// The answer's body, read from its file when it is sent from one.
inline std::string BodyOf(const http::Ctx& c) {
  const http::FileRange* f = c.ResponseFile();
  if (!f) return c.ResponseBody();
  std::string out(f->length, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(f->file->Fd(), out.data() + got, out.size() - got, static_cast<off_t>(f->offset + got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

}  // namespace testhttp
