// Site icon.
#include "app/delivery/web/general/Favicon.hpp"

#include <string>

#include "app/delivery/web/general/Paths.hpp"

namespace general {

void Favicon(http::App& app) {
  // No cache header: the icon may be replaced with the front end.
  app.Get("/favicon.ico", [](http::Ctx& c) { return c.Status(200).SendFile(std::string(kFaviconFile)); });
}

}  // namespace general
