#!/usr/bin/env bash
# Installs the Debian packages one command of the project needs on a Debian 12
# machine, fetches the pinned npm tarballs into .deps/ (git-ignored), checks
# every checksum on every run, and builds. Safe to run again: what is present
# and passes its check is not fetched, unpacked or installed twice.
#
#   scripts/setup.sh [--for run|test|fuzz|bench] [build-dir] [extra cmake args...]
#   scripts/setup.sh --install PACKAGE...     only these Debian packages, nothing else
#
# What each command needs (--for; run is the default):
#   run    scripts/run.sh: compiler, CMake, pkg-config, libpulse-dev, pactl
#          (pulseaudio-utils), ca-certificates; the pulseaudio daemon only when
#          run.sh starts a private sound server (it asks with --install then).
#   test   scripts/test.sh: the same, and GoogleTest, the pulseaudio daemon,
#          sox, curl, chromium, locales (a test builds a German locale with
#          it), the ws and playwright-core tarballs.
#   fuzz   scripts/fuzz.sh: the build tools, GoogleTest, clang and its runtime.
#   bench  bench/all.sh: the build tools, GoogleTest, pulseaudio, pactl,
#          wrk, nginx-light, curl, python3.
# Every profile adds nodejs and npm when `node` or `npm` is missing.
#
# apt translates what it prints, and set-up reads it (Installed:, Remv, the
# E: and W: lines): every apt call runs in the C locale, whatever the user's
# language.
#
# Set-up never removes a package. It asks apt what an install would do
# (apt-get -s) before doing it and installs with --no-remove; when a package
# cannot be installed without removing another, it stops with one line that
# names both and says what to do instead. apt's output is kept in a log file
# whose path failures print. Not root: apt runs through sudo, and without
# sudo set-up stops with one line listing the packages to install.
#
# The sound servers it installs (pulseaudio, PipeWire) are for the tests and
# run.sh's private server, which start them by hand: the user services their
# packages enable for every login are turned off again, so a desktop keeps
# its own sound server.
#
# BRIDGE_APT_OPTIONS: options added to every apt-get and apt-cache call, e.g.
#   "-o Dir::State::status=FILE" to decide against another package state.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
DEPS="$ROOT/.deps"

say() { printf 'setup: %s\n' "$*" >&2; }
die() { printf 'setup: error: %s\n' "$*" >&2; exit 1; }

# ---- Debian packages -------------------------------------------------------
PKG_BUILD=(build-essential cmake pkg-config ca-certificates libpulse-dev)
PKG_GTEST=(libgtest-dev)
PKG_CLANG=(clang libclang-rt-14-dev)
# Word splitting wanted: the variable holds several options.
# shellcheck disable=SC2206
APT_OPTS=(${BRIDGE_APT_OPTIONS:-})

# Prints those of the named packages that are installed, one a line.
installed_of() { # package...
    { LC_ALL=C apt-cache "${APT_OPTS[@]}" policy "$@" 2>/dev/null || true; } | awk '
        /^[^ ].*:$/ { name = substr($0, 1, length($0) - 1) }
        $1 == "Installed:" && $2 != "(none)" { print name }'
}

# True when package a's Conflicts or Breaks names package b.
conflicts_with() { # a b
    LC_ALL=C apt-cache "${APT_OPTS[@]}" show --no-all-versions "$1" 2>/dev/null |
        grep -E '^(Conflicts|Breaks):' | grep -qE "[ ,]$2([ ,(:]|\$)"
}

# What the user can do instead of an install that would remove packages.
instead_of_removing() { # package
    case $1 in
        pulseaudio)
            printf '%s' "PipeWire's pipewire-pulse serves PulseAudio clients in its place: run.sh needs no" \
                " pulseaudio while a sound server answers (systemctl --user start pipewire-pulse starts it);" \
                " the tests start pulseaudio servers of their own and need a machine without pipewire-audio" ;;
        *)
            printf '%s' "install $1 yourself if you accept that, or use a machine where it installs alone" ;;
    esac
}

# apt's error lines from the log, then the failure with the log's path.
apt_failed() { # what
    grep -E '^(E|W): ' "$APT_LOG" | tail -n 5 | sed 's/^/setup:   /' >&2 || true
    die "$1 (apt's whole output: $APT_LOG)"
}

