// Table migration through information_schema and idempotent DDL.
#include "sql/Migrate.hpp"

#include <algorithm>
#include <set>

namespace sql {

namespace {

// Names come from our own code; a backtick is doubled anyway so that none can end the quoting.
std::string quoted(const std::string& name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out.push_back('`');
    out.push_back(c);
  }
  out.push_back('`');
  return out;
}

// An empty list gives an empty string; {"a", "b"} gives `a`, `b`.
std::string columnList(const std::vector<std::string>& columns) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    out += quoted(columns[i]);
  }
  return out;
}

// The statement takes the table name as its one parameter and must alias its column as name, since
// the rows are read by that label.
errors::Result<std::set<std::string>> names(Pool& pool, const char* statement, const std::string& table) {
  auto rows = pool.Query(statement, {table});
  if (!rows) return errors::Fail(rows.error());
  std::set<std::string> out;
  for (size_t i = 0; i < rows->size(); ++i) out.insert(RowView(*rows, i).Text("name"));
  return out;
}

}  // namespace

// Only names are quoted: column definitions and tableOptions go in verbatim, so they must be valid
// SQL already. The key and index clauses bring their own leading comma and therefore rely on at
// least one column before them.
std::string CreateTableStatement(const TableDef& table) {
  std::string s = "CREATE TABLE IF NOT EXISTS " + quoted(table.name) + " (";
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (i) s += ", ";
    s += quoted(table.columns[i].name) + " " + table.columns[i].definition;
  }
  if (!table.primaryKey.empty()) s += ", PRIMARY KEY (" + quoted(table.primaryKey) + ")";
  for (const IndexDef& idx : table.indexes)
    s += std::string(", ") + (idx.unique ? "UNIQUE " : "") + "INDEX " + quoted(idx.name) + " (" +
         columnList(idx.columns) + ")";
  s += ")";
  if (!table.tableOptions.empty()) s += " " + table.tableOptions;
  return s;
}

MigrateResult Migrate(Pool& pool, const TableDef& table) {
  MigrateResult result;
  auto columns = names(pool,
                       "SELECT `COLUMN_NAME` AS name FROM information_schema.`COLUMNS` "
                       "WHERE `TABLE_SCHEMA` = DATABASE() AND `TABLE_NAME` = ?",
                       table.name);
  if (!columns) {
    result.err = columns.error();
    return result;
  }
  result.reached = true;
  auto keep = [&](Error err) {
    if (err && !result.err) result.err = err;
  };
  // A table has at least one column, so no rows means there is none to see. CREATE TABLE brings
  // the key and indexes along, which leaves nothing to add afterwards.
  if (columns->empty()) {
    auto created = pool.Exec(CreateTableStatement(table));
    if (!created) keep(created.error());
    return result;
  }

  for (const ColumnDef& col : table.columns) {
    if (columns->contains(col.name)) continue;
    std::string def = col.definition;
    // A missing key column becomes the key in the same ALTER, because an AUTO_INCREMENT column is
    // refused unless it is a key.
    if (col.name == table.primaryKey) def += " PRIMARY KEY";
    auto added = pool.Exec("ALTER TABLE " + quoted(table.name) + " ADD COLUMN IF NOT EXISTS " + quoted(col.name) +
                           " " + def);
    if (!added) keep(added.error());
  }
  // Read after the columns were added, so that a primary key made just above shows up as PRIMARY
  // and is not added twice. STATISTICS has a row per indexed column, hence DISTINCT.
  auto indexes = names(pool,
                       "SELECT DISTINCT `INDEX_NAME` AS name FROM information_schema.`STATISTICS` "
                       "WHERE `TABLE_SCHEMA` = DATABASE() AND `TABLE_NAME` = ?",
                       table.name);
  if (!indexes) {
    keep(indexes.error());
    return result;
  }
  // Replication that applies rows by key (Galera) needs every table to have a primary key.
  if (!table.primaryKey.empty() && !indexes->contains("PRIMARY")) {
    // Reached when the key column was there already without being the key; duplicate values in its
    // rows make this fail.
    auto added = pool.Exec("ALTER TABLE " + quoted(table.name) + " ADD PRIMARY KEY (" + quoted(table.primaryKey) + ")");
    if (!added) keep(added.error());
  }
  // Indexes come last because they may cover columns added above. Only the name is compared, so an
  // existing index with other columns stays as it is.
  for (const IndexDef& idx : table.indexes) {
    if (indexes->contains(idx.name)) continue;
    auto added = pool.Exec(std::string("CREATE ") + (idx.unique ? "UNIQUE " : "") + "INDEX IF NOT EXISTS " +
                           quoted(idx.name) + " ON " + quoted(table.name) + " (" + columnList(idx.columns) + ")");
    if (!added) keep(added.error());
  }
  return result;
}

}  // namespace sql
