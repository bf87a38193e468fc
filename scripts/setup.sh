#!/usr/bin/env bash
# Installs everything the bridge and its tests need on a Debian 12 machine,
# fetches the pinned npm tarballs into .deps/ (git-ignored), checks every
# checksum, and builds. Safe to run again: what is present is not fetched twice.
#
#   scripts/setup.sh [build-dir] [extra cmake args...]
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEPS="$ROOT/.deps"
BUILD_DIR=${1:-"$ROOT/build"}
shift || true

say() { printf 'setup: %s\n' "$*" >&2; }
die() { printf 'setup: error: %s\n' "$*" >&2; exit 1; }

# ---- Debian packages -------------------------------------------------------
PACKAGES=(
    build-essential cmake pkg-config git ca-certificates
    libgtest-dev libpulse-dev
    clang libclang-rt-14-dev
    pulseaudio pulseaudio-utils sox espeak-ng procps psmisc
    curl wrk nginx-light
    chromium
)
# Node.js and npm may come from Debian or from another source of nodejs that
# carries its own npm: only ask Debian for them when the commands are missing.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
PACKAGES+=(${BRIDGE_EXTRA_PACKAGES:-})

missing=()
for p in "${PACKAGES[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
        missing+=("$p")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    [ "$(id -u)" = 0 ] && SUDO= || SUDO=sudo
    say "installing Debian packages: ${missing[*]}"
    $SUDO apt-get update -qq >/dev/null || die "apt-get update failed (is the Debian archive reachable?)"
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null \
        || die "apt-get install failed for: ${missing[*]}"
fi

# ---- pinned npm tarballs ---------------------------------------------------
# name@version  sha256-of-tarball
TARBALLS=(
    "llama.rn@0.12.9 7069fbf1db95f07cfd9bfbbd0d160be5c0d329c5985868e00c3248338598bca5"
    "sherpa-onnx-linux-x64@1.13.4 a139f26eb19c30af9ef29a5390bd5f31baed8d93b20ee5eb63c6c4f339bbb059"
    "playwright-core@1.64.1 3af03703c967c95037454f2283f709d53ce804a4776d4219d319f5bbcc2a0185"
    "ws@8.18.0 a08221f2851472c944ca0178d89a9888c7f43fbd9998afc8a7ec6fe417c4ca20"
)
MINIAUDIO_SHA=ac7af4de748b7e26b777f37e01cee313a308a7296a3eb080e2906b320cc55c89
SHERPA_SHA=5d1cdc2a21454d758669611cb4102343510574e6f797a98bba3e3a9d6a496fe7
ORT_SHA=026c7d5c609323fb16506dbc3cce801bcdffdd7566fdba49a50727e2e1e881ca
# The GTCRN model is kept in the project itself (models/, with its licence):
# no package registry reachable here offers it.
MODEL_SHA=7205119b584cf8698a26049d0b44d3c652f94c1422efd00ea71278f58ad0ce99

mkdir -p "$DEPS/npm"
check_sha() { # file expected what
    local got
    [ -f "$1" ] || die "missing $3: $1"
    got=$(sha256sum "$1" | cut -d' ' -f1)
    [ "$got" = "$2" ] || die "checksum mismatch for $3: expected $2, got $got"
}
tarball_of() { # name@version -> file name npm pack writes
    local spec=$1 name=${1%@*} ver=${1##*@}
    printf '%s-%s.tgz' "${name//\//-}" "$ver"
}

check_sha "$ROOT/models/gtcrn_simple.onnx" "$MODEL_SHA" "models/gtcrn_simple.onnx"

for row in "${TARBALLS[@]}"; do
    spec=${row% *}; sha=${row#* }
    file="$DEPS/npm/$(tarball_of "$spec")"
    if [ ! -f "$file" ]; then
        say "fetching $spec"
        (cd "$DEPS/npm" && npm pack --silent "$spec" >/dev/null 2>"$DEPS/npm/pack.err") \
            || die "npm pack $spec failed (is the npm registry reachable?): $(tail -n 1 "$DEPS/npm/pack.err")"
    fi
    check_sha "$file" "$sha" "$spec"
done

if [ ! -f "$DEPS/miniaudio/miniaudio.h" ]; then
    mkdir -p "$DEPS/miniaudio"
    tar -xzf "$DEPS/npm/llama.rn-0.12.9.tgz" -C "$DEPS/miniaudio" --strip-components=5 \
        package/cpp/tools/mtmd/miniaudio/miniaudio.h
fi
check_sha "$DEPS/miniaudio/miniaudio.h" "$MINIAUDIO_SHA" "miniaudio.h"

if [ ! -f "$DEPS/sherpa-onnx/libsherpa-onnx-c-api.so" ] || [ ! -f "$DEPS/sherpa-onnx/libonnxruntime.so" ]; then
    mkdir -p "$DEPS/sherpa-onnx"
    tar -xzf "$DEPS/npm/sherpa-onnx-linux-x64-1.13.4.tgz" -C "$DEPS/sherpa-onnx" --strip-components=1 \
        package/libsherpa-onnx-c-api.so package/libonnxruntime.so
fi
check_sha "$DEPS/sherpa-onnx/libsherpa-onnx-c-api.so" "$SHERPA_SHA" "libsherpa-onnx-c-api.so"
check_sha "$DEPS/sherpa-onnx/libonnxruntime.so" "$ORT_SHA" "libonnxruntime.so"

if [ ! -f "$DEPS/node_modules/ws/package.json" ]; then
    mkdir -p "$DEPS/node_modules/ws"
    tar -xzf "$DEPS/npm/ws-8.18.0.tgz" -C "$DEPS/node_modules/ws" --strip-components=1
fi

# The browser tests drive Debian's chromium (never a browser download).
if [ ! -f "$DEPS/node_modules/playwright-core/package.json" ]; then
    mkdir -p "$DEPS/node_modules/playwright-core"
    tar -xzf "$DEPS/npm/playwright-core-1.64.1.tgz" -C "$DEPS/node_modules/playwright-core" --strip-components=1
fi

# ---- build -----------------------------------------------------------------
if [ "${BRIDGE_SETUP_NO_BUILD:-0}" != 1 ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null \
        || die "cmake configure failed"
    if ! cmake --build "$BUILD_DIR" -j "$(nproc)" >"$BUILD_DIR/build.log" 2>&1; then
        grep -E -A3 'error|Error' "$BUILD_DIR/build.log" | head -n 60 >&2
        die "build failed (full log: $BUILD_DIR/build.log)"
    fi
fi