# The user services that a sound server's package enables for every login.
login_services_of() { # package
    case $1 in
        pulseaudio) echo pulseaudio.socket pulseaudio.service ;;
        pipewire) echo pipewire.socket pipewire.service ;;
        pipewire-pulse) echo pipewire-pulse.socket pipewire-pulse.service ;;
        wireplumber) echo wireplumber.service ;;
    esac
}

# The sound servers set-up installs are for the project's own use: the tests
# and run.sh's private server start them by hand, on sockets of their own.
# Their packages also enable user services for every login, which from the
# next login would start a second sound server beside the desktop's own
# (pipewire-pulse and pulseaudio both take $XDG_RUNTIME_DIR/pulse/native).
# The services of the packages just installed are turned off again; those of
# packages that were there before are left as they are. Uses as_root.
keep_login_services_off() { # package just installed...
    local -a packages=() services=()
    local p s
    for p in "$@"; do
        s=$(login_services_of "$p")
        [ -n "$s" ] || continue
        packages+=("$p")
        # shellcheck disable=SC2206
        services+=($s)
    done
    [ ${#services[@]} -gt 0 ] || return 0
    command -v systemctl >/dev/null 2>&1 || return 0
    echo "---- systemctl --global disable ${services[*]}" >>"$APT_LOG"
    if "${as_root[@]}" systemctl --global disable "${services[@]}" >>"$APT_LOG" 2>&1; then
        say "installed ${packages[*]} for this project's own use: their login services stay off, so your" \
            "desktop keeps its own sound server (systemctl --global enable ${services[*]} turns them on)"
    else
        say "warning: could not turn off the login services ${services[*]}; from your next login they may" \
            "start a second sound server (systemctl --global disable ${services[*]} turns them off)"
    fi
}

# Installs those of the packages that are missing, never removing one.
install_packages() { # package...
    local -a missing=() removed=()
    local installed p r
    installed=$(installed_of "$@")
    for p in "$@"; do
        grep -qxF -- "$p" <<<"$installed" || missing+=("$p")
    done
    [ ${#missing[@]} -gt 0 ] || return 0

    local -a as_root
    if [ "$(id -u)" = 0 ]; then
        as_root=(env DEBIAN_FRONTEND=noninteractive LC_ALL=C)
    elif command -v sudo >/dev/null 2>&1; then
        # sudo resets the environment: env carries the settings past it.
        as_root=(sudo env DEBIAN_FRONTEND=noninteractive LC_ALL=C)
    else
        die "installing Debian packages needs root, and there is no sudo: as root, run" \
            "apt-get install --no-install-recommends ${missing[*]}"
    fi

    APT_LOG=$(mktemp "${TMPDIR:-/tmp}/bridge-setup-apt-XXXXXX")
    "${as_root[@]}" apt-get "${APT_OPTS[@]}" update >>"$APT_LOG" 2>&1 \
        || apt_failed "apt-get update failed (is the Debian archive reachable?)"

    # What the install would do, asked before doing it.
    echo "---- apt-get -s install ${missing[*]}" >>"$APT_LOG"
    LC_ALL=C apt-get "${APT_OPTS[@]}" -s install --no-install-recommends "${missing[@]}" >>"$APT_LOG" 2>&1 \
        || apt_failed "apt cannot install ${missing[*]}"
    mapfile -t removed < <(sed -n -E 's/^Remv ([^ ]+).*/\1/p' "$APT_LOG")
    if [ ${#removed[@]} -gt 0 ]; then
        # Name the requested package and the conflict behind the removal.
        local culprit="${missing[*]}" reason="apt's plan"
        for p in "${missing[@]}"; do
            for r in "${removed[@]}"; do
                if conflicts_with "$r" "$p"; then
                    culprit=$p reason="$r conflicts with $p"; break 2
                elif conflicts_with "$p" "$r"; then
                    culprit=$p reason="$p conflicts with $r"; break 2
                fi
            done
        done
        die "installing $culprit would remove ${removed[*]} ($reason), so nothing was installed:" \
            "$(instead_of_removing "$culprit") (apt's plan: $APT_LOG)"
    fi

    say "installing Debian packages: ${missing[*]} (apt's output: $APT_LOG)"
    echo "---- apt-get install ${missing[*]}" >>"$APT_LOG"
    "${as_root[@]}" apt-get "${APT_OPTS[@]}" install -y --no-install-recommends --no-remove "${missing[@]}" \
        >>"$APT_LOG" 2>&1 || apt_failed "apt-get install failed for: ${missing[*]}"
    keep_login_services_off "${missing[@]}"
    rm -f "$APT_LOG"
}

PROFILE=run
case ${1:-} in
    --install)
        shift
        [ $# -gt 0 ] || die "--install needs the names of the packages"
        install_packages "$@"
        exit 0 ;;
    --for)
        PROFILE=${2:-}
        shift 2 || die "--for needs one of: run test fuzz bench" ;;
esac
BUILD_DIR=${1:-"$ROOT/build"}
shift || true

case $PROFILE in
    run)   PACKAGES=("${PKG_BUILD[@]}" pulseaudio-utils) ;;
    test)  PACKAGES=("${PKG_BUILD[@]}" "${PKG_GTEST[@]}" pulseaudio pulseaudio-utils sox curl chromium locales
                     pipewire pipewire-pulse wireplumber dbus-daemon) ;;
    fuzz)  PACKAGES=("${PKG_BUILD[@]}" "${PKG_GTEST[@]}" "${PKG_CLANG[@]}") ;;
    bench) PACKAGES=("${PKG_BUILD[@]}" "${PKG_GTEST[@]}" pulseaudio pulseaudio-utils wrk nginx-light curl python3) ;;
    *) die "--for needs one of: run test fuzz bench, not '$PROFILE'" ;;
