// Routes of the API documentation; both texts are in memory and served unchanged.
#include "app/delivery/web/general/Swagger.hpp"

#include <string>

#include "app/api/Api.hpp"
#include "app/delivery/web/general/Paths.hpp"

namespace general {

void InitSwagger(http::App& app) {
  app.Get("/openapi.json", [](http::Ctx& c) {
    c.Set("Content-Type", "application/json");
    return c.Status(200).SendString(std::string(api::ApenapiJson));
  });
  app.Get("/swagger", [](http::Ctx& c) { return c.Redirect("/swagger/index.html"); });
  app.Get("/swagger/index.html", [](http::Ctx& c) {
    c.Set("Content-Type", "text/html");
    return c.Status(200).SendString(std::string(swaggerHTML));
  });
  // Only that path: anything below it goes on to the front end's entries.
  app.Static("/swagger/assets", std::string(kSwaggerAssetsDir), {.exact = true});
}

}  // namespace general
