// The process-wide database handle: one connection pool for the whole process.
#pragma once

#include <memory>

#include "app/config/Config.hpp"
#include "errors/Error.hpp"
#include "sql/Pool.hpp"

namespace db {

// Set by Connect; a pool that is not connected still answers every statement with an error and
// connects as soon as the server is reachable.
extern std::shared_ptr<sql::Pool> DB;

// The pool's settings from the Database group.
sql::Options optionsFrom(const config::DatabaseConfig& cfg);

// Makes the pool and opens a first connection; the error says why it failed. The pool is
// returned either way.
std::pair<std::shared_ptr<sql::Pool>, errors::Error> newMySQLDB(const config::DatabaseConfig& cfg);

// The start-up step: does nothing when DB is set already; logs success or failure.
void Connect(const config::DatabaseConfig& cfg);

}  // namespace db
