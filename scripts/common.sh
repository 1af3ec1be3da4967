# Shared by the README's commands: packages, builds, Wine prefix, X server.
# Sourced, not run.

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="$ROOT/build"            # the delivered 32-bit build: build/bin/*.exe
BUILD64="$ROOT/build/x64"      # the same sources as 64-bit programs
export WINEPREFIX="$BUILD/wineprefix"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml="

# prometheus: for its promtool, which checks the alerting rules and the
# metrics samples; the daemon it brings is not used. python3: for
# monitoring/series.py, which turns recorded metrics into promtool series.
PACKAGES=(cmake make g++-mingw-w64-i686 g++-mingw-w64-x86-64 wine wine32:i386 wine64
          xvfb x11-apps imagemagick googletest wixl msitools prometheus python3)

log() { printf '== %s\n' "$*"; }

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

install_packages() {
    local missing=()
    for p in "${PACKAGES[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing: ${missing[*]}"
    dpkg --print-foreign-architectures | grep -qx i386 || as_root dpkg --add-architecture i386
    as_root apt-get update -qq
    # A package that brings a daemon (prometheus) must not start it here: the
    # tests need its tools only.
    local policy=/usr/sbin/policy-rc.d added="" rc=0
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | as_root tee "$policy" >/dev/null && as_root chmod 755 "$policy" && added=1
    fi
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >/dev/null || rc=$?
    if [ -n "$added" ]; then as_root rm -f "$policy"; fi
    return "$rc"
}

# True when this kernel runs the 32-bit half of Wine. Some virtual machines
# refuse 32-bit Linux executables; there the 64-bit build is what runs.
can_run_32bit_wine() { /usr/lib/wine/wine --version >/dev/null 2>&1; }

wine_loader() { if can_run_32bit_wine; then echo wine; else echo /usr/lib/wine/wine64; fi; }

configure_and_build() { # dir toolchain
    local dir="$1" toolchain="$2"
    if [ ! -f "$dir/CMakeCache.txt" ]; then
        cmake -S "$ROOT" -B "$dir" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/$toolchain" \
              -DTANDREL_WINEPREFIX="$WINEPREFIX" >/dev/null
    fi
    cmake --build "$dir" -j "$(nproc)"
}

# Builds the delivered programs and returns (in RUN_DIR) the build that runs here.
build_all() {
    log "building 32-bit programs into $BUILD/bin"
    configure_and_build "$BUILD" toolchain-i686-w64-mingw32.cmake
    if can_run_32bit_wine; then
        RUN_DIR="$BUILD"
    else
        log "this kernel runs no 32-bit Linux code: building the 64-bit programs into $BUILD64/bin to run them"
        configure_and_build "$BUILD64" toolchain-x86_64-w64-mingw32.cmake
        RUN_DIR="$BUILD64"
    fi
}

ensure_prefix() {
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        log "creating the Wine prefix $WINEPREFIX"
        mkdir -p "$WINEPREFIX"
        "$(wine_loader)" wineboot -i >/dev/null 2>&1 || true
        wineserver -w
    fi
    # Without a window manager the dialog would wait for one on every close.
    "$(wine_loader)" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
}

XVFB_PID=""
start_xvfb() {
    local n
    for n in $(seq 91 120); do
        [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
        Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
        XVFB_PID=$!
        export DISPLAY=":$n"
        for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X$n" ] && return 0; sleep 0.1; done
    done
    log "Xvfb did not start"
    return 1
}

start_wineserver() {
    wineserver -p >/dev/null 2>&1 || true
    # Start the session's own processes now, detached from our output: if
    # they started under a test, they would inherit its output pipe and keep
    # the test runner waiting for it to close.
    "$(wine_loader)" cmd /c exit </dev/null >/dev/null 2>&1 || true
}

stop_all() {
    wineserver -k >/dev/null 2>&1 || true
    wineserver -w >/dev/null 2>&1 || true
    [ -n "$XVFB_PID" ] && kill "$XVFB_PID" >/dev/null 2>&1 || true
}
