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
# refuse 32-bit Linux executables; inside the namespace below it runs under
# qemu-i386.
can_run_32bit_wine() { /usr/lib/wine/wine --version >/dev/null 2>&1; }

# How the delivered 32-bit programs run here (WINE_MODE):
#   native    32-bit Wine runs on this kernel;
#   emulated  the kernel refuses 32-bit Linux code (or TANDREL_EMULATE_I386=1
#             asks for this way): the 32-bit side of Wine runs under
#             qemu-i386, which a binfmt_misc instance private to a user
#             namespace hands every i386 ELF file; the whole Wine session
#             lives in that namespace (enter_wine_session);
#   x64       neither: the 64-bit build runs under wine64.
QEMU_I386=/usr/bin/qemu-i386
BINFMT=/proc/sys/fs/binfmt_misc
# i386 ELF executables and shared objects (e_type 2 or 3, e_machine 3).
# F: the kernel opens qemu once, at the registration; P: the program keeps
# its own argv[0] (qemu learns of it from AT_FLAGS).
I386_RULE=':tandrel-i386:M::\x7fELF\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x03\x00:\xff\xff\xff\xff\xff\xfe\xfe\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff:'"$QEMU_I386"':FP'

# Run inside the namespace, before any Wine process: a binfmt_misc of its own
# (Linux 6.7 and later), with the one rule for i386 programs.
register_i386_binfmt() {
    [ -e "$BINFMT/register" ] || mount -t binfmt_misc binfmt_misc "$BINFMT" || return 1
    [ -e "$BINFMT/tandrel-i386" ] || printf '%s' "$I386_RULE" >"$BINFMT/register"
}

# bookworm's qemu 7.2 takes about a minute to start a 32-bit Wine process;
# the 10 of bookworm-backports about 0.2 s. Installed without recommends:
# qemu-user-binfmt would register qemu for the whole machine.
install_qemu() {
    local v
    v=$(dpkg-query -W -f='${Version}' qemu-user 2>/dev/null || true)
    [ -n "$v" ] && dpkg --compare-versions "$v" ge 1:10 && return 0
    log "installing qemu-user from bookworm-backports"
    if ! grep -rqs '^[^#]*bookworm-backports' /etc/apt/sources.list /etc/apt/sources.list.d/; then
        printf 'Types: deb\nURIs: http://deb.debian.org/debian\nSuites: bookworm-backports\nComponents: main\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' |
            as_root tee /etc/apt/sources.list.d/bookworm-backports.sources >/dev/null
    fi
    as_root apt-get update -qq
    DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq --no-install-recommends \
        -t bookworm-backports qemu-user >/dev/null
}

# Linux 6.7 and later give a user namespace a binfmt_misc instance of its own.
namespace_has_binfmt() {
    unshare --user --map-root-user --mount sh -c "mount -t binfmt_misc binfmt_misc $BINFMT" >/dev/null 2>&1
}

# True when the 32-bit Wine loader runs through qemu in such a namespace.
emulation_works() {
    unshare --user --map-root-user --mount bash -c \
        "$(declare -p BINFMT I386_RULE); $(declare -f register_i386_binfmt can_run_32bit_wine);"' register_i386_binfmt && can_run_32bit_wine' \
        >/dev/null 2>&1
}

choose_wine_mode() {
    if [ -n "${TANDREL_WINE_MODE:-}" ]; then WINE_MODE="$TANDREL_WINE_MODE"; return 0; fi
    if [ "${TANDREL_EMULATE_I386:-}" != 1 ] && can_run_32bit_wine; then
        WINE_MODE=native
        return 0
    fi
    if [ "${TANDREL_EMULATE_I386:-}" = 1 ]; then
        log "TANDREL_EMULATE_I386=1: the 32-bit programs run emulated although this kernel runs them"
    else
        log "this kernel runs no 32-bit Linux code"
    fi
    local why=""
    if ! namespace_has_binfmt; then
        why="this kernel gives a user namespace no binfmt_misc of its own (Linux 6.7 and later do)"
    elif ! install_qemu || [ ! -x "$QEMU_I386" ]; then
        why="qemu-user 10 could not be installed from bookworm-backports"
    elif ! emulation_works; then
        why="the 32-bit Wine loader does not run under $QEMU_I386 in a user namespace"
    fi
    if [ -z "$why" ]; then
        WINE_MODE=emulated
    else
        log "NOT TESTING THE DELIVERED 32-BIT PROGRAMS: $why; the 64-bit build runs under wine64 instead"
        WINE_MODE=x64
    fi
}

# Decides how the programs run; in the emulated way it runs the calling
# script again inside a user namespace of its own, with i386 programs handed
# to qemu-i386, so that every Wine process (wineserver and services.exe
# included) starts there. Call it with the script's own arguments, after
# install_packages (no installing from inside the namespace) and before
# anything that may start Wine.
enter_wine_session() {
    choose_wine_mode
    export TANDREL_WINE_MODE="$WINE_MODE"
    [ "$WINE_MODE" = emulated ] || return 0
    if [ -n "${TANDREL_I386_NAMESPACE:-}" ]; then
        register_i386_binfmt
    else
        log "running the 32-bit side of Wine under $("$QEMU_I386" --version | head -1), in a user namespace of its own"
        TANDREL_I386_NAMESPACE=1 exec unshare --user --map-root-user --mount "$BASH" "$0" "$@"
    fi
    # The 64-bit loader starts the session's 64-bit processes without a
    # detour through the emulated one, and 32-bit programs through it.
    export TANDREL_WINE_LOADER=/usr/lib/wine/wine64
}

wine_loader() {
    case "$WINE_MODE" in
        native) echo wine ;;
        *) echo /usr/lib/wine/wine64 ;;
    esac
}

# The build whose programs run in the chosen way.
build_of_mode() { if [ "$WINE_MODE" != x64 ]; then echo "$BUILD"; else echo "$BUILD64"; fi; }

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
    if [ "$WINE_MODE" != x64 ]; then
        log "the delivered 32-bit programs run ($WINE_MODE)"
        RUN_DIR="$BUILD"
    else
        log "building the 64-bit programs into $BUILD64/bin to run them"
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
