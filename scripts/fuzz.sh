#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, a build dir of their own)
# and runs each one for a while on a scratch copy of its seed corpus and its
# saved regressions. Nothing in the repository is written: new corpus entries
# and crash inputs go to a scratch directory, which is kept (and named) when
# a target fails and removed otherwise.
#
#   scripts/fuzz.sh [seconds-per-target]            default 20
#   BRIDGE_FUZZ_TARGETS="channel_map" scripts/fuzz.sh 60    a subset
#   BRIDGE_FUZZ_BUILD_DIR=...                       default build-fuzz
#
# Prints one line per target ("fuzz: <name>: ok, <runs> runs, <n> exec/s")
# and ends with "fuzz: N passed, M failed". Exit status: 0 when no target
# failed, 1 when one crashed, hit a sanitizer or broke an expectation (the
# saved input's path is printed; copy it into tests/fuzz/regressions/<name>/
# once the bug is understood), 2 when the build failed.
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECS=${1:-20}
BUILD=${BRIDGE_FUZZ_BUILD_DIR:-"$ROOT/build-fuzz"}
TARGETS=${BRIDGE_FUZZ_TARGETS:-"http_request ws_frames channel_map"}
# One input that runs this long is a hang: libFuzzer saves it as timeout-*.
INPUT_TIMEOUT=10

case $SECS in
    ''|*[!0-9]*|0) echo "fuzz: seconds per target must be a positive integer, not '$SECS'" >&2; exit 2 ;;
esac

# The largest input each target takes whole (the targets cut longer ones to
# the same size, tests/fuzz/fuzz_<name>.cpp): twice the 8191-byte request
# limit; 32 KiB of frames, which the 16384-sample playback ring holds whole;
# many 1023-byte channel-map reads.
max_len_of() {
    case $1 in
        http_request) echo 16384 ;;
        ws_frames) echo 32768 ;;
        *) echo 16384 ;;
    esac
}

echo "fuzz: building $BUILD"
if ! CC=clang CXX=clang++ "$ROOT/scripts/setup.sh" --for fuzz "$BUILD" -DBRIDGE_FUZZ=ON; then
    echo "fuzz: the fuzz build failed" >&2
    exit 2
fi

SCRATCH=$(mktemp -d "${TMPDIR:-/tmp}/bridge-fuzz-XXXXXX")
n_pass=0
n_fail=0

for t in $TARGETS; do
    bin="$BUILD/tests/fuzz/fuzz_$t"
    work="$SCRATCH/$t"
    mkdir -p "$work/corpus" "$work/artifacts"
    if [ ! -x "$bin" ] || [ ! -d "$ROOT/tests/fuzz/corpus/$t" ]; then
        echo "fuzz: $t: FAILED: no target $bin or no corpus tests/fuzz/corpus/$t" >&2
        n_fail=$((n_fail + 1))
        continue
    fi
    cp -R "$ROOT/tests/fuzz/corpus/$t/." "$work/corpus/"
    if [ -d "$ROOT/tests/fuzz/regressions/$t" ]; then
        find "$ROOT/tests/fuzz/regressions/$t" -maxdepth 1 -type f ! -name 'README*' \
            -exec cp {} "$work/corpus/" \;
    fi

    dict=()
    [ -f "$ROOT/tests/fuzz/$t.dict" ] && dict=(-dict="$ROOT/tests/fuzz/$t.dict")

    # -close_fd_mask=2: the bridge's log lines stay out of the report;
    # libFuzzer and the sanitizers still write theirs.
    "$bin" -max_total_time="$SECS" -timeout="$INPUT_TIMEOUT" -max_len="$(max_len_of "$t")" \
        -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "${dict[@]}" \
        "$work/corpus" >"$work/fuzz.log" 2>&1
    rc=$?

    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -n 1)
    eps=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$work/fuzz.log" | tail -n 1)
    saved=$(find "$work/artifacts" -type f | sort)
    if [ "$rc" = 0 ] && [ -z "$saved" ]; then
        echo "fuzz: $t: ok, ${runs:-?} runs, ${eps:-?} exec/s, corpus $(find "$work/corpus" -type f | wc -l) inputs"
        n_pass=$((n_pass + 1))
        continue
    fi

    n_fail=$((n_fail + 1))
    echo "fuzz: $t: FAILED (libFuzzer status $rc); its report:" >&2
    grep -v -E '^#[0-9]+[[:space:]]+(NEW|REDUCE|pulse|INITED|RELOAD)' "$work/fuzz.log" | tail -n 60 >&2
    for f in $saved; do
        echo "fuzz: $t: input saved at $f" >&2
        echo "fuzz: $t: replay it with: $bin $f" >&2
    done
    [ -n "$saved" ] || echo "fuzz: $t: no input was saved; the whole log is $work/fuzz.log" >&2
done

if [ "$n_fail" = 0 ]; then
    rm -rf "$SCRATCH"
else
    echo "fuzz: scratch directory kept: $SCRATCH" >&2
fi
echo "fuzz: $n_pass passed, $n_fail failed"
[ "$n_fail" = 0 ]
