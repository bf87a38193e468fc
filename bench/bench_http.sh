#!/usr/bin/env bash
# Static page requests per second on the bridge's web-page port, side by side
# with nginx serving the same file from the same directory on another loopback
# port, both measured with wrk. Prints figures and asserts nothing.
#
# The bridge answers one request per connection ("Connection: close"), so
# both servers are asked with "Connection: close": every request pays for its
# own TCP connection on both sides, and the ratio compares the servers rather
# than connection reuse. nginx with keep-alive is printed as well, for scale.
#
#   bench/bench_http.sh                       (the bridge from $BUILD_DIR, default build/)
#   BENCH_HTTP_SECONDS=10 BENCH_HTTP_CONNECTIONS=32 BENCH_HTTP_THREADS=4 bench/bench_http.sh
#
# Needs wrk, nginx (nginx-light), python3 and pulseaudio: bench/all.sh
# installs them (scripts/setup.sh --for bench). The bridge needs a sound
# server to start; a private one is started here, with its own runtime
# directory, and stopped at the end like the rest.
# The last line, "RESULT ...", holds the figures as key=value for bench/all.sh.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD_DIR=${BUILD_DIR:-"$ROOT/build"}
BRIDGE=$BUILD_DIR/bridge
SECS=${BENCH_HTTP_SECONDS:-10}
CONNS=${BENCH_HTTP_CONNECTIONS:-32}
THREADS=${BENCH_HTTP_THREADS:-4}
PAGE=monideck.html
WEBUI="$ROOT/webui"

die() { printf 'bench_http: %s\n' "$*" >&2; exit 1; }
[ -x "$BRIDGE" ] || die "no bridge binary at $BRIDGE (run scripts/setup.sh, or set BUILD_DIR)"
[ -f "$WEBUI/$PAGE" ] || die "no page at $WEBUI/$PAGE"
for tool in wrk nginx pulseaudio pactl; do
    command -v "$tool" >/dev/null 2>&1 || die "$tool is missing (scripts/setup.sh --for bench installs it)"
done

