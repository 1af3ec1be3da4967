#!/usr/bin/env bash
# What an idle supervisor costs, taken from Linux: 64 workers running and
# nothing happening for SECONDS. Per controller, what its working folder sees
# written (inotify over the folder and the workers' folders: files created or
# moved in, files closed after writing, write calls) and the CPU time of its
# process (from /proc; Wine reports little of another process's times). The controllers run side by side in one run, so they share the
# machine's load. A figure, never a judgement.
#
#   bench/idle.sh [SECONDS] [NAME=CONTROLLER ...]   (run from the build's bin
#                                                   folder in the project's Wine
#                                                   session; without controllers:
#                                                   this build's alone)
set -euo pipefail
seconds="${1:-600}"
shift || true
command -v inotifywait >/dev/null || { echo "idle.sh needs inotifywait (Debian package inotify-tools)"; exit 2; }
loader=/usr/lib/wine/wine64; [ -x /usr/lib/wine/wine ] && /usr/lib/wine/wine --version >/dev/null 2>&1 && loader=wine
runs=("this=")
[ $# -gt 0 ] && runs=("$@")
out=$(mktemp -d)

# The supervisor's Unix process: the controller's, not a worker's (whose
# command line carries the supervisor's arguments too).
supervisor_pid() { # tag
    local pid
    for pid in $(pgrep -f "TANDREL_IDLE_$1_" || true); do
        tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -q 'Tandrel\.exe' || continue
        tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qi 'Korvex' && continue
        echo "$pid"
        return
    done
}
# Nanoseconds on a CPU, summed over the process's threads (the scheduler's
# own count, finer than the 10-ms ticks of utime + stime).
cpu_ns() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{ n += $1 } END { printf "%d\n", n }'; }

run_one() { # name controller
    local name="$1" exe="$2" tag pid="" before=0 watcher=""
    tag=$(printf '%s' "$name" | tr -c 'A-Za-z0-9' '_' | tr 'a-z' 'A-Z')
    "$loader" ./supervisor_bench.exe idle "$seconds" "$exe" "$tag" | while IFS= read -r line; do
        line="${line%$'\r'}"
        printf '[%s] %s\n' "$name" "$line"
        case "$line" in
            "window begins"*)
                dir=$("$loader" winepath -u "${line#*folder }" 2>/dev/null | tr -d '\r')
                inotifywait -m -r -q -e create,moved_to,close_write,modify --format '%e %w%f' "$dir" \
                    >"$out/$tag.events" 2>/dev/null &
                watcher=$!
                pid=$(supervisor_pid "$tag")
                before=$(cpu_ns "$pid") ;;
            "window ends"*)
                echo $(( $(cpu_ns "$pid") - before )) >"$out/$tag.cpu"
                kill "$watcher" 2>/dev/null || true ;;
            "64 workers: supervisor CPU"*)
                echo "$line" | sed -n 's/.*: \([0-9]*\) ms;.*/\1/p' >"$out/$tag.wincpu" ;;
        esac
    done
}

for run in "${runs[@]}"; do run_one "${run%%=*}" "${run#*=}" & done
wait

printf '\nidle for %d s, 64 workers each, side by side:\n' "$seconds"
printf '%-12s %10s %12s %12s %14s %12s\n' controller "new files" "files closed" "write calls" "CPU (Linux)" "CPU (Wine)"
for run in "${runs[@]}"; do
    name="${run%%=*}"
    tag=$(printf '%s' "$name" | tr -c 'A-Za-z0-9' '_' | tr 'a-z' 'A-Z')
    events="$out/$tag.events"
    [ -f "$events" ] || { printf '%-12s no window (see its lines above)\n' "$name"; continue; }
    created=$(grep -cE '^(CREATE|MOVED_TO) ' "$events" || true)
    closed=$(grep -c '^CLOSE_WRITE' "$events" || true)
    writes=$(grep -c '^MODIFY ' "$events" || true)
    ns=$(cat "$out/$tag.cpu" 2>/dev/null || echo 0)
    printf '%-12s %10d %12d %12d %11.1f ms %10s ms\n' "$name" "$created" "$closed" "$writes" \
        "$(awk -v n="$ns" 'BEGIN { print n / 1e6 }')" "$(cat "$out/$tag.wincpu" 2>/dev/null || echo '?')"
    # The files written most, if any.
    { grep -E '^(CREATE|MOVED_TO|CLOSE_WRITE)' "$events" || true; } | awk '{print $2}' | sed 's#.*/##' | sort |
        uniq -c | sort -rn | head -3 | sed "s/^/    $name: /"
done
rm -rf "$out"
