// Health route.
#include "app/delivery/web/general/Health.hpp"

#include "json/Writer.hpp"

namespace general {

// Answers GET /health from the captured configuration alone, with no database access, so a 200
// shows only that the process serves requests.
void Health(http::App& app, std::shared_ptr<const config::Config> cfg) {
  app.Get("/health", [cfg](http::Ctx& c) -> errors::Error {
    json::Writer w(96);
    w.BeginObject().Field("app", cfg->App.Name).Field("status", "ok").Field("version", cfg->App.Version).EndObject();
    return c.Status(200).SendJSON(std::move(w).str());
  });
}

}  // namespace general
