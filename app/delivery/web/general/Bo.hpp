// The back-office front end: every GET that no earlier route served. Registered last.
#pragma once

#include "http/App.hpp"

namespace general {

// A file of the public folder, else a file of the built front end (both with a 30-day cache
// header), else the front end's entry page without one, so that the browser application resolves
// the path itself. A missing entry page is a 404 naming it. Whatever these entries answer carries
// the page headers (PageHeaders.hpp), HSTS among them in production.
void InitBo(http::App& app, bool production = false);

}  // namespace general
