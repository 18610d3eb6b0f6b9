// GET /favicon.ico: the site icon from the public folder, read at each request.
#pragma once

#include "http/App.hpp"

namespace general {

void Favicon(http::App& app);

}  // namespace general
