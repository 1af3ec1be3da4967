#!/usr/bin/env bash
# Records the metrics of the real programs in the scenarios the alerting
# rules are for, and writes them as promtool input series:
#   monitoring/recorded/<scenario>.series   (committed; small)
#   monitoring/tandrel.recorded.test.yml    (generated from them)
# The supervisor (Tandrel.exe -NoDialogRepl) runs with the simulator as its
# workers under Wine, and `Tandrelctl metrics` is sampled as the scheduled
# task samples it.
#
# Time is compressed: a sample is taken every SAMPLE_SECONDS of real time (or
# as soon as the previous one is done, where Tandrelctl itself waits on a held
# lock word) and stands for one minute of the test clock: sample k is at test
# minute k, and its tandrel_metrics_time_seconds is set to k*60 (the test
# clock). Every other value is kept as recorded: start times, ages, counters.
# What the programs wait for (the keeper's 20 s before a new supervisor) is
# left out: the script starts the successor itself at once.
#
#   monitoring/record-series.sh             all scenarios, into the repository
#   monitoring/record-series.sh --check DIR the cheap ones into DIR, and checks
#                                           their invariants and their alerts
# SCENARIOS="lock-held ..." records only those. The service-stopped scenario
# installs the service in the Wine prefix: not while tests use that prefix.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/common.sh"
[ -n "${TANDREL_WINEPREFIX:-}" ] && export WINEPREFIX="$TANDREL_WINEPREFIX"
# Run by the tests, it finds the way the suite chose (and its namespace);
# run on its own, it chooses as the test command does.
enter_wine_session "$@"
RUN_DIR="${RUN_DIR:-$(build_of_mode)}"
WINE="$(wine_loader)"
BIN="$RUN_DIR/bin"
SAMPLE_SECONDS="${SAMPLE_SECONDS:-3}"
MON="$ROOT/monitoring"

CHECK=""
OUT="$MON/recorded"
if [ "${1:-}" = "--check" ]; then
    CHECK=1
    OUT="${2:?--check needs a folder}"
fi
mkdir -p "$OUT"
for f in Tandrel.exe Tandrelctl.exe Korvex.exe; do
    [ -f "$BIN/$f" ] || { log "record: $BIN/$f is missing: build first"; exit 1; }
done
start_wineserver

SUP=""        # the wine process of the running supervisor
SCEN=""       # the scenario being recorded
WORK=""       # its working folder (Unix path)
PRG=""
SAMPLES=""    # its samples folder

stop_supervisor() { # ends the supervisor through a quit and waits for it
    [ -n "$SUP" ] || return 0
    # Until the quit is posted: a word just taken over may still be held.
    for _ in 1 2 3 4 5 6; do
        "$WINE" "$BIN/Tandrelctl.exe" quit "PRGPATH=$PRG" --wait 60 >/dev/null 2>&1 && break
        sleep 5
    done
    kill -0 "$SUP" 2>/dev/null && kill -9 "$SUP" 2>/dev/null
    wait "$SUP" 2>/dev/null || true
    SUP=""
}
SVC=""        # the service, while this script has it installed
cleanup() {
    stop_supervisor
    # Also on failure: an auto-start service left behind would start with
    # every new Wine session of this prefix.
    if [ -n "$SVC" ]; then
        "$WINE" sc stop "$SVC" >/dev/null 2>&1 || true
        sleep 5
        "$WINE" "$BIN/Tandrelsvc.exe" -u >/dev/null 2>&1 || true
    fi
}
trap cleanup EXIT

start_supervisor() {
    (cd "$WORK" && exec "$WINE" "$BIN/Tandrel.exe" "PRGPATH=$PRG" -NoDialogRepl) </dev/null >/dev/null 2>&1 &
    SUP=$!
}
kill_supervisor() { kill -9 "$SUP"; wait "$SUP" 2>/dev/null || true; SUP=""; }

begin() { # scenario
    SCEN="$1"
    PRG="C:\\TANDREL_REC\\${SCEN^^}"
    WORK="$WINEPREFIX/drive_c/TANDREL_REC_WORK/$SCEN"
    SAMPLES="$(mktemp -d)"
    rm -rf "$WORK"
    mkdir -p "$WORK"
    NEXT=$(date +%s.%N)
    K=0
    log "record: $SCEN"
}
sample() { # count: that many samples, SAMPLE_SECONDS apart
    local n
    for n in $(seq 1 "$1"); do
        local now
        now=$(date +%s.%N)
        if awk -v a="$NEXT" -v b="$now" 'BEGIN { exit !(a > b) }'; then
            sleep "$(awk -v a="$NEXT" -v b="$now" 'BEGIN { print a - b }')"
        fi
        NEXT=$(awk -v a="$(date +%s.%N)" -v s="$SAMPLE_SECONDS" 'BEGIN { printf "%.3f", a + s }')
        "$WINE" "$BIN/Tandrelctl.exe" metrics "PRGPATH=$PRG" "WSPATH=$(winpath "$WORK")" 2>/dev/null |
            tr -d '\r' >"$SAMPLES/$(printf %03d "$K").prom" || true
        K=$((K + 1))
    done
}
winpath() { "$WINE" winepath -w "$1" 2>/dev/null | tr -d '\r'; }
wait_workers() { # until the push worker's status is written: the workers run
    for _ in $(seq 1 60); do
        "$WINE" "$BIN/Tandrelctl.exe" status "PRGPATH=$PRG" "WSPATH=$(winpath "$WORK")" >/dev/null 2>&1 && return 0
        sleep 1
    done
    log "record: $SCEN: the supervisor did not come to OK"
    return 1
}
want() { [ -z "${SCENARIOS:-}" ] || [[ " $SCENARIOS " == *" $1 "* ]]; }
wait_file() { # path: until it exists (the worker that makes it has started)
    for _ in $(seq 1 60); do [ -e "$1" ] && return 0; sleep 1; done
    log "record: $SCEN: $1 did not appear"
    return 1
}
end_scenario() { # the samples into OUT/<scenario>.series
    stop_supervisor
    python3 "$MON/series.py" series "$SCEN" "$SAMPLES" >"$OUT/$SCEN.series"
    rm -rf "$SAMPLES"
}

