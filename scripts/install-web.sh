#!/usr/bin/env bash
# Installs the npm packages of tools/web (Swagger UI, the browser driver of the browser test, the
# API-document validator) and copies the Swagger UI files that the documentation page loads into
# the git-ignored assets/public/swagger-ui/<version>/, which the server delivers as public files.
# Then installs and builds the back office of frontend/ into the git-ignored assets/public/dist.
# Idempotent: npm ci runs only when a lock file changed since the last install, the build only when
# a file of frontend/ changed since the last build.
set -euo pipefail
cd "$(dirname "$0")/.."

# The documentation page names this version in its addresses.
readonly SWAGGER_UI_VERSION=5.11.0
readonly SWAGGER_UI_FILES=(
  swagger-ui.css swagger-ui.css.map
  swagger-ui-bundle.js swagger-ui-bundle.js.map
  swagger-ui-standalone-preset.js swagger-ui-standalone-preset.js.map
  LICENSE NOTICE
)

web=tools/web
command -v npm >/dev/null 2>&1 || { echo "install-web: npm not found (scripts/install-deps.sh installs it)" >&2; exit 1; }
# npm trusts the certificates the system trusts (Node.js otherwise uses only its own list).
if [ -z "${NODE_EXTRA_CA_CERTS:-}" ] && [ -r /etc/ssl/certs/ca-certificates.crt ]; then
  export NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt
fi

# npm ci in folder $1, unless its lock file and Node.js are those of the last install.
npm_ci() {
  local stamp=$1/node_modules/.tm-install-stamp want
  want="$(sha256sum "$1/package-lock.json" | cut -d' ' -f1) $(node --version)"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
    (cd "$1" && npm ci --no-audit --no-fund)
    echo "$want" > "$stamp"
  fi
}

npm_ci "$web"

src=$web/node_modules/swagger-ui-dist
got=$(node -p "require('./$src/package.json').version")
if [ "$got" != "$SWAGGER_UI_VERSION" ]; then
  echo "install-web: $src is version $got, the documentation page needs $SWAGGER_UI_VERSION" >&2
  exit 1
fi

dest=assets/public/swagger-ui/$SWAGGER_UI_VERSION
mkdir -p "$dest"
for f in "${SWAGGER_UI_FILES[@]}"; do
  cmp -s "$src/$f" "$dest/$f" || install -m 644 "$src/$f" "$dest/$f"
done

front=frontend
dist=assets/public/dist
# The build tool needs Node.js 18 or later (Debian 12 has 18).
node -e 'process.exit(Number(process.versions.node.split(".")[0]) >= 18 ? 0 : 1)' \
  || { echo "install-web: the back office needs Node.js 18 or later, found $(node --version)" >&2; exit 1; }
npm_ci "$front"
sources=$(cd "$front" && find index.html package.json package-lock.json tsconfig.json vite.config.ts src -type f -print0 \
  | sort -z | xargs -0 sha256sum | sha256sum | cut -d' ' -f1)
built=$front/node_modules/.tm-build-stamp
if [ ! -f "$dist/index.html" ] || [ ! -f "$built" ] || [ "$(cat "$built")" != "$sources" ]; then
  (cd "$front" && npm run build)
  echo "$sources" > "$built"
fi
