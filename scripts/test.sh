#!/usr/bin/env bash
# Sets up, builds and runs the whole test suite: a plain build, then the same
# suite under AddressSanitizer+UndefinedBehaviorSanitizer and under
# ThreadSanitizer, then a short run of every libFuzzer target (scripts/fuzz.sh;
# each target counts as one test). Exits non-zero on any failure. When every
# build compiles, the last line sums up every stage: "N passed, N failed,
# N skipped"; a test program counts as skipped when nothing in it failed and
# something was skipped. A build that fails ends the run at once, without it.
#
#   scripts/test.sh                  everything (what CI runs)
#   BRIDGE_TEST_BUILDS="plain" scripts/test.sh      only the plain build
#   CTEST_ARGS="-R test_http" scripts/test.sh       a subset
#   BRIDGE_FUZZ_SECONDS=60 scripts/test.sh          longer fuzz stage (default 20 s per target)
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILDS=${BRIDGE_TEST_BUILDS:-"plain asan tsan fuzz"}
FUZZ_SECONDS=${BRIDGE_FUZZ_SECONDS:-20}
JOBS=${BRIDGE_TEST_JOBS:-4}

export ASAN_OPTIONS=${ASAN_OPTIONS:-"detect_leaks=1:abort_on_error=0:halt_on_error=1"}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-"print_stacktrace=1:halt_on_error=1"}
export TSAN_OPTIONS=${TSAN_OPTIONS:-"halt_on_error=1:second_deadlock_stack=1:suppressions=$ROOT/tests/tsan.supp"}
export LSAN_OPTIONS=${LSAN_OPTIONS:-"suppressions=$ROOT/tests/lsan.supp"}

total_pass=0
total_fail=0
total_skip=0
failed_builds=()

for b in $BUILDS; do
    case $b in
        plain) dir="$ROOT/build"; args=() ;;
        asan)  dir="$ROOT/build-asan"; args=(-DBRIDGE_ASAN=ON) ;;
        tsan)  dir="$ROOT/build-tsan"; args=(-DBRIDGE_TSAN=ON) ;;
        fuzz)  dir="$ROOT/build-fuzz"; args=() ;;
        *) echo "test: unknown build '$b'" >&2; exit 2 ;;
    esac
    if [ "$b" = fuzz ]; then
        echo "==== fuzz ($FUZZ_SECONDS s per target) ===="
        mkdir -p "$dir"
        log="$dir/fuzz.log"
        BRIDGE_FUZZ_BUILD_DIR="$dir" "$ROOT/scripts/fuzz.sh" "$FUZZ_SECONDS" 2>&1 | tee "$log"
        if [ "${PIPESTATUS[0]}" = 2 ]; then
            echo "test: the fuzz build failed" >&2
            exit 1
        fi
        summary=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed$' "$log" | tail -n 1)
        if [ -z "$summary" ]; then
            echo "test: the fuzz stage printed no summary" >&2
            failed_builds+=("$b")
            continue
        fi
        n_pass=$(sed -E 's/^fuzz: ([0-9]+) passed.*/\1/' <<<"$summary")
        n_fail=$(sed -E 's/.* ([0-9]+) failed$/\1/' <<<"$summary")
        total_pass=$((total_pass + n_pass))
        total_fail=$((total_fail + n_fail))
        [ "$n_fail" = 0 ] || failed_builds+=("$b")
        continue
    fi
    echo "==== $b build ===="
    if ! "$ROOT/scripts/setup.sh" --for test "$dir" "${args[@]}"; then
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
    # ctest counts a skipped test among those that passed and lists it after
    # the summary, under "The following tests did not run:", as
    # "<n> - <name> (Skipped)"; the list ends at a blank line.
    n_skip=$(awk '/^The following tests did not run:/ { in_list = 1; n = 0; next }
                  in_list && /^[[:space:]]*$/ { in_list = 0 }
                  in_list && /\(Skipped\)[[:space:]]*$/ { n++ }
                  END { print n + 0 }' "$log")
    total_fail=$((total_fail + n_fail))
    total_skip=$((total_skip + n_skip))
    total_pass=$((total_pass + n_all - n_fail - n_skip))
    [ "$n_fail" = 0 ] || failed_builds+=("$b")
done

echo
echo "builds run: $BUILDS${failed_builds:+; failing: ${failed_builds[*]}}"
echo "$total_pass passed, $total_fail failed, $total_skip skipped"
[ ${#failed_builds[@]} -eq 0 ]