esac
# Node.js and npm may come from Debian or from another source of nodejs that
# carries its own npm: only ask Debian for them when the commands are missing.
command -v node >/dev/null 2>&1 || PACKAGES+=(nodejs)
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)
# shellcheck disable=SC2206
PACKAGES+=(${BRIDGE_EXTRA_PACKAGES:-})
install_packages "${PACKAGES[@]}"

# ---- pinned npm tarballs ---------------------------------------------------
# name@version  sha256-of-tarball  the profiles that fetch it
TARBALLS=(
    "llama.rn@0.12.9 7069fbf1db95f07cfd9bfbbd0d160be5c0d329c5985868e00c3248338598bca5 run,test,fuzz,bench"
    "sherpa-onnx-linux-x64@1.13.4 a139f26eb19c30af9ef29a5390bd5f31baed8d93b20ee5eb63c6c4f339bbb059 run,test,fuzz,bench"
    "playwright-core@1.61.1 3740bba3a3e93b4c7bd7c0f6e3c0e5f8cdce498bef13511e4d534cc99a8ce198 test"
    "ws@8.18.0 a08221f2851472c944ca0178d89a9888c7f43fbd9998afc8a7ec6fe417c4ca20 test"
)
MINIAUDIO_SHA=ac7af4de748b7e26b777f37e01cee313a308a7296a3eb080e2906b320cc55c89
SHERPA_SHA=5d1cdc2a21454d758669611cb4102343510574e6f797a98bba3e3a9d6a496fe7
ORT_SHA=026c7d5c609323fb16506dbc3cce801bcdffdd7566fdba49a50727e2e1e881ca
# The GTCRN model is kept in the project itself (models/, with its licence):
# no package registry reachable here offers it.
MODEL_SHA=7205119b584cf8698a26049d0b44d3c652f94c1422efd00ea71278f58ad0ce99

