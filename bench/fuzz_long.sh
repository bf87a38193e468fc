#!/usr/bin/env bash
# A long fuzzing run of every libFuzzer target (scripts/fuzz.sh, which builds
# build-fuzz and never writes into the repository), followed by the speed of
# each target. The speeds are figures to compare between changes, not limits.
#
#   bench/fuzz_long.sh [seconds-per-target]          default 300
#   BRIDGE_FUZZ_TARGETS="ws_frames" bench/fuzz_long.sh 600
#
# Exit status: that of scripts/fuzz.sh (0 clean, 1 a target failed, 2 build).
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECS=${1:-300}

out=$(mktemp "${TMPDIR:-/tmp}/bridge-fuzz-long-XXXXXX")
trap 'rm -f "$out"' EXIT
"$ROOT/scripts/fuzz.sh" "$SECS" 2>&1 | tee "$out"
rc=${PIPESTATUS[0]}

echo
echo "fuzz_long: $SECS s per target"
printf '%-14s %12s %10s\n' target runs exec/s
sed -n -E 's/^fuzz: ([a-z_]+): ok, ([0-9?]+) runs, ([0-9?]+) exec\/s.*/\1 \2 \3/p' "$out" |
    while read -r name runs eps; do printf '%-14s %12s %10s\n' "$name" "$runs" "$eps"; done
grep -E '^fuzz: [a-z_]+: FAILED' "$out" | sed -E 's/^fuzz: ([a-z_]+): FAILED.*/\1 FAILED/' |
    while read -r name what; do printf '%-14s %12s\n' "$name" "$what"; done
exit "$rc"
