// GET /health/ready: whether this instance can serve now, for balancers and orchestrators. Ready
// when the database answers a round trip within kReadyDatabaseTimeout and the translation store
// has loaded at least once; 200 {"status":"ready",...}, else 503 {"status":"not ready",...} with
// the reason of each part. /health stays the answer that the process runs.
#pragma once

#include <chrono>

#include "http/App.hpp"

namespace general {

// A dead or silent database must not hold probes for the statement timeout (30 s by default).
inline constexpr std::chrono::seconds kReadyDatabaseTimeout{1};

// detailed: the database's own error text in the answer (the operators' listener); otherwise a
// fixed word, so that the public port tells nobody the database's address or its errors.
void Ready(http::App& app, bool detailed);

}  // namespace general