export KORVEX_SIM_LOCATIONS="A1"
unset KORVEX_SIM_CRASH KORVEX_SIM_FLAG_EVERY || true

# A healthy idle supervisor: nothing but its real jitter.
if want healthy; then
    begin healthy
    start_supervisor
    wait_workers
    sample "$([ -n "$CHECK" ] && echo 12 || echo 32)"
    end_scenario
fi

# A successor after a kill: the old workers look at their stop flags only
# every 8 s, so the new supervisor waits for them in its starting state. The
# kill comes 1.5 s after one of their looks (their start is in the samples,
# to the second), so the wait is about 7 s whatever the timing.
if want successor; then
    begin successor
    export KORVEX_SIM_FLAG_EVERY=8
    start_supervisor
    wait_workers
    sample 3
    up=$(sed -n 's/^tandrel_worker_start_time_seconds{kind="relay"[^}]*} \([0-9]*\)$/\1/p' "$SAMPLES/002.prom")
    sleep "$(awk -v now="$(date +%s.%N)" -v up="${up:-0}" -v every=8 \
        'BEGIN { r = (now - up) - int((now - up) / every) * every; d = 1.5 - r; while (d < 0) d += every; print d }')"
    kill_supervisor
    start_supervisor
    sample 12
    unset KORVEX_SIM_FLAG_EVERY
    end_scenario
fi

if [ -z "$CHECK" ]; then
    # A supervisor that dies three times, each time followed by a new one.
    if want dies-three-times; then
    begin dies-three-times
    start_supervisor
    wait_workers
    sample 3
    for _ in 1 2 3; do
        kill_supervisor
        start_supervisor
        sample 4
    done
    sample 2
    end_scenario
    fi

    # A push worker that crashes at once after each start.
    if want crash-loop; then
    begin crash-loop
    export KORVEX_SIM_CRASH=push
    start_supervisor
    sample 18
    unset KORVEX_SIM_CRASH
    end_scenario
    fi

    # A worker takes the lock word and keeps it until it is killed.
    if want lock-held; then
    begin lock-held
    start_supervisor
    wait_workers
    wait_file "$WORK/push_A1"
    sleep 2
    sample 2
    printf forever >"$WORK/push_A1/hold-lock.now"
    wait_file "$WORK/push_A1/lock.held"
    sample 8
    # The holder is killed (the runbook's step): the supervisor takes the
    # word over and starts it again.
    if [ -f "$WORK/push_A1/lock.held" ]; then
        "$WINE" taskkill /F /PID "$(tr -dc 0-9 <"$WORK/push_A1/lock.held")" >/dev/null 2>&1 || true
    fi
    end_scenario
    fi

    # The service is stopped: its supervisor ends with it, and nothing
    # starts one again. The keeper's own 20 s before the first start are
    # real here.
    if want service-stopped; then
        begin service-stopped
        SVC='Velmora Orvanta Professional Replicator Service 2009'
        WS_WIN="$(winpath "$WORK")"
        "$WINE" "$BIN/Tandrelsvc.exe" -i "PRGPATH=$PRG" "WSPATH=${WS_WIN^^}" "$(winpath "$BIN")" >/dev/null 2>&1
        "$WINE" sc start "$SVC" >/dev/null 2>&1
        wait_workers
        sample 2
        "$WINE" sc stop "$SVC" >/dev/null 2>&1
        sample 9
        "$WINE" "$BIN/Tandrelsvc.exe" -u >/dev/null 2>&1 || true
        SVC=""
        end_scenario
    fi
fi

if [ -n "$CHECK" ]; then
    python3 "$MON/series.py" check "$OUT"
    # The healthy one under the rules too: silent. (The successor's wait, in
    # compressed time, depends on the machine's load.)
    python3 "$MON/series.py" tests "$OUT" "$MON/tandrel.rules.yml" healthy >"$OUT/recorded.test.yml"
    promtool test rules "$OUT/recorded.test.yml"
else
    python3 "$MON/series.py" tests "$OUT" tandrel.rules.yml >"$MON/tandrel.recorded.test.yml"
    log "record: wrote $OUT/*.series and $MON/tandrel.recorded.test.yml"
fi
