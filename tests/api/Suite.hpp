// The pieces of an API test suite: a fresh database with the demo data behind the process-wide
// objects, and the real server on a free port of 127.0.0.1.
#pragma once

#include <functional>
#include <memory>

#include "app/config/Config.hpp"
#include "app/delivery/web/Server.hpp"
#include "errors/Error.hpp"
#include "support/TestDb.hpp"

namespace testhttp {

// Makes the database the process-wide handle, with a new translation store (loaded when asked)
// and language service.
errors::Result<std::unique_ptr<testsupport::TestDb>> OpenDemoDatabase(bool loadTranslations);

struct Started {
  std::unique_ptr<web::Server> server;
  uint16_t port = 0;
};
// Sets up the server over app and cfg, lets extend add to it, and starts it.
errors::Result<Started> StartServer(std::shared_ptr<http::App> app, std::shared_ptr<const config::Config> cfg,
                                    const std::function<void(web::Server&)>& extend = {});

// Stops the server (within 10 s) and drops it, the process-wide handle and the database.
errors::Error StopAll(std::unique_ptr<web::Server>& server, std::unique_ptr<testsupport::TestDb>& db);

}  // namespace testhttp
