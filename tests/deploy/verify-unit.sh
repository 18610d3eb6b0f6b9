#!/usr/bin/env bash
# Checks the systemd unit with systemd-analyze: a copy whose ExecStart is the built binary and
# whose working directory is the checkout (it holds assets/public) must pass `verify` without a
# single line of output (an unknown or misspelt directive, a bad value or a missing program is
# only a warning there), and its sandbox must keep an exposure level of at most 2.0 in `security`.
# Neither needs a running systemd.
#   verify-unit.sh UNIT BINARY WORKDIR
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 UNIT BINARY WORKDIR" >&2; exit 2; }
unit=$1 binary=$2 workdir=$3
readonly MAX_EXPOSURE=20  # tenths: 2.0 of systemd's 0 to 10 scale

fail() { echo "FAIL: $*" >&2; exit 1; }
command -v systemd-analyze >/dev/null 2>&1 ||
  fail "systemd-analyze is missing: Debian's package systemd has it (scripts/install-deps.sh installs it)"
[ -x "$binary" ] || fail "$binary is not an executable"
binary=$(realpath "$binary") workdir=$(realpath "$workdir")

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
copy=$tmp/$(basename "$unit")
sed -e "s|^ExecStart=/opt/trellan-manager/trellan-manager\$|ExecStart=$binary|" \
    -e "s|^WorkingDirectory=/opt/trellan-manager\$|WorkingDirectory=$workdir|" "$unit" >"$copy"
grep -qxF "ExecStart=$binary" "$copy" || fail "no ExecStart=/opt/trellan-manager/trellan-manager line to point at the build"
grep -qxF "WorkingDirectory=$workdir" "$copy" || fail "no WorkingDirectory=/opt/trellan-manager line to point at the checkout"

status=0
out=$(SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$copy" 2>&1) || status=$?
if [ "$status" -ne 0 ] || [ -n "$out" ]; then
  printf '%s\n' "$out" >&2
  fail "systemd-analyze verify (exit status $status)"
fi

status=0
out=$(systemd-analyze security --offline=yes --no-pager --threshold="$MAX_EXPOSURE" "$copy" 2>&1) || status=$?
if [ "$status" -ne 0 ]; then
  printf '%s\n' "$out" >&2
  fail "systemd-analyze security: exposure above $MAX_EXPOSURE tenths (exit status $status)"
fi
printf '%s\n' "$out" | tail -n 1
echo "ok: $(basename "$unit") verified"
