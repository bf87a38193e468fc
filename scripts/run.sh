#!/usr/bin/env bash
# Sets up, builds and starts the bridge in the foreground.
#
# Where a sound server answers (a desktop session with PulseAudio or
# PipeWire), the bridge uses it with your own variables. If you chose no
# capture mode, the bridge runs the project's routing helper
# (scripts/route_helper) at Start: it creates the sink "bridge_sink" (or
# BRIDGE_SINK_NAME), makes it the default output and moves what plays onto
# it; the bridge captures that sink's monitor and plays to your PLAYBACK_DEVICE
# or else to the output that was the default. Stop puts everything back, and
# so does this script when the bridge has ended without doing so (a crash,
# kill -9).
# Where none answers (a fresh or headless machine), a private PulseAudio is
# started for this session with two null sinks: "SystemOutput" (the default
# sink: what programs play goes there, and the bridge captures its monitor)
# and "BridgeSpeakers" (where the bridge plays); it is stopped when the bridge
# exits. The web page is served from the project's webui/ unless WEBUI_DIR is
# set. The denoiser runs the GTCRN model the project carries
# (models/gtcrn_simple.onnx) unless MODEL_PATH is set or the web directory
# holds a dpdfnet2.onnx, which the bridge then loads by its own default.
#
# Ctrl-C, SIGTERM or a closed terminal stops the bridge: it runs in a session
# of its own, so that the terminal's signals reach this script alone, which
# passes on exactly one SIGINT or SIGTERM (a second one would end the bridge
# at once, in the middle of its shutdown), waits for it and then cleans up.
# The exit status is the bridge's.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/scripts/setup.sh" "$ROOT/build"

say() { printf 'run: %s\n' "$*" >&2; }
export WEBUI_DIR=${WEBUI_DIR:-$ROOT/webui}
if [ -z "${MODEL_PATH:-}" ] && [ ! -e "$WEBUI_DIR/dpdfnet2.onnx" ]; then
    export MODEL_PATH="$ROOT/models/gtcrn_simple.onnx"
    say "denoising with the model the project carries, $MODEL_PATH (MODEL_PATH chooses another)"
fi

# Until the bridge runs, a signal ends this script (the EXIT trap cleans up);
# from then on it is passed on to the bridge, once.
BRIDGE_PID=
BRIDGE_STARTING=
PENDING_SIGNAL=
FORWARDED=
on_signal() {
    local sig=$1 code=$2
    if [ -n "$BRIDGE_PID" ]; then
        if [ -z "$FORWARDED" ]; then
            FORWARDED=1
            kill -s "$sig" "$BRIDGE_PID" 2>/dev/null || true
        else
            say "the bridge is shutting down (it restores what it changed); waiting for it" || true
        fi
    elif [ -n "$BRIDGE_STARTING" ]; then
        PENDING_SIGNAL=$sig
    else
        exit "$code"
    fi
}
trap 'on_signal INT 130' INT
trap 'on_signal TERM 143' TERM
trap 'on_signal TERM 129' HUP

PRIVATE_DIR=
PULSE_PID=
ROUTE_DIR=
ROUTED_SINK=
cleanup() {
    if [ -n "$PULSE_PID" ]; then
        kill "$PULSE_PID" 2>/dev/null || true
        wait "$PULSE_PID" 2>/dev/null || true
    fi
    [ -z "$PRIVATE_DIR" ] || rm -rf "$PRIVATE_DIR"
    [ -z "$ROUTE_DIR" ] || rm -rf "$ROUTE_DIR"
}
trap cleanup EXIT

# As the bridge reads CAPTURE_LOOPBACK: set, non-empty and not "0".
loopback_chosen() {
    [ -n "${CAPTURE_LOOPBACK:-}" ] && [ "$CAPTURE_LOOPBACK" != 0 ]
}

capture_chosen() {
    [ -n "${CAPTURE_DEVICE:-}" ] || loopback_chosen || [ -n "${BRIDGE_ROUTE_HELPER:-}" ]
}

# The description of sink $1, empty when there is no such sink.
sink_description() {
    LC_ALL=C pactl list sinks 2>/dev/null | awk -v s="$1" '
        $1 == "Name:" { cur = $2 }
        $1 == "Description:" && cur == s { sub(/^[ \t]*Description: /, ""); print; exit }'
}

