#!/usr/bin/env bash
# The product list on a big catalogue: 100,000 products in 6 live languages (520,000 rows of
# ps_product_lang, a fifth of the products missing in each of four languages, a tenth translated
# with provenance and a third of those outdated). Measures:
#   1. the rebuild of the list's lines at start, from the server's own log line;
#   2. GET /api/v1/restricted/products for a table of queries (first, deep and last pages, common,
#      rare and unmatched searches, accents, each state filter), one request at a time: the server
#      time of each request from its request-log line, and the client's wall time beside it.
# The server runs on cores of its own, MariaDB on others (bench/server/lib.sh). Builds the release
# server, starts a private MariaDB, loads the catalogue, prints the table and writes it to
# bench/catalogue/RESULTS.md; stops everything it started. Installs nothing.
#
# Settings (environment, with defaults):
#   TM_BENCH_DB_PORT       3412                           private MariaDB port
#   TM_BENCH_DB_DIR        .data/mariadb-bench-catalogue  its data directory
#   TM_BENCH_SERVER_PORT   3795                           server port
#   TM_BENCH_PRODUCTS      100000                         products in the catalogue
#   TM_BENCH_REQUESTS      50                             measured requests per query
#   TM_BENCH_*_CPUS                                       as in bench/server/run.sh
#   TM_JOBS                4                              build jobs
set -euo pipefail

bench_name="catalogue/run.sh"
source "$(dirname "${BASH_SOURCE[0]}")/../server/lib.sh"

readonly PASSWORD="Bench-Pass-1"
readonly EMAIL="bench-catalogue@example.test"
readonly LANGUAGES=6
readonly REBUILD_WAIT_SECONDS=600

