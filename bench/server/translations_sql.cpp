// Prints the SQL that loads the benchmark translation rows (TranslationRows.hpp) into a database
// holding the schema and the demo data. Rerunnable: the scope's earlier rows are removed first.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "TranslationRows.hpp"

namespace {

// Rows per INSERT statement: well under the server's default packet limit.
constexpr size_t kRowsPerInsert = 500;

std::string quoted(std::string_view s) {
  std::string out = "'";
  for (char ch : s) {
    if (ch == '\'') out += "''";
    else if (ch == '\\') out += "\\\\";
    else out += ch;
  }
  out += '\'';
  return out;
}

}  // namespace

int main() {
  std::string sql = "SET NAMES utf8mb4;\n";
  sql += "INSERT INTO `kelmo_scopes` (`name`) VALUES (" + quoted(benchrows::kScope) +
         ") ON DUPLICATE KEY UPDATE `id` = LAST_INSERT_ID(`id`);\nSET @scope = LAST_INSERT_ID();\n";
  sql += "DELETE FROM `kelmo_translations` WHERE `scope_id` = @scope;\n";
  for (size_t i = 0; i < benchrows::kComponents.size(); ++i) {
    sql += "INSERT INTO `kelmo_components` (`name`) VALUES (" + quoted(benchrows::kComponents[i]) +
           ") ON DUPLICATE KEY UPDATE `id` = LAST_INSERT_ID(`id`);\n";
    sql += "SET @c_" + std::string(benchrows::kComponents[i]) + " = LAST_INSERT_ID();\n";
  }
  std::vector<benchrows::Row> rows = benchrows::Generate();
  for (size_t i = 0; i < rows.size(); ++i) {
    const benchrows::Row& r = rows[i];
    if (i % kRowsPerInsert == 0)
      sql += "INSERT INTO `kelmo_translations` (`lang_id`, `scope_id`, `component_id`, `key`, `data`) VALUES\n";
    sql += "  (" + std::to_string(r.langId) + ", @scope, @c_" + std::string(r.component) + ", " + quoted(r.key) +
           ", " + quoted(r.text) + ")";
    sql += (i + 1) % kRowsPerInsert == 0 || i + 1 == rows.size() ? ";\n" : ",\n";
  }
  if (std::fwrite(sql.data(), 1, sql.size(), stdout) != sql.size() || std::fflush(stdout) != 0) {
    std::perror("translations_sql: write");
    return 1;
  }
  return 0;
}
