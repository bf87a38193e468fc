#!/usr/bin/env bash
# Sets up, builds and starts the bridge in the foreground.
#
# Where a sound server answers (a desktop session with PulseAudio or
# PipeWire), the bridge uses it with your own variables; if you chose no
# capture mode, it captures the monitor of your default output.
# Where none answers (a fresh or headless machine), a private PulseAudio is
# started for this session with two null sinks: "SystemOutput" (the default
# sink: what programs play goes there, and the bridge captures its monitor)
# and "BridgeSpeakers" (where the bridge plays); it is stopped when the bridge
# exits. The web page is served from the project's webui/ unless WEBUI_DIR is
# set. The denoiser runs the GTCRN model the project carries
# (models/gtcrn_simple.onnx) unless MODEL_PATH is set or the web directory
# holds a dpdfnet2.onnx, which the bridge then loads by its own default.
# Ctrl-C stops the bridge.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh" "$ROOT/build"

say() { printf 'run: %s\n' "$*" >&2; }
export WEBUI_DIR=${WEBUI_DIR:-$ROOT/webui}
if [ -z "${MODEL_PATH:-}" ] && [ ! -e "$WEBUI_DIR/dpdfnet2.onnx" ]; then
    export MODEL_PATH="$ROOT/models/gtcrn_simple.onnx"
    say "denoising with the model the project carries, $MODEL_PATH (MODEL_PATH chooses another)"
fi

PRIVATE_DIR=
PULSE_PID=
cleanup() {
    if [ -n "$PULSE_PID" ]; then
        kill "$PULSE_PID" 2>/dev/null || true
        wait "$PULSE_PID" 2>/dev/null || true
    fi
    [ -z "$PRIVATE_DIR" ] || rm -rf "$PRIVATE_DIR"
}
trap cleanup EXIT

capture_chosen() {
    [ -n "${CAPTURE_DEVICE:-}" ] || [ -n "${CAPTURE_LOOPBACK:-}" ] || [ -n "${BRIDGE_ROUTE_HELPER:-}" ]
}

if pactl info >/dev/null 2>&1; then
    say "using the running sound server ($(pactl info 2>/dev/null | sed -n 's/^Server Name: //p'))"
    if ! capture_chosen && [ -z "${LIST_DEVICES+x}" ]; then
        sink=$(pactl get-default-sink 2>/dev/null || true)
        desc=$(pactl list sinks 2>/dev/null | awk -v s="$sink" '
            $1 == "Name:" { cur = $2 }
            $1 == "Description:" && cur == s { sub(/^[ \t]*Description: /, ""); print; exit }')
        if [ -n "$desc" ]; then
            export CAPTURE_DEVICE="Monitor of $desc"
            say "no capture mode chosen: capturing CAPTURE_DEVICE=\"$CAPTURE_DEVICE\" (your default output)"
        fi
    fi
else
    "$ROOT/scripts/setup.sh" --install pulseaudio
    PRIVATE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/bridge-pulse-XXXXXX")
    mkdir -p "$PRIVATE_DIR/run" "$PRIVATE_DIR/home"
    sock="$PRIVATE_DIR/run/native"
    # Its own session so that Ctrl-C reaches the bridge alone, which then
    # stops audio on a server that is still there.
    XDG_RUNTIME_DIR="$PRIVATE_DIR/run" HOME="$PRIVATE_DIR/home" setsid pulseaudio \
        --system=false -n --daemonize=no --exit-idle-time=-1 --disallow-exit=yes --use-pid-file=no \
        --log-target=file:"$PRIVATE_DIR/pulse.log" \
        -L "module-native-protocol-unix auth-anonymous=1 socket=$sock" \
        -L "module-null-sink sink_name=system_output sink_properties=device.description=SystemOutput" \
        -L "module-null-sink sink_name=bridge_speakers sink_properties=device.description=BridgeSpeakers" \
        </dev/null >/dev/null 2>&1 &
    PULSE_PID=$!
    export PULSE_SERVER="unix:$sock"
    for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.05; done
    pactl info >/dev/null 2>&1 || { say "error: the private PulseAudio did not start (log: $PRIVATE_DIR/pulse.log)"; exit 1; }
    pactl set-default-sink system_output >/dev/null
    if ! capture_chosen; then
        export CAPTURE_DEVICE="Monitor of SystemOutput"
    fi
    export PLAYBACK_DEVICE=${PLAYBACK_DEVICE:-BridgeSpeakers}
    say "no sound server answered: started a private PulseAudio for this session"
    say "  play into it with: PULSE_SERVER=$PULSE_SERVER paplay some.wav"
    say "  hear what the bridge plays with: PULSE_SERVER=$PULSE_SERVER parecord --device=bridge_speakers.monitor out.wav"
fi

set +e
"$ROOT/build/bridge"
status=$?
set -e
exit $status
