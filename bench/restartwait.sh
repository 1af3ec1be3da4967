#!/usr/bin/env bash
# The supervisor's CPU time while a restart lasts (relay and orig ignore their
# flags, a crash-looping push worker's delay runs out meanwhile; with "relay":
# the relay crash-loops and orig and push look at their flags every 90 s),
# taken from Linux: Wine reports little of another process's times. A figure,
# never a judgement.
#
#   bench/restartwait.sh [SECONDS] [CONTROLLER] [relay]   (run from the build's bin
#                                                          folder in the project's
#                                                          Wine session)
set -euo pipefail
seconds="${1:-10}"
controller="${2:-}"
variant="${3:-}"
loader=/usr/lib/wine/wine64; [ -x /usr/lib/wine/wine ] && /usr/lib/wine/wine --version >/dev/null 2>&1 && loader=wine
cpu_ticks() { # utime + stime of the supervisor's Unix process, in clock ticks
    local pid; pid=$(pgrep -f "Tandrel.exe.*TANDREL_RESTARTWAIT" | head -1)
    [ -n "$pid" ] && awk '{print $14 + $15}' "/proc/$pid/stat" || echo 0
}
before=0
"$loader" ./supervisor_bench.exe restartwait "$seconds" "$controller" $variant | while IFS= read -r line; do
    line="${line%$'\r'}"
    echo "$line"
    case "$line" in
        "window begins"*) before=$(cpu_ticks) ;;
        "window ends"*)
            after=$(cpu_ticks); hz=$(getconf CLK_TCK)
            awk -v t=$((after - before)) -v hz="$hz" -v s="$seconds" \
                'BEGIN { printf "supervisor CPU from Linux: %.2f s in %d s (%.1f %% of a core)\n", t / hz, s, 100 * t / hz / s }' ;;
    esac
done
