// Bringing one table in line with the record that maps it: the table is created when missing,
// else its missing columns, primary key and indexes are added. Existing columns are never changed
// or dropped. What is there is read first and a table already in line gets no statement that
// changes it, so that instances starting together on a replicated database take no schema locks;
// the statements themselves are idempotent (IF NOT EXISTS), so concurrent runs do no harm.
#pragma once

#include <string>
#include <vector>

#include "sql/Pool.hpp"

namespace sql {

struct ColumnDef {
  std::string name;
  std::string definition;  // type and attributes, e.g. "VARCHAR(64) NOT NULL"
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;  // in their order in the table
  std::string primaryKey;          // one column; empty for none
  std::vector<IndexDef> indexes;
  std::string tableOptions;  // after the closing parenthesis of CREATE TABLE
};

struct MigrateResult {
  // The server answered the first read (the table's columns), so later statements ran against it.
  bool reached = false;
  // The first failure; the statements after it were still tried.
  Error err;
};

MigrateResult Migrate(Pool& pool, const TableDef& table);

// The CREATE TABLE statement of the definition.
std::string CreateTableStatement(const TableDef& table);

}  // namespace sql