T=$(mktemp -d "${TMPDIR:-/tmp}/bench-http-XXXXXX")
chmod 755 "$T"
PIDS=()
cleanup() {
    for pid in "${PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    for pid in "${PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
    done
    rm -rf "$T"
}
trap cleanup EXIT

# A port on 127.0.0.1 that is free now.
free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# ---- private sound server --------------------------------------------------
mkdir -p "$T/run" "$T/home"
chmod 700 "$T/run" "$T/home"
XDG_RUNTIME_DIR="$T/run" HOME="$T/home" pulseaudio --system=false -n --daemonize=no --exit-idle-time=-1 \
    --use-pid-file=no --log-target="file:$T/pulse.log" \
    -L "module-native-protocol-unix auth-anonymous=1 socket=$T/native" \
    -L "module-null-sink sink_name=sysout sink_properties=device.description=SystemOutput" \
    -L "module-null-sink sink_name=speakers sink_properties=device.description=Speakers" \
    >/dev/null 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
    PULSE_SERVER="unix:$T/native" pactl info >/dev/null 2>&1 && break
    sleep 0.05
done
PULSE_SERVER="unix:$T/native" pactl info >/dev/null 2>&1 || die "the private sound server did not start"

# ---- the bridge --------------------------------------------------------------
BRIDGE_PORT=$(free_port)
WEB_PORT=$(free_port)
mkdir -p "$T/bin"
printf '#!/bin/sh\nexit 0\n' >"$T/bin/xdg-open"   # no browser
chmod 755 "$T/bin/xdg-open"
env -i PATH="$T/bin:/usr/bin:/bin" HOME="$T/home" XDG_RUNTIME_DIR="$T/run" PULSE_SERVER="unix:$T/native" \
    PORT="$BRIDGE_PORT" WEBUI_DIR="$WEBUI" WEBUI_PORT="$WEB_PORT" CAPTURE_DEVICE="Monitor of SystemOutput" \
    MODEL_PATH="$T/no-model.onnx" "$BRIDGE" 2>"$T/bridge.log" &
BRIDGE_PID=$!
PIDS+=("$BRIDGE_PID")
for _ in $(seq 300); do
    grep -q 'ready: press Start' "$T/bridge.log" && break
    sleep 0.05
done
grep -q 'ready: press Start' "$T/bridge.log" || { cat "$T/bridge.log" >&2; die "the bridge did not become ready"; }

# ---- nginx on the same directory ---------------------------------------------
NGINX_PORT=$(free_port)
mkdir -p "$T/nginx/logs"
cat >"$T/nginx/nginx.conf" <<EOF
daemon off;
worker_processes auto;
pid $T/nginx/nginx.pid;
error_log $T/nginx/logs/error.log;
events { worker_connections 4096; }
http {
    access_log off;
    client_body_temp_path $T/nginx/body;
    proxy_temp_path $T/nginx/proxy;
    fastcgi_temp_path $T/nginx/fastcgi;
    uwsgi_temp_path $T/nginx/uwsgi;
    scgi_temp_path $T/nginx/scgi;
    types { text/html html; }
    server {
        listen 127.0.0.1:$NGINX_PORT;
        root $WEBUI;
    }
}
EOF
nginx -p "$T/nginx" -c "$T/nginx/nginx.conf" 2>"$T/nginx/logs/start.log" &
PIDS+=($!)
for _ in $(seq 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/$PAGE" && break
    sleep 0.05
done
curl -sf -o /dev/null "http://127.0.0.1:$NGINX_PORT/$PAGE" || { cat "$T/nginx/logs/"*.log >&2; die "nginx did not start"; }
curl -sf -o /dev/null "http://127.0.0.1:$WEB_PORT/$PAGE" || die "the bridge does not serve /$PAGE"

# ---- measure -----------------------------------------------------------------
# Runs wrk; prints "requests/s errors" (errors: socket errors plus non-2xx).
run_wrk() { # url [header]
    local out rps errs non2xx
    if [ $# -gt 1 ]; then
        out=$(wrk -t"$THREADS" -c"$CONNS" -d"${SECS}s" -H "$2" "$1" 2>&1)
    else
        out=$(wrk -t"$THREADS" -c"$CONNS" -d"${SECS}s" "$1" 2>&1)
    fi
    echo "$out" >>"$T/wrk.log"
    rps=$(sed -n -E 's/^Requests\/sec: *([0-9.]+).*/\1/p' <<<"$out")
    errs=$(sed -n -E 's/.*Socket errors: connect ([0-9]+), read ([0-9]+), write ([0-9]+), timeout ([0-9]+).*/\1 \2 \3 \4/p' <<<"$out" |
        awk '{print $1+$2+$3+$4}')
    non2xx=$(sed -n -E 's/.*Non-2xx or 3xx responses: *([0-9]+).*/\1/p' <<<"$out")
    echo "${rps:-0} $(( ${errs:-0} + ${non2xx:-0} ))"
}

SIZE=$(stat -c %s "$WEBUI/$PAGE")
CPU0=$(awk '{print $14+$15}' "/proc/$BRIDGE_PID/stat")
read -r B_RPS B_ERR < <(run_wrk "http://127.0.0.1:$WEB_PORT/$PAGE" "Connection: close")
CPU1=$(awk '{print $14+$15}' "/proc/$BRIDGE_PID/stat")
read -r N_RPS N_ERR < <(run_wrk "http://127.0.0.1:$NGINX_PORT/$PAGE" "Connection: close")
read -r K_RPS K_ERR < <(run_wrk "http://127.0.0.1:$NGINX_PORT/$PAGE")
TICK=$(getconf CLK_TCK)
B_CPU=$(awk -v a="$CPU0" -v b="$CPU1" -v t="$TICK" -v s="$SECS" 'BEGIN { printf "%.0f", 100 * (b - a) / t / s }')
RATIO=$(awk -v b="$B_RPS" -v n="$N_RPS" 'BEGIN { if (n > 0) printf "%.2f", b / n; else print "n/a" }')
B_ALIVE=yes
kill -0 "$BRIDGE_PID" 2>/dev/null || B_ALIVE=no

echo "bench_http: GET /$PAGE ($SIZE bytes), wrk $THREADS threads, $CONNS connections, ${SECS} s each, $(nproc) cores"
printf '%-44s %12s %8s\n' "server" "requests/s" "errors"
printf '%-44s %12s %8s\n' "bridge web-page port (Connection: close)" "$B_RPS" "$B_ERR"
printf '%-44s %12s %8s\n' "nginx, worker_processes auto (Connection: close)" "$N_RPS" "$N_ERR"
printf '%-44s %12s %8s\n' "nginx, keep-alive (for scale)" "$K_RPS" "$K_ERR"
echo "bridge / nginx: $RATIO; bridge CPU while loaded: ${B_CPU}% of one core; bridge still running: $B_ALIVE"
echo "RESULT bridge_rps=$B_RPS nginx_rps=$N_RPS ratio=$RATIO bridge_errors=$B_ERR nginx_errors=$N_ERR nginx_keepalive_rps=$K_RPS bridge_cpu_pct=$B_CPU"
