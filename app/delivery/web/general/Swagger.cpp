// Routes of the API documentation; both texts are in memory and served unchanged.
#include "app/delivery/web/general/Swagger.hpp"

#include <string>

#include "app/api/Api.hpp"
#include "app/delivery/web/general/PageHeaders.hpp"
#include "app/delivery/web/general/Paths.hpp"

namespace general {

namespace {

// The style element of the logo that Swagger UI 5.11.0's standalone layout inserts into the page.
constexpr std::string_view kSwaggerLogoStyle = ".logo_small_svg__cls-2{fill:#fff}.logo_small_svg__cls-3{fill:#85ea2d}";

}  // namespace

void InitSwagger(http::App& app, bool production) {
  app.Get("/openapi.json", [](http::Ctx& c) {
    c.Set("Content-Type", "application/json");
    return c.Status(200).SendString(std::string(api::ApenapiJson));
  });
  app.Get("/swagger", [](http::Ctx& c) { return c.Redirect("/swagger/index.html"); });
  app.Get("/swagger/index.html", [production, policy = PolicyForPage(swaggerHTML, {kSwaggerLogoStyle})](http::Ctx& c) {
    SetPageHeaders(c, policy, production);
    c.Set("Content-Type", "text/html");
    return c.Status(200).SendString(std::string(swaggerHTML));
  });
  // Only that path: anything below it goes on to the front end's entries.
  app.Static("/swagger/assets", std::string(kSwaggerAssetsDir), {.exact = true});
}

}  // namespace general
