// Entry point: creates the process-wide objects, reads the command line, builds the server,
// loads the translations and serves until a stop signal.
#include <malloc.h>

#include <cstdlib>
#include <memory>

#include "app/config/Config.hpp"
#include "app/db/Db.hpp"
#include "app/delivery/web/Server.hpp"
#include "app/service/authService/AuthService.hpp"
#include "app/service/langsService/LangService.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "app/utils/version/Version.hpp"
#include "cli/FlagSet.hpp"
#include "http/App.hpp"
#include "log/Log.hpp"

// Left alone, glibc gives the I/O threads and the blocking pool up to eight malloc arenas per
// core, each of which keeps the freed memory of large answers (the translations are hundreds of
// kilobytes) after a busy spell; a few arenas keep that bounded.
constexpr int kMallocArenas = 8;

int main(int argc, char** argv) {
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kMallocArenas);

  // Process-wide objects, each made once, before the command line is read.
  std::shared_ptr<const config::Config> cfg = config::load();
  db::Connect(cfg->Database);
  if (!i18n::TransStore) i18n::TransStore = i18n::newTranslationsStore();
  if (!langsService::LangSrv) langsService::LangSrv = langsService::NewLangService();

  cli::FlagSet flags(argc > 0 ? argv[0] : "trellan-manager");
  bool& showVersion = flags.Bool("version", false, "Show version information");
  cli::ParseResult parsed = flags.Parse(argc, argv);
  if (parsed.Status != cli::Outcome::Ok) {
    std::string text = flags.DiagnosticText(parsed);
    std::fwrite(text.data(), 1, text.size(), stderr);
    return cli::FlagSet::ExitStatus(parsed);
  }
  if (showVersion) {
    logger::Print(version::String());
    return 0;
  }

  authService::WarnIfSecretEmpty(cfg->Auth);
  auto app = std::make_shared<http::App>(web::customErrorHandler);
  web::Server server(app, cfg);
  if (errors::Error err = server.Setup()) logger::Fatal("Failed to setup server: " + err.Message());

  if (errors::Error err = langsService::LangSrv->LoadTranslations())
    logger::Print("Warning: Failed to load translations on startup: " + err.Message());
  else
    logger::Print("Translations loaded successfully on startup");

  if (errors::Error err = server.Run()) logger::Fatal("Failed to start server: " + err.Message());
  return 0;
}
