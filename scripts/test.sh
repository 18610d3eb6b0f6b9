#!/usr/bin/env bash
# Runs the whole test suite: installs what is missing, builds the debug preset (AddressSanitizer
# and UndefinedBehaviorSanitizer), starts a private MariaDB for the tests, runs every test and the
# bounded fuzz run. Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/install-web.sh
jobs=${TM_JOBS:-$(nproc)}
cmake --preset debug >/dev/null
cmake --build --preset debug -j "$jobs"

export TM_DB_PORT=${TM_TEST_DB_PORT:-3398}
export TM_DB_DIR=${TM_TEST_DB_DIR:-.data/mariadb-test}
export TM_DB_LOAD_SEED=0
scripts/db.sh start
trap 'scripts/db.sh stop' EXIT
eval "$(scripts/db.sh env)"
export TM_TEST_DB_HOST=127.0.0.1
export TM_TEST_DB_PORT=$TM_DB_PORT
export TM_TEST_DB_USER=${TM_DB_ADMIN_USER:-tm_admin}
export TM_TEST_DB_PASSWORD=$DB_PASSWORD

ctest --preset debug -j "${TM_TEST_JOBS:-2}"
tests/fuzz.sh
