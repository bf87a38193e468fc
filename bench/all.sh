#!/usr/bin/env bash
# Every benchmark of the project in one command, and one table of their
# figures. Builds what it needs through scripts/setup.sh, runs the benchmarks
# one after another (never side by side, so they do not measure each other),
# keeps each one's whole output in a log directory and prints:
#   - the machine (CPU model, cores, memory);
#   - the denoiser's cost and real-time factor next to the bare library
#     (bench_denoise);
#   - the bridge's CPU and peak memory while running, the end-to-end latency
#     and the samples lost over 60 s (bench_audio);
#   - frames lost by 32 clients and the longest gap while one client stalls
#     (bench_clients);
#   - the fewest frames a healthy client gets in 10 s while another reads at
#     a fifth of real time, and when that one is dropped, with a 4 KiB
#     receive buffer and with the default ones (bench_clients --slow-reader,
#     3 minutes each);
#   - static page requests per second against nginx (bench_http.sh);
#   - the fuzzers' executions per second, when bench/fuzz_long.sh exists,
#     with a short run per target.
# Figures only: nothing is asserted, and the exit status is 0 unless the
# build failed. A benchmark that failed shows "failed" with its log's name.
#
#   bench/all.sh
#   BUILD_DIR=... bench/all.sh               build directory (default build/)
#   BENCH_FUZZ_SECONDS=15 bench/all.sh       seconds per fuzz target (default 15)
#   BENCH_ONLY="denoise http" bench/all.sh   a subset: denoise audio clients slow http fuzz
set -uo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-"$ROOT/build"}
FUZZ_SECS=${BENCH_FUZZ_SECONDS:-15}
ONLY=${BENCH_ONLY:-"denoise audio clients slow http fuzz"}
LOGS=$(mktemp -d "${TMPDIR:-/tmp}/bridge-bench-XXXXXX")

say() { printf 'all: %s\n' "$*" >&2; }
wanted() { [[ " $ONLY " == *" $1 "* ]]; }

say "building into $BUILD_DIR (log: $LOGS/setup.log)"
if ! "$ROOT/scripts/setup.sh" --for bench "$BUILD_DIR" >"$LOGS/setup.log" 2>&1; then
    tail -n 20 "$LOGS/setup.log" >&2
    say "the build failed"
    exit 1
fi

# Runs one benchmark into $LOGS/<name>.log; remembers its status and time.
declare -A STATUS SECONDS_TAKEN
run() { # name command...
    local name=$1 t0
    shift
    say "running $name (log: $LOGS/$name.log)"
    t0=$(date +%s)
    (cd "$BUILD_DIR" && BUILD_DIR="$BUILD_DIR" "$@") >"$LOGS/$name.log" 2>&1
    STATUS[$name]=$?
    SECONDS_TAKEN[$name]=$(( $(date +%s) - t0 ))
}

wanted denoise && run denoise "$BUILD_DIR/bench/bench_denoise"
wanted audio && run audio "$BUILD_DIR/bench/bench_audio"
wanted clients && run clients "$BUILD_DIR/bench/bench_clients"
wanted slow && run slow "$BUILD_DIR/bench/bench_clients" --slow-reader
wanted http && run http "$ROOT/bench/bench_http.sh"
if wanted fuzz && [ -x "$ROOT/bench/fuzz_long.sh" ]; then
    run fuzz "$ROOT/bench/fuzz_long.sh" "$FUZZ_SECS"
fi

# ---- parsing -----------------------------------------------------------------
log() { cat "$LOGS/$1.log" 2>/dev/null; }
ran_ok() { [ "${STATUS[$1]-x}" = 0 ]; }
# Value of key in the RESULT line of a log.
result() { # name key
    log "$1" | sed -n -E "s/^RESULT.* $2=([^ ]*).*/\\1/p" | tail -n 1
}
or_na() { [ -n "$1" ] && printf '%s' "$1" || printf 'n/a'; }
unavailable() { # name
    if [ -z "${STATUS[$1]+x}" ]; then
        printf 'not run'
    else
        printf 'failed (status %s, see %s)' "${STATUS[$1]}" "$LOGS/$1.log"
    fi
}

