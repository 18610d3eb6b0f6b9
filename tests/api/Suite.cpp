// Set-up and tear-down of API test suites.
#include "api/Suite.hpp"

#include <chrono>

#include "app/db/Db.hpp"
#include "app/service/langsService/LangService.hpp"
#include "app/utils/i18n/Translations.hpp"

namespace testhttp {

// These three functions open and close an API suite around process-wide objects. The pool goes
// into db::DB before the language service is made and loads its translations, and the server is
// then built over what was set here. StopAll undoes it.
errors::Result<std::unique_ptr<testsupport::TestDb>> OpenDemoDatabase(bool loadTranslations) {
  auto created = testsupport::TestDb::Create(/*withSeed=*/true);
  if (!created) return errors::Fail(created.error());
  db::DB = (*created)->Pool();
  i18n::TransStore = i18n::newTranslationsStore();
  langsService::LangSrv = langsService::NewLangService();
  if (loadTranslations) {
    if (errors::Error err = langsService::LangSrv->LoadTranslations()) return errors::Fail(err);
  }
  return created;
}

// Setup comes first, so extend gets a server that is set up but not yet listening. Port 0 lets the
// system choose, and the chosen port is returned.
errors::Result<Started> StartServer(std::shared_ptr<http::App> app, std::shared_ptr<const config::Config> cfg,
                                    const std::function<void(web::Server&)>& extend) {
  auto server = std::make_unique<web::Server>(std::move(app), std::move(cfg));
  if (errors::Error err = server->Setup()) return errors::Fail(err);
  if (extend) extend(*server);
  auto port = server->Start("127.0.0.1", 0);
  if (!port) return errors::Fail(port.error());
  return Started{std::move(server), *port};
}

// The stop error is kept while everything is dropped: server first, then the shared handle, then
// the database. A null server is skipped.
errors::Error StopAll(std::unique_ptr<web::Server>& server, std::unique_ptr<testsupport::TestDb>& db) {
  errors::Error err;
  if (server) err = server->Stop(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  server.reset();
  db::DB.reset();
  db.reset();
  return err;
}

}  // namespace testhttp
