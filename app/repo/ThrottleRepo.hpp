// The room of kelmo_auth_throttle: the counted attempts of each throttled key (the SHA-256 of an
// action and an account or client address) within a window that starts with the first of them,
// shared by every instance over the database; and the table's own definition.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/model/Customer.hpp"
#include "app/repo/TableCheck.hpp"
#include "errors/Error.hpp"
#include "sql/Migrate.hpp"
#include "sql/Pool.hpp"

namespace repo {

struct ThrottleCount {
  std::string KeyHash;
  uint64_t Attempts = 0;
  model::Time WindowEnds{};
};

class ThrottleRepo {
 public:
  explicit ThrottleRepo(sql::Runner& db) : db_(db) {}

  // Counts one attempt for each key: a key whose window ended (or that has none) starts a new one
  // of the given length at now. Gives the counts after it, in the order of the keys.
  errors::Result<std::vector<ThrottleCount>> Count(const std::vector<std::string>& keyHashes, model::Time now,
                                                   std::chrono::milliseconds window);
  // Takes one attempt back from each key (an attempt that turned out not to count).
  errors::Error Uncount(const std::vector<std::string>& keyHashes);
  // The counts of the keys as they stand, without counting; a key without a row or whose window
  // ended reads 0.
  errors::Result<std::vector<ThrottleCount>> Read(const std::vector<std::string>& keyHashes, model::Time now);
  errors::Error Clear(const std::string& keyHash);
  errors::Result<uint64_t> DeleteExpired(model::Time before);

 private:
  sql::Runner& db_;
};

const sql::TableDef& ThrottleTable();

// Brings kelmo_auth_throttle in line over db (see TableGuard).
void EnsureThrottleTable(const std::shared_ptr<sql::Pool>& db, TableCheck when);

}  // namespace repo
