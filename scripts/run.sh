#!/usr/bin/env bash
# Sets up and starts the server in the foreground: installs what is missing, builds the server of
# the release preset (only it: scripts/test.sh builds the tests), starts a private MariaDB with the
# demo data (unless the environment or .env names another database) and runs the server with the
# settings of .env.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/install-web.sh
cmake --preset release >/dev/null
cmake --build --preset release --target trellan-manager

[ -f .env ] || cp .env.example .env

# Secrets for a local run are made once, kept in the git-ignored .data/, never committed.
mkdir -p .data
if [ -z "${AUTH_JWT_SECRET:-}" ] && ! grep -qE '^[[:space:]]*(export[[:space:]]+)?AUTH_JWT_SECRET=.+' .env; then
  [ -s .data/jwt-secret ] || (umask 077; openssl rand -hex 32 > .data/jwt-secret)
  AUTH_JWT_SECRET=$(cat .data/jwt-secret)
  export AUTH_JWT_SECRET
fi

if [ -z "${DB_HOST:-}" ] && ! grep -qE '^[[:space:]]*(export[[:space:]]+)?DB_HOST=.+' .env; then
  scripts/db.sh start
  eval "$(scripts/db.sh env)"
fi

exec build/release/trellan-manager "$@"
