// The library's fixed errors and the reading of MariaDB error numbers out of any error.
#include "sql/Types.hpp"

#include "sql/Conn.hpp"

namespace sql {

const Error ErrNoRows = errors::New("record not found");
const Error ErrTimeout = errors::New("sql: database did not answer in time");

unsigned ErrorNumber(const Error& err) {
  if (!err) return 0;
  if (err.Code().domain == errors::Domain::MariaDb) return static_cast<unsigned>(err.Code().value);
  for (const Error& w : err.Wrapped())
    if (unsigned n = ErrorNumber(w)) return n;
  return 0;
}

bool IsLostConnection(const Error& err) { return detail::IsLostConnection(ErrorNumber(err)); }

}  // namespace sql
