#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: a plain build, then the same
# suite under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer. Exits non-zero on any failure.
#
#   scripts/test.sh                  everything (what CI runs)
#   BRIDGE_TEST_BUILDS="plain" scripts/test.sh      only the plain build
#   CTEST_ARGS="-R test_http" scripts/test.sh       a subset
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILDS=${BRIDGE_TEST_BUILDS:-"plain asan tsan"}
JOBS=${BRIDGE_TEST_JOBS:-4}

export ASAN_OPTIONS=${ASAN_OPTIONS:-"detect_leaks=1:abort_on_error=0:halt_on_error=1"}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-"print_stacktrace=1:halt_on_error=1"}
export TSAN_OPTIONS=${TSAN_OPTIONS:-"halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp"}
export LSAN_OPTIONS=${LSAN_OPTIONS:-"suppressions=$ROOT/tests/lsan.supp"}

total_pass=0
total_fail=0
failed_builds=()

for b in $BUILDS; do
    case $b in
        plain) dir="$ROOT/build"; args=() ;;
        asan)  dir="$ROOT/build-asan"; args=(-DBRIDGE_ASAN=ON) ;;
        tsan)  dir="$ROOT/build-tsan"; args=(-DBRIDGE_TSAN=ON) ;;
        *) echo "test: unknown build '$b'" >&2; exit 2 ;;
    esac
    echo "==== $b build ===="
    if ! "$ROOT/scripts/setup.sh" "$dir" "${args[@]}"; then
        echo "test: the $b build failed" >&2
        exit 1
    fi
    log="$dir/ctest.log"
    (cd "$dir" && ctest --output-on-failure -j "$JOBS" ${CTEST_ARGS:-}) 2>&1 | tee "$log"
    summary=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -n 1)
    if [ -z "$summary" ]; then
        echo "test: ctest printed no summary for the $b build" >&2
        failed_builds+=("$b")
        continue
    fi
    n_fail=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    n_all=$(sed -E 's/.* tests failed out of ([0-9]+).*/\1/' <<<"$summary")
    total_fail=$((total_fail + n_fail))
    total_pass=$((total_pass + n_all - n_fail))
    [ "$n_fail" = 0 ] || failed_builds+=("$b")
done

echo
echo "builds run: $BUILDS${failed_builds:+; failing: ${failed_builds[*]}}"
echo "$total_pass passed, $total_fail failed"
[ ${#failed_builds[@]} -eq 0 ]
