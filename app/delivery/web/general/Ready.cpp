// Readiness: a bounded round trip to the database and the translation store's first load.
#include "app/delivery/web/general/Ready.hpp"

#include <mutex>
#include <string>

#include <fmt/chrono.h>
#include <fmt/format.h>

#include "app/db/Db.hpp"
#include "app/utils/i18n/Translations.hpp"
#include "json/Writer.hpp"
#include "log/Log.hpp"

namespace general {

namespace {

struct Readiness {
  bool ready = true;
  std::string database;  // empty: it answered; else why not
  bool translationsLoaded = false;
};

Readiness check() {
  Readiness r;
  std::shared_ptr<sql::Pool> pool = db::DB;
  if (!pool) {
    r.database = "no database handle";
  } else if (errors::Error err = pool->Ping(kReadyDatabaseTimeout)) {
    // The pool's own texts name its statement limit, not the probe's.
    r.database = errors::Is(err, sql::ErrTimeout) ? fmt::format("database did not answer within {}", kReadyDatabaseTimeout)
                                                  : err.Message();
  }
  std::shared_ptr<i18n::TranslationsStore> store = i18n::TransStore;
  r.translationsLoaded = store && store->Generation() > 0;
  r.ready = r.database.empty() && r.translationsLoaded;
  return r;
}

// A probe that fails writes nothing of its own: probes come every few seconds from every balancer
// and an outage would bury the log. Each change between ready and not ready is one line.
void noteChange(const Readiness& r) {
  static std::mutex mu;
  static bool wasReady = true;
  std::lock_guard lock(mu);
  if (r.ready == wasReady) return;
  wasReady = r.ready;
  if (r.ready) {
    logger::Print("Ready: the database answers and the translations are loaded");
    return;
  }
  std::string why;
  if (!r.database.empty()) why = "database: " + r.database;
  if (!r.translationsLoaded) why += std::string(why.empty() ? "" : "; ") + "translations: never loaded";
  logger::Print("Not ready: " + why);
}

}  // namespace

void Ready(http::App& app, bool detailed) {
  app.Get("/health/ready", [detailed](http::Ctx& c) -> errors::Error {
    Readiness r = check();
    noteChange(r);
    std::string database = r.database.empty() ? "ok" : detailed ? r.database : "unavailable";
    json::Writer w(128 + database.size());
    w.BeginObject()
        .Field("status", r.ready ? "ready" : "not ready")
        .Field("database", database)
        .Field("translations", r.translationsLoaded ? "loaded" : "never loaded")
        .EndObject();
    return c.Status(r.ready ? 200 : 503).SendJSON(std::move(w).str());
  });
}

}  // namespace general
