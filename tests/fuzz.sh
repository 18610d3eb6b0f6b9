#!/usr/bin/env bash
# Bounded fuzzing of the strict tokenizer, the markup merge, the request values and the body reader
# with libFuzzer (clang).
# Builds the targets in build/fuzz, runs each for FUZZ_SECONDS (default 60) starting from the
# committed corpus, and fails when a target crashes, hangs or breaks one of its checks.
# A failing input is left in build/fuzz/artifacts; add it to the target's committed corpus
# (tests/lib/xml/corpus, tests/app/service/corpus, tests/app/langs/request-corpus or
# tests/lib/http/body-corpus) once fixed, so that the tests replay it.
#
#   tests/fuzz.sh                    every target, 60 s each
#   FUZZ_SECONDS=300 tests/fuzz.sh   longer
#   FUZZ_JOBS=4 tests/fuzz.sh        parallel fuzzing processes per target
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/fuzz"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-1}"
# A single input taking longer than this is reported as a hang.
per_input_timeout=10
rss_limit_mb=2048
max_len=65536
clang="${CLANGXX:-clang++}"

cmake -S "$root/fuzz" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="$clang" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target fuzz_xml_tokenizer fuzz_markup fuzz_request fuzz_body

run() {
  local target="$1" corpus="$2" dict="$3"
  local work="$build/corpus/$target" artifacts="$build/artifacts/$target"
  mkdir -p "$work" "$artifacts"
  echo "== $target: ${seconds}s from $corpus"
  local args=(-max_total_time="$seconds" -timeout="$per_input_timeout" -rss_limit_mb="$rss_limit_mb"
              -max_len="$max_len" -dict="$dict" -artifact_prefix="$artifacts/"
              -print_final_stats=1)
  if [[ "$jobs" -gt 1 ]]; then
    # Fork mode ignores hangs and memory exhaustion unless told otherwise.
    args+=(-fork="$jobs" -ignore_crashes=0 -ignore_timeouts=0 -ignore_ooms=0)
  fi
  # New inputs go to the work corpus (first directory); the committed one is only read.
  if ! "$build/$target" "${args[@]}" "$work" "$corpus"; then
    echo "FAIL: $target found a failing input:" >&2
    ls -1 "$artifacts" >&2
    return 1
  fi
}

status=0
run fuzz_xml_tokenizer "$root/tests/lib/xml/corpus" "$root/fuzz/xml.dict" || status=1
run fuzz_markup "$root/tests/app/service/corpus" "$root/fuzz/xml.dict" || status=1
run fuzz_request "$root/tests/app/langs/request-corpus" "$root/fuzz/request.dict" || status=1
run fuzz_body "$root/tests/lib/http/body-corpus" "$root/fuzz/body.dict" || status=1
exit "$status"
