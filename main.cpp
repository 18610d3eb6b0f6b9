// Entry point: creates the process-wide objects, reads the command line, builds the server,
// loads the translations and serves until a stop signal.
#include <malloc.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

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
#include "text/Utf8.hpp"

#include <fmt/format.h>

// Left alone, glibc gives the I/O threads and the pools' threads up to eight malloc arenas per
// core, each of which keeps the freed memory of large answers (the translations are hundreds of
// kilobytes) after a busy spell; a few arenas keep that bounded.
constexpr int kMallocArenas = 8;
// Request bodies and large answers at least this big get mappings of their own, which go back to
// the system when freed instead of staying in the heap after a burst.
constexpr int kMmapThreshold = 1024 * 1024;

// Each connection is a descriptor: the soft limit (often 1,024) is raised to the hard one.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    logger::Print(fmt::format("Open file limit unknown: {}", std::strerror(errno)));
    return;
  }
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  if (lim.rlim_cur == RLIM_INFINITY)
    logger::Print("Open file limit: unlimited");
  else
    logger::Print(fmt::format("Open file limit: {}", static_cast<unsigned long long>(lim.rlim_cur)));
}

int main(int argc, char** argv) {
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, kMallocArenas);
  if (!std::getenv("MALLOC_MMAP_THRESHOLD_")) mallopt(M_MMAP_THRESHOLD, kMmapThreshold);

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

  raiseDescriptorLimit();
  authService::WarnIfSecretEmpty(cfg->Auth);
  auto app = std::make_shared<http::App>(web::customErrorHandler);
  web::Server server(app, cfg);
  if (errors::Error err = server.Setup()) logger::Fatal("Failed to setup server: " + err.Message());

  // Started before the first load, so that the load notes the fingerprint the first look compares with.
  std::unique_ptr<async::Ticker> refresher;
  if (cfg->I18n.TranslationsRefresh.count() > 0)
    refresher = langsService::RefreshTranslationsEvery(langsService::LangSrv, cfg->I18n.TranslationsRefresh);
  if (errors::Error err = langsService::LangSrv->LoadTranslations()) {
    logger::Print("Warning: Failed to load translations on startup: " + text::EscapeForLog(err.Message()));
    // Without its database at start the store would stay empty until someone asks for a reload.
    langsService::LangSrv->LoadTranslationsWhenReachable();
  } else {
    logger::Print("Translations loaded successfully on startup");
  }

  if (errors::Error err = server.Run()) logger::Fatal("Failed to start server: " + err.Message());
  return 0;
}
