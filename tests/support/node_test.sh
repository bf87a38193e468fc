#!/usr/bin/env bash
# Runs one JavaScript test file under "node --test" for CTest:
#   node_test.sh SKIP_STATUS NODE FILE
# Ends with node's status when a test failed, with SKIP_STATUS when every
# test passed but some were skipped (node itself ends with 0 then, and CTest
# would count the file as passed), else 0.
set -o pipefail
skip_status=$1
shift
log=$(mktemp) || exit 1
trap 'rm -f "$log"' EXIT
# The TAP reporter by name: it is what writes the summary line read below,
# and a node whose default reporter is another would otherwise turn a skip
# into a pass.
"$1" --test --test-reporter=tap "$2" 2>&1 | tee "$log"
rc=$?
[ "$rc" -eq 0 ] || exit "$rc"
# The run's summary, at the start of a line: "# skipped N".
grep -Eq '^# skipped [1-9]' "$log" && exit "$skip_status"
exit 0