ROWS=()
row() { ROWS+=("$1"$'\t'"$2"$'\t'"$3"); }

# bench_denoise: "<label> <median> ms <p99> ms <max> ms <RTF>"
if wanted denoise; then
    if ran_ok denoise; then
        b=$(log denoise | grep -E '^bridge: denoise_feed per 20 ms frame' | awk '{print $(NF-6), $NF}')
        l=$(log denoise | grep -E "^library: the same frame's runs" | awk '{print $(NF-6), $NF}')
        over=$(log denoise | sed -n -E 's/^bridge overhead over the library: ([-+0-9.]+%).*/\1/p')
        row "denoiser, bridge path (per 20 ms frame)" \
            "$(or_na "${b% *}") ms median, RTF $(or_na "${b#* }")" \
            "library alone: $(or_na "${l% *}") ms, RTF $(or_na "${l#* }"); overhead $(or_na "$over")"
    else
        row "denoiser cost (bench_denoise)" "$(unavailable denoise)" ""
    fi
fi

# bench_audio: three sections, each with CPU, memory and latency lines.
if wanted audio; then
    if ran_ok audio; then
        first=$(log audio | awk '/^with the model, .*looped noisy speech:/ { on = 1; next } on && /^$/ { exit } on')
        long=$(log audio | awk '/^with the model, .*\(samples lost\):/ { on = 1; next } on && /^$/ { exit } on')
        raw=$(log audio | awk '/^without a model/ { on = 1; next } on && /^$/ { exit } on')
        long_title=$(log audio | grep -E '^with the model, .*\(samples lost\):' | sed -E 's/^with the model, ([0-9]+) s.*/\1/')
        cpu() { sed -n -E 's/.*bridge CPU: .* = ([0-9.]+%) of one core.*/\1/p' <<<"$1"; }
        mem() { sed -n -E 's/.*bridge peak memory \(VmHWM\): ([0-9.]+ MiB).*/\1/p' <<<"$1"; }
        lat() { sed -n -E 's/.*added latency sysout -> speakers: median ([0-9.]+ ms) \(min ([0-9.]+), max ([0-9.]+).*/\1 (min \2, max \3)/p' <<<"$1"; }
        row "bridge CPU while running (model, speech)" "$(or_na "$(cpu "$first")") of one core" \
            "without a model: $(or_na "$(cpu "$raw")")"
        row "bridge peak memory (VmHWM)" "$(or_na "$(mem "$first")")" "without a model: $(or_na "$(mem "$raw")")"
        row "end-to-end latency sysout -> speakers" "$(or_na "$(lat "$long")")" \
            "without a model: $(or_na "$(lat "$raw")")"
        steps=$(sed -n -E 's/.*delay steps between windows: ([0-9]+) samples of silence inserted .*, ([0-9]+) samples lost.*/\2 lost, \1 inserted/p' <<<"$long")
        diff=$(sed -n -E 's/.*difference ([-+0-9]+ samples) .*/\1/p' <<<"$long")
        row "samples lost over $(or_na "$long_title") s (model)" "$(or_na "$steps")" \
            "length at speakers vs sysout: $(or_na "$diff"); target: none lost"
    else
        row "bridge CPU, memory, latency (bench_audio)" "$(unavailable audio)" ""
    fi
fi

if wanted clients; then
    if ran_ok clients && [ -n "$(result clients frames_sent)" ]; then
        row "frames lost, 32 clients over $(result clients seconds) s" \
            "$(result clients frames_lost_total) of $(result clients frames_sent) per client (worst client $(result clients frames_lost_worst))" \
            "target: none lost; out of order $(result clients mismatched)"
        drop=$(result clients stall_drop_s)
        [ "$drop" = "-1.0" ] && drop="not dropped in 150"
        row "longest gap at a healthy client, 1 stalled" "$(result clients stall_gap_ms) ms" \
            "target: <= 1000 ms (send time-out); dropped after $drop s; ~$(result clients stall_missing_frames) frames missing"
        row "bridge with 32 clients streaming" "$(result clients cpu_pct)% of one core, $(result clients peak_rss_mib) MiB peak" \
            "longest gap without a stall: $(result clients base_gap_ms) ms"
    else
        row "32 clients (bench_clients)" "$(unavailable clients)" ""
    fi
fi

if wanted slow; then
    if ran_ok slow && [ -n "$(result slow slow_seconds)" ]; then
        for buf in small default; do
            [ $buf = small ] && what="4 KiB receive buffer" || what="default buffers"
            drop=$(result slow ${buf}_drop_s)
            [ "$drop" = "-1.0" ] && drop="not dropped in $(result slow slow_seconds) s" || drop="dropped after $drop s"
            row "frames per 10 s at a healthy client, 1 at a fifth of real time ($what)" \
                "$(result slow ${buf}_worst_10s) of 500 (worst 10 s of $(result slow slow_seconds) s)" \
                "target: >= 475; slow client $drop; any 10 s: $(result slow ${buf}_worst_any_10s); longest gap $(result slow ${buf}_gap_ms) ms"
        done
    else
        row "healthy client beside a slow reader (bench_clients --slow-reader)" "$(unavailable slow)" ""
    fi
fi

if wanted http; then
    if ran_ok http && [ -n "$(result http bridge_rps)" ]; then
        row "static page requests/s (Connection: close)" "$(result http bridge_rps)" \
            "nginx: $(result http nginx_rps); ratio $(result http ratio); errors $(result http bridge_errors)"
    else
        row "static page requests/s (bench_http.sh)" "$(unavailable http)" ""
    fi
fi

if wanted fuzz; then
    if [ ! -x "$ROOT/bench/fuzz_long.sh" ]; then
        row "fuzzers, executions/s" "not run" "bench/fuzz_long.sh is missing"
    elif [ -n "${STATUS[fuzz]+x}" ]; then
        # The table after "fuzz_long: N s per target": "<target> <runs> <exec/s>".
        lines=$(log fuzz | awk '/^fuzz_long: / { on = 1; next } on && NF == 3 && $1 != "target"')
        if [ -n "$lines" ]; then
            while read -r target runs eps; do
                row "fuzzer $target, executions/s" "$eps" "$runs runs in $FUZZ_SECS s"
            done <<<"$lines"
        fi
        failed=$(log fuzz | awk '/^fuzz_long: / { on = 1; next } on && $2 == "FAILED" { print $1 }' | tr '\n' ' ')
        [ -n "$failed" ] && row "fuzzers that failed" "$failed" "see $LOGS/fuzz.log"
        [ -z "$lines" ] && [ -z "$failed" ] && row "fuzzers, executions/s" "$(unavailable fuzz)" ""
    fi
fi

# ---- the table -----------------------------------------------------------------
cpu_model=$(sed -n -E 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
mem_gib=$(awk '/^MemTotal:/ { printf "%.1f", $2 / 1048576 }' /proc/meminfo)
echo
echo "machine: ${cpu_model:-unknown CPU}, $(nproc) cores, $mem_gib GiB memory; load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "bridge: $BUILD_DIR/bridge ($(git -C "$ROOT" describe --always --dirty 2>/dev/null || echo "no git"))"
echo
{
    printf 'measure\tfigure\treference, target\n'
    printf '%s\n' "${ROWS[@]}"
} | awk -F '\t' '
    { for (i = 1; i <= 3; i++) { cell[NR, i] = $i; if (length($i) > w[i]) w[i] = length($i) } }
    END {
        for (r = 1; r <= NR; r++) {
            printf "%-*s  %-*s  %s\n", w[1], cell[r, 1], w[2], cell[r, 2], cell[r, 3]
            if (r == 1) {
                line = ""
                for (i = 1; i <= w[1] + w[2] + w[3] + 4; i++) line = line "-"
                print line
            }
        }
    }'
echo
times=""
for name in denoise audio clients slow http fuzz; do
    [ -n "${SECONDS_TAKEN[$name]+x}" ] && times+="$name ${SECONDS_TAKEN[$name]} s, "
done
echo "time taken: ${times%, }; whole outputs in $LOGS"
exit 0