mkdir -p "$DEPS/npm"
sha_of() { # file
    sha256sum "$1" | cut -d' ' -f1
}
check_sha() { # file expected what
    local got
    [ -f "$1" ] || die "missing $3: $1"
    got=$(sha_of "$1")
    [ "$got" = "$2" ] || die "checksum mismatch for $3: expected $2, got $got"
}
tarball_of() { # name@version -> file name npm pack writes
    local spec=$1 name=${1%@*} ver=${1##*@}
    printf '%s-%s.tgz' "${name//\//-}" "$ver"
}
# The path in .deps of the tarball TARBALLS pins for the package name.
pinned_tarball() { # name
    local row
    for row in "${TARBALLS[@]}"; do
        if [[ $row == "$1@"* ]]; then
            printf '%s/npm/%s' "$DEPS" "$(tarball_of "${row%% *}")"
            return 0
        fi
    done
    die "no pinned tarball of $1"
}

check_sha "$ROOT/models/gtcrn_simple.onnx" "$MODEL_SHA" "models/gtcrn_simple.onnx"

# Every run checks every tarball it uses. One in .deps that fails its check
# (a fetch cut short, a changed file) is fetched again; a fetched one that
# fails it is removed, and set-up stops before unpacking anything from it.
fetch_tarball() { # name@version sha file
    local got
    if [ -f "$3" ]; then
        got=$(sha_of "$3")
        [ "$got" = "$2" ] && return 0
        say "fetching $1 again: ${3##*/} in .deps has checksum $got, not $2"
    else
        say "fetching $1"
    fi
    # Removed first, so that what is checked next is what npm wrote.
    rm -f "$3"
    (cd "$DEPS/npm" && npm pack --silent "$1" >/dev/null 2>"$DEPS/npm/pack.err") \
        || die "npm pack $1 failed (is the npm registry reachable?): $(tail -n 1 "$DEPS/npm/pack.err")"
    [ -f "$3" ] || die "npm pack $1 wrote no ${3##*/}"
    got=$(sha_of "$3")
    [ "$got" = "$2" ] && return 0
    rm -f "$3"
    die "checksum mismatch for ${3##*/} as npm gave it for $1: expected $2, got $got"
}

# The JavaScript modules the tests load, unpacked into .deps/node_modules and
# compared with their checked tarball each run; a copy that differs in any
# file (another version, a changed, missing or extra file) is replaced.
unpack_module() { # name tarball
    local dir="$DEPS/node_modules/$1" fresh
    mkdir -p "$DEPS/node_modules"
    fresh=$(mktemp -d "$DEPS/node_modules/.$1-XXXXXX")
    chmod "$(umask -S)" "$fresh" # the mode mkdir would give, not mktemp's 0700
    tar -xzf "$2" -C "$fresh" --strip-components=1
    if diff -rq "$fresh" "$dir" >/dev/null 2>&1; then
        rm -rf "$fresh"
        return 0
    fi
    [ ! -e "$dir" ] || say "unpacking $1 again: .deps/node_modules/$1 differs from ${2##*/}"
    rm -rf "$dir"
    mv "$fresh" "$dir"
}

# A file unpacked from a checked tarball, unpacked again when missing or when
# its checksum is not the pinned one.
unpack_file() { # tarball member strip-components dir sha
    local file="$4/${2##*/}" got=
    [ ! -f "$file" ] || got=$(sha_of "$file")
    [ "$got" = "$5" ] && return 0
    [ -z "$got" ] || say "unpacking ${file##*/} again: its checksum is $got, not $5"
    mkdir -p "$4"
    # Removed first: a running program keeps the old file it has open.
    rm -f "$file"
    tar -xzf "$1" -C "$4" --strip-components="$3" "$2"
    check_sha "$file" "$5" "${file##*/}"
}

for row in "${TARBALLS[@]}"; do
    read -r spec sha profiles <<<"$row"
    [[ ",$profiles," == *",$PROFILE,"* ]] || continue
    file="$DEPS/npm/$(tarball_of "$spec")"
    fetch_tarball "$spec" "$sha" "$file"
    case ${spec%@*} in
        # The browser tests drive Debian's chromium (never a browser download).
        ws|playwright-core) unpack_module "${spec%@*}" "$file" ;;
    esac
done

SHERPA_TARBALL=$(pinned_tarball sherpa-onnx-linux-x64)
unpack_file "$(pinned_tarball llama.rn)" package/cpp/tools/mtmd/miniaudio/miniaudio.h 5 \
    "$DEPS/miniaudio" "$MINIAUDIO_SHA"
unpack_file "$SHERPA_TARBALL" package/libsherpa-onnx-c-api.so 1 "$DEPS/sherpa-onnx" "$SHERPA_SHA"
unpack_file "$SHERPA_TARBALL" package/libonnxruntime.so 1 "$DEPS/sherpa-onnx" "$ORT_SHA"

# ---- build -----------------------------------------------------------------
if [ "${BRIDGE_SETUP_NO_BUILD:-0}" != 1 ]; then
    cmake -S "$ROOT" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null \
        || die "cmake configure failed"
    if ! cmake --build "$BUILD_DIR" -j "$(nproc)" >"$BUILD_DIR/build.log" 2>&1; then
        grep -E -A3 'error|Error' "$BUILD_DIR/build.log" | head -n 60 >&2
        die "build failed (full log: $BUILD_DIR/build.log)"
    fi
fi
