// Opening the database at start.
#include "app/db/Db.hpp"

#include "log/Log.hpp"

namespace db {

// Turns the database settings into pool options, makes one connection attempt and publishes the
// pool in DB whatever the outcome. A failed attempt is logged and not passed on, so start-up
// continues.
std::shared_ptr<sql::Pool> DB;

sql::Options optionsFrom(const config::DatabaseConfig& cfg) {
  sql::Options o;
  o.host = cfg.Host;
  o.port = cfg.Port;
  o.user = cfg.User;
  o.password = cfg.Password;
  o.database = cfg.Name;
  o.maxIdle = cfg.MaxIdleConns;
  o.maxOpen = cfg.MaxOpenConns;
  o.maxLifetime = cfg.ConnMaxLifetime;
  o.opTimeout = cfg.Timeout;
  o.syncWait = cfg.SyncWait;
  return o;
}

std::pair<std::shared_ptr<sql::Pool>, errors::Error> newMySQLDB(const config::DatabaseConfig& cfg) {
  auto pool = sql::Pool::Create(optionsFrom(cfg));
  if (errors::Error err = pool->Connect())
    return {pool, errors::Errorf("failed to connect to database: {}", err)};
  logger::Print("✓ Database connection established successfully");
  return {pool, {}};
}

void Connect(const config::DatabaseConfig& cfg) {
  // Nothing here locks DB, so calls must not overlap; a later call keeps the first pool and
  // ignores its cfg.
  if (DB) return;
  auto [pool, err] = newMySQLDB(cfg);
  if (err) logger::Error("⚠️ No connection to database was possible to establish", {{"error", err.Message()}});
  DB = std::move(pool);
}

}  // namespace db
