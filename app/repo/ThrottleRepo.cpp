// Statements on kelmo_auth_throttle, each named once, and the table's definition.
#include "app/repo/ThrottleRepo.hpp"

#include <algorithm>

namespace repo {

namespace {

// One key at a time and in a fixed order (the callers sort), so that two requests counting the
// same keys never wait on each other's row locks crosswise.
constexpr std::string_view kCount =
    "INSERT INTO `kelmo_auth_throttle` (`key_hash`, `attempts`, `window_ends`) VALUES (?, 1, ?) "
    "ON DUPLICATE KEY UPDATE `attempts` = IF(`window_ends` <= ?, 1, `attempts` + 1), "
    "`window_ends` = IF(`window_ends` <= ?, VALUES(`window_ends`), `window_ends`)";
constexpr std::string_view kRead =
    "SELECT `key_hash`, `attempts`, `window_ends` FROM `kelmo_auth_throttle` WHERE `key_hash` = ?";
// attempts is unsigned, so the condition keeps a count of 0 from going below its range. The
// window's end is left as it is.
constexpr std::string_view kUncount =
    "UPDATE `kelmo_auth_throttle` SET `attempts` = `attempts` - 1 WHERE `key_hash` = ? AND `attempts` > 0";
constexpr std::string_view kClear = "DELETE FROM `kelmo_auth_throttle` WHERE `key_hash` = ?";
constexpr std::string_view kDeleteExpired = "DELETE FROM `kelmo_auth_throttle` WHERE `window_ends` < ?";

}  // namespace

// With a window of 60 s, a first attempt at 12:00:00 gives 1 and an end of 12:01:00; one at
// 12:00:30 gives 2 with the same end; one at 12:01:00 starts again at 1. On an error, keys already
// counted stay counted unless the caller rolls back.
errors::Result<std::vector<ThrottleCount>> ThrottleRepo::Count(const std::vector<std::string>& keyHashes,
                                                               model::Time now, std::chrono::milliseconds window) {
  std::vector<ThrottleCount> out;
  for (const std::string& key : keyHashes) {
    // The new end is bound first, then now for both tests. MySQL assigns from left to right, so
    // attempts has to be set before window_ends, or its test would see the new end and never
    // restart.
    auto res = db_.Exec(kCount, {key, now + window, now, now});
    if (!res) return errors::Fail(res.error());
    auto rows = db_.QueryRow(kRead, {key});
    if (!rows) return errors::Fail(rows.error());
    sql::RowView r(*rows, 0);
    out.push_back({key, r.Uint("attempts"), r.TimeOf("window_ends").value_or(now)});
  }
  return out;
}

errors::Result<std::vector<ThrottleCount>> ThrottleRepo::Read(const std::vector<std::string>& keyHashes,
                                                              model::Time now) {
  std::vector<ThrottleCount> out;
  for (const std::string& key : keyHashes) {
    auto rows = db_.Query(kRead, {key});
    if (!rows) return errors::Fail(rows.error());
    // The answer for a key without a running window: no attempts, ending now.
    ThrottleCount n{key, 0, now};
    if (rows->size() > 0) {
      sql::RowView r(*rows, 0);
      model::Time ends = r.TimeOf("window_ends").value_or(now);
      // An end equal to now is already over, as in Count. The old row is not changed; the next
      // Count resets it.
      if (ends > now) n = {key, r.Uint("attempts"), ends};
    }
    out.push_back(std::move(n));
  }
  return out;
}

// A key without a row matches nothing and is no error; the first failing statement ends the loop.
errors::Error ThrottleRepo::Uncount(const std::vector<std::string>& keyHashes) {
  for (const std::string& key : keyHashes)
    if (auto res = db_.Exec(kUncount, {key}); !res) return res.error();
  return {};
}

// With the row gone, the next Count for this key starts a new window at 1.
errors::Error ThrottleRepo::Clear(const std::string& keyHash) {
  auto res = db_.Exec(kClear, {keyHash});
  if (!res) return res.error();
  return {};
}

errors::Result<uint64_t> ThrottleRepo::DeleteExpired(model::Time before) {
  auto res = db_.Exec(kDeleteExpired, {before});
  if (!res) return errors::Fail(res.error());
  return res->affectedRows;
}

// key_hash is the primary key, which is what makes a repeated insert in Count update the existing
// row.
const sql::TableDef& ThrottleTable() {
  static const sql::TableDef table{
      "kelmo_auth_throttle",
      {
          {"key_hash", "VARCHAR(64) NOT NULL"},
          {"attempts", "INT UNSIGNED NOT NULL DEFAULT 0"},
          {"window_ends", "DATETIME(3) NOT NULL"},
      },
      "key_hash",
      {
          {"idx_kelmo_auth_throttle_window_ends", {"window_ends"}, false},
      },
      "ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci",
  };
  return table;
}

void EnsureThrottleTable(const std::shared_ptr<sql::Pool>& db, TableCheck when) {
  static TableGuard guard(ThrottleTable());
  guard.Ensure(db, when);
}

}  // namespace repo
