// Builds a filled Ctx for driving App::Handle without sockets.
#pragma once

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

}  // namespace testhttp
