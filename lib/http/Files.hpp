// File answers shared by Ctx::SendFile and static-file entries (not part of the public interface).
#pragma once

#include <string>

#include "http/App.hpp"

namespace http::detail {

// A static-file entry: the request path less its first prefixLen bytes names a file inside root.
// Passes on (Next) when there is no file that may be served.
Error ServeStatic(Ctx& c, size_t prefixLen, const std::string& root, const StaticOptions& opts);

}  // namespace http::detail