# The sink whose monitor CAPTURE_DEVICE=$1 captures: the bridge takes the
# first source whose description holds that text in any letter case. Prints
# nothing when that source is no monitor or there is none.
monitored_sink() {
    LC_ALL=C pactl list sources 2>/dev/null | awk -v want="$1" '
        function judge() {
            if (desc != "" && index(tolower(desc), tolower(want)) > 0) {
                if (mon != "n/a") print mon
                found = 1
                exit
            }
        }
        /^Source #/ { judge(); desc = ""; mon = "" }
        $1 == "Description:" { sub(/^[ \t]*Description: /, ""); desc = $0 }
        $1 == "Monitor" && $2 == "of" && $3 == "Sink:" { mon = $4 }
        END { if (!found) judge() }'
}

sink_exists() {
    LC_ALL=C pactl list short sinks 2>/dev/null | awk -v s="$1" '$2 == s { found = 1 } END { exit !found }'
}

if pactl info >/dev/null 2>&1; then
    say "using the running sound server ($(LC_ALL=C pactl info 2>/dev/null | sed -n 's/^Server Name: //p'))"
    default_sink=$(pactl get-default-sink 2>/dev/null || true)
    if ! capture_chosen && [ -z "${LIST_DEVICES+x}" ]; then
        ROUTE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/bridge-route-XXXXXX")
        export BRIDGE_ROUTE_HELPER="$ROOT/scripts/route_helper"
        export BRIDGE_CHANNEL_MAP="$ROUTE_DIR/channel-map"
        ROUTED_SINK=${BRIDGE_SINK_NAME-bridge_sink}
        # The helper runs with the bridge's environment and names the user's
        # PLAYBACK_DEVICE in the map when there is one.
        if [ -n "${PLAYBACK_DEVICE:-}" ]; then
            plays_to="\"$PLAYBACK_DEVICE\" (your PLAYBACK_DEVICE)"
        else
            plays_to="\"$(sink_description "$default_sink")\""
        fi
        say "no capture mode chosen: Start makes a sink \"$ROUTED_SINK\" your default output and moves" \
            "what plays onto it, the bridge captures its monitor and plays to" \
            "$plays_to; Stop puts your default output and streams back"
    elif [ -n "${CAPTURE_DEVICE:-}" ] && [ -z "${PLAYBACK_DEVICE:-}" ] && ! loopback_chosen &&
         [ -z "${BRIDGE_ROUTE_HELPER:-}" ] && [ -z "${LIST_DEVICES+x}" ] &&
         [ -n "$default_sink" ] && [ "$(monitored_sink "$CAPTURE_DEVICE")" = "$default_sink" ]; then
        say "warning: CAPTURE_DEVICE=\"$CAPTURE_DEVICE\" is the monitor of your default output, where the" \
            "bridge plays: what it plays will be captured again; set PLAYBACK_DEVICE to another output"
    fi
else
    "$ROOT/scripts/setup.sh" --install pulseaudio
    PRIVATE_DIR=$(mktemp -d "${TMPDIR:-/tmp}/bridge-pulse-XXXXXX")
    mkdir -p "$PRIVATE_DIR/run" "$PRIVATE_DIR/home"
    sock="$PRIVATE_DIR/run/native"
    # Its own session, so that the terminal's signals do not reach it: it
    # must outlive the bridge, which stops audio on it while shutting down.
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

# A reader of our output that has gone (a closed terminal ending a pipe into
# tee) must not end this script before the bridge has been waited for.
trap '' PIPE
BRIDGE_STARTING=1
setsid "$ROOT/build/bridge" &
BRIDGE_PID=$!
[ -z "$PENDING_SIGNAL" ] || on_signal "$PENDING_SIGNAL" 0
# A signal handled by a trap cuts the wait short. Bash collects an ended
# child at once and keeps its status for any later wait, so the bridge has
# ended when kill -0 no longer finds it, and the last wait gives its status.
while kill -0 "$BRIDGE_PID" 2>/dev/null; do
    wait "$BRIDGE_PID" || true
done
status=0
wait "$BRIDGE_PID" || status=$?
# From here on a failing line (a message to a terminal that has gone) must
# not cut the clean-up short.
set +e

if [ -n "$ROUTED_SINK" ] && sink_exists "$ROUTED_SINK"; then
    say "the bridge ended with the sink \"$ROUTED_SINK\" in place: restoring the routing"
    "$BRIDGE_ROUTE_HELPER" down "$ROUTED_SINK" </dev/null ||
        say "warning: \"$BRIDGE_ROUTE_HELPER down $ROUTED_SINK\" failed; your default output may still be" \
            "\"$ROUTED_SINK\""
fi
exit "$status"
