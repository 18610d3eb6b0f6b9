// The once-per-handle migration of a table of our own.
#include "app/repo/TableCheck.hpp"

namespace repo {

void TableGuard::Ensure(const std::shared_ptr<sql::Pool>& db, TableCheck when) {
  if (!db) return;
  {
    std::lock_guard lk(mu_);
    if (!same(db)) {
      pool_ = db;
      tried_ = inLine_ = false;
    }
    if (inLine_ || (when == TableCheck::AtStart && tried_)) return;
    tried_ = true;
  }
  // Concurrent first callers may each run it; every statement of it is idempotent.
  bool reached = sql::Migrate(*db, table_).reached;
  std::lock_guard lk(mu_);
  if (reached && same(db)) inLine_ = true;
}

}  // namespace repo
