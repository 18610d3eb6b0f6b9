// Front-end delivery: two static folders and the entry page as the last resort.
#include "app/delivery/web/general/Bo.hpp"

#include <string>

#include "app/delivery/web/general/PageHeaders.hpp"
#include "app/delivery/web/general/Paths.hpp"

namespace general {

void InitBo(http::App& app, bool production) {
  // Before the front end's entries, for whichever of them answers.
  app.Use([production](http::Ctx& c) {
    SetPageHeaders(c, BackOfficePolicy(), production);
    return c.Next();
  });
  const http::StaticOptions cached{.maxAgeSeconds = kFrontEndMaxAgeSeconds};
  app.Static("/", std::string(kPublicDir), cached);
  app.Static("/", std::string(kFrontEndDir), cached);
  app.Get("/*", [](http::Ctx& c) { return c.Status(200).SendFile(std::string(kFrontEndPage)); });
}

}  // namespace general