here="$root_dir/bench/catalogue"
db_port="${TM_BENCH_DB_PORT:-3412}"
db_dir="${TM_BENCH_DB_DIR:-$root_dir/.data/mariadb-bench-catalogue}"
server_port="${TM_BENCH_SERVER_PORT:-3795}"
products="${TM_BENCH_PRODUCTS:-100000}"
requests="${TM_BENCH_REQUESTS:-50}"
jobs="${TM_JOBS:-4}"
case "$db_dir" in /*) ;; *) db_dir="$root_dir/$db_dir" ;; esac
for v in db_port server_port products requests jobs; do
  [[ "${!v}" =~ ^[1-9][0-9]*$ ]] || die "$v must be a positive whole number, not '${!v}'"
done
for cmd in cmake curl taskset mariadb /usr/bin/python3; do
  command -v "$cmd" >/dev/null 2>&1 || die "$cmd not found"
done
choose_cpus

tmp="$(mktemp -d -t tm-bench-catalogue.XXXXXX)"
server_pid="" db_started=0 db_affinity="" db_max_connections=""
cleanup() {
  local status=$?
  set +e
  stop_pid "$server_pid" TERM
  stop_db
  finish_cleanup "$status" "$tmp/server.err" "$tmp/build-release.log"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
port_busy "$server_port" && die "port $server_port is in use (set TM_BENCH_SERVER_PORT)"

note "building"
(cd "$root_dir" && build release trellan-manager)
server_bin="$root_dir/build/release/trellan-manager"

note "database on port $db_port, cores $db_cpus"
start_db_on_cores
hash="$(/usr/bin/python3 -W ignore -c 'import crypt, sys; print(crypt.crypt(sys.argv[1], crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1024)))' "$PASSWORD")"
[[ "$hash" == '$2b$10$'* ]] || die "could not make a cost-10 bcrypt hash"

# The digest of the eight translated fields, as the server makes it: each field's length in bytes,
# ":" and its bytes, then SHA-256 in hex.
digest_of() {
  local out="" f
  for f in description description_short meta_description meta_title name available_now available_later '`usage`'; do
    out+="${out:+, }LENGTH($1.$f), ':', $1.$f"
  done
  echo "SHA2(CONCAT($out), 256)"
}
note "loading $products products x $LANGUAGES languages"
load_start=$SECONDS
sqlroot "$DB_NAME" <<SQL || die "loading the catalogue failed"
INSERT INTO kelmo_language (id, created_at, name, iso_code, lang_code, date_format, date_format_short, active, flag) VALUES
  (3, NOW(3), 'Deutsch', 'de', 'de-DE', 'd.m.Y', 'd.m.Y', 1, ''),
  (4, NOW(3), 'Français', 'fr', 'fr-FR', 'd/m/Y', 'd/m/Y', 1, ''),
  (5, NOW(3), 'Čeština', 'cs', 'cs-CZ', 'd.m.Y', 'd.m.Y', 1, ''),
  (6, NOW(3), 'Español', 'es', 'es-ES', 'd/m/Y', 'd/m/Y', 1, '')
  ON DUPLICATE KEY UPDATE active = 1, deleted_at = NULL;
DELETE FROM kelmo_customers WHERE email = '$EMAIL';
INSERT INTO kelmo_customers (email, password, first_name, last_name, is_active, email_verified, created_at, updated_at)
  VALUES ('$EMAIL', '$hash', 'Bench', 'User', 1, 1, NOW(3), NOW(3));
TRUNCATE ps_product_lang;
TRUNCATE kelmo_product_provenance;
TRUNCATE kelmo_product_revisions;
TRUNCATE kelmo_catalogue_products;
INSERT INTO ps_product_lang (id_product, id_shop, id_lang, description, description_short, link_rewrite, meta_title,
                             name, \`usage\`)
SELECT p.seq, 1, l.seq,
  CONCAT('<p>', ELT(1 + p.seq % 5, 'Sturdy', 'Light', 'Classic', 'Modern', 'Handmade'), ' item ', p.seq,
         ' in language ', l.seq, '.</p><p>', REPEAT('Made to last, easy to clean and pleasant to hold. ', 6), '</p>'),
  CONCAT('<b>', p.seq, '</b>'), CONCAT('item-', p.seq), '',
  CONCAT(ELT(1 + p.seq % 11, 'Café', 'Kubek żółty', 'Crème', 'Straße', 'Mug', 'Tasse', 'Taza', 'Hrnek', 'Plate',
             'Bowl', 'Glass'), ' ',
         ELT(1 + (p.seq DIV 11) % 13, 'blue', 'red', 'green', 'white', 'black', 'large', 'small', 'tall', 'wide',
             'round', 'square', 'deep', 'flat'), ' ', p.seq, ' ', l.seq),
  '<ul><li>Wash by hand</li></ul>'
FROM seq_1_to_${products} p JOIN seq_1_to_${LANGUAGES} l
WHERE l.seq <= 2 OR (p.seq + l.seq) % 5 <> 0;
-- A tenth translated from English: a third of those from a source changed since.
INSERT INTO kelmo_product_provenance (id_product, id_shop, id_lang, source_lang_id, source_digest, customer_id, updated_at)
SELECT t.id_product, 1, t.id_lang, 1, IF(t.id_product % 30 = 0, REPEAT('0', 64), $(digest_of s)), 0, NOW(3)
FROM ps_product_lang t JOIN ps_product_lang s ON s.id_product = t.id_product AND s.id_shop = 1 AND s.id_lang = 1
WHERE t.id_shop = 1 AND t.id_lang > 1 AND t.id_product % 10 = 0;
ANALYZE TABLE ps_product_lang;
SQL
load_seconds=$((SECONDS - load_start))
rows="$(sqlroot -N -B "$DB_NAME" -e 'SELECT COUNT(*) FROM ps_product_lang')"
note "$rows rows loaded in ${load_seconds}s"

note "server on port $server_port, cores $server_cpus (the list's lines are rebuilt at start)"
base="http://127.0.0.1:$server_port"
start_app server_pid "$server_bin" "$server_port" server AUTH_JWT_SECRET=bench-secret AUTH_JWT_EXPIRATION=3600 \
  AUTH_REFRESH_EXPIRATION=604800
waited=0
until grep -q "Product list rebuilt" "$tmp/server.err" 2>/dev/null; do
  grep -q "product list not rebuilt" "$tmp/server.err" 2>/dev/null && die "the rebuild failed: $(grep 'not rebuilt' "$tmp/server.err")"
  kill -0 "$server_pid" || die "the server exited during the rebuild"
  (( waited < REBUILD_WAIT_SECONDS * 10 )) || die "no rebuild within ${REBUILD_WAIT_SECONDS}s"
  sleep 0.1; waited=$((waited + 1))
done
rebuild_line="$(grep -o "Product list rebuilt: .*" "$tmp/server.err" | head -n 1)"
note "$rebuild_line"

curl -s -X POST -H 'Content-Type: application/json' -d "{\"email\":\"$EMAIL\",\"password\":\"$PASSWORD\"}" \
  "$base/api/v1/public/auth/login" >"$tmp/login.json"
token="$(/usr/bin/python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["access_token"])' "$tmp/login.json")" ||
  die "sign-in did not answer a token: $(cat "$tmp/login.json")"

# The states the server worked out agree with what was loaded: every provenance with the right
# digest present, every wrong one outdated.
outdated_expected="$(sqlroot -N -B "$DB_NAME" -e 'SELECT COUNT(*) FROM kelmo_product_provenance WHERE id_lang = 2 AND source_digest = REPEAT("0", 64)')"
outdated_got="$(curl -s -H "Authorization: Bearer $token" "$base/api/v1/restricted/products?shop_id=1&outdated_in=2&per_page=1" |
  /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["count"])')"
[ "$outdated_got" = "$outdated_expected" ] || die "outdated in pl: the server counts $outdated_got, the data has $outdated_expected"

last_page=$(( (products + 199) / 200 ))
# The first entry is no list: the read of one row through the same filters and guard, the cost
# every restricted request carries before its handler runs.
cat >"$tmp/cases.json" <<JSON
[
  {"name": "(baseline: read of one row)", "path": "/api/v1/restricted/product-description/get-product-description",
   "query": "productID=5&productShopID=1&productLangID=1"},
  {"name": "first page, names in pl", "query": "shop_id=1&lang_id=2", "min_count": $products},
  {"name": "page 1000 (offset 49,950)", "query": "shop_id=1&page=1000", "min_count": $products},
  {"name": "last page of 200", "query": "shop_id=1&page=$last_page&per_page=200", "min_count": $products},
  {"name": "q=cafe (a ninth of all)", "query": "shop_id=1&q=cafe", "min_count": 1000},
  {"name": "q=cafe, page 100", "query": "shop_id=1&q=cafe&page=100", "min_count": 1000},
  {"name": "q=%C5%BC%C3%B3%C5%82ty%20red (accents)", "query": "shop_id=1&q=%C5%BC%C3%B3%C5%82ty%20red", "min_count": 10},
  {"name": "q=99991 (an id and a name part)", "query": "shop_id=1&q=99991", "min_count": 1},
  {"name": "q=nothing-like-it (no match)", "query": "shop_id=1&q=nothing-like-it", "min_count": 0},
  {"name": "missing_in=5", "query": "shop_id=1&missing_in=5", "min_count": 1000},
  {"name": "outdated_in=2", "query": "shop_id=1&outdated_in=2", "min_count": 1000},
  {"name": "present_in=3&q=tasse", "query": "shop_id=1&present_in=3&q=tasse", "min_count": 100},
  {"name": "missing_in=4&q=mug, per_page=200", "query": "shop_id=1&missing_in=4&q=mug&per_page=200", "min_count": 100}
]
JSON
note "$requests requests per query"
/usr/bin/python3 "$here/pages.py" "$base" "$token" "$tmp/server.log" "$requests" "$tmp/cases.json" "$tmp/results.json" ||
  die "the list requests failed"

/usr/bin/python3 - "$tmp/results.json" "$here/RESULTS.md" "$rows" "$products" "$rebuild_line" "$requests" \
  "$server_cpus" "$db_cpus" <<'PY'
import json, statistics, sys
results, out, rows, products, rebuild, requests, server_cpus, db_cpus = sys.argv[1:9]
data = json.load(open(results))
def pct(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(round(p / 100 * (len(v) - 1))))]
lines = [
    "# Product list on a big catalogue",
    "",
    f"`bench/catalogue/run.sh`: {int(products):,} products, {int(rows):,} rows of ps_product_lang in 6 live "
    f"languages; server on cores {server_cpus}, MariaDB on {db_cpus}. {requests} requests per query, one at a time "
    "on one connection; server time from each request's log line, client time as the client measured it.",
    "",
    f"Rebuild of the list's lines at start: {rebuild.removeprefix('Product list rebuilt: ')}.",
    "",
    "| query | count | items | server median ms | server p95 ms | server max ms | client median ms |",
    "|---|---:|---:|---:|---:|---:|---:|",
]
worst = 0.0
for name, r in data.items():
    s = r["server_ms"]
    worst = max(worst, pct(s, 95))
    lines.append(f"| {name} | {r['count']:,} | {r['items']} | {statistics.median(s):.2f} | {pct(s, 95):.2f} | "
                 f"{max(s):.2f} | {statistics.median(r['client_ms']):.2f} |")
lines += ["", f"Highest p95 of server time: {worst:.2f} ms (limit 50 ms)."]
text = "\n".join(lines) + "\n"
open(out, "w").write(text)
print(text)
PY
