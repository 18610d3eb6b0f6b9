// Bringing a table of our own in line once per database handle: at start, and again before its
// statements until the database answered once.
#pragma once

#include <memory>
#include <mutex>

#include "sql/Migrate.hpp"
#include "sql/Pool.hpp"

namespace repo {

// When the table is brought in line: at start the first caller over a database handle tries it
// once for all; before a statement on the table it is tried until the database answered once.
enum class TableCheck { AtStart, BeforeUse };

// Which handle one table was seen in line over, or tried at start.
class TableGuard {
 public:
  explicit TableGuard(const sql::TableDef& table) : table_(table) {}
  // Brings the table in line over db unless that was done (or, at start, tried) already. Failures
  // of the statements themselves are not reported: the table's own statements report a table that
  // is still missing or short of a column.
  void Ensure(const std::shared_ptr<sql::Pool>& db, TableCheck when);

 private:
  bool same(const std::shared_ptr<sql::Pool>& db) const { return !pool_.owner_before(db) && !db.owner_before(pool_); }

  const sql::TableDef& table_;
  // Never held across a statement: the coroutines of one thread share it. The pool is known by its
  // control block, so that a new pool at a freed one's address is not taken for it.
  std::mutex mu_;
  std::weak_ptr<sql::Pool> pool_;
  bool tried_ = false;
  bool inLine_ = false;
};

}  // namespace repo
