#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demonstration: the supervisor
# headless with the worker simulator, a crashed worker started again, a quit
# through the shared block; then the whole chain under the service.
set -euo pipefail
source "$(dirname "$0")/common.sh"

install_packages
enter_wine_session "$@"
build_all
ensure_prefix
trap stop_all EXIT
start_wineserver

WINE="$(wine_loader)"
BIN="$RUN_DIR/bin"
DEMO="$BUILD/demo"
rm -rf "$DEMO"
mkdir -p "$DEMO/work"
PRG='C:\DEMO\ORVANTA'
RECORD="$DEMO/record.txt"

# The simulator's settings travel in the environment: the supervisor passes
# its own environment to every worker.
export KORVEX_SIM_LOCATIONS="A1 B2"
export KORVEX_SIM_REPL_RESTART_REPLICATOR=60
export KORVEX_SIM_REPL_KeepLogFileDays=14
export KORVEX_SIM_RECORD="$("$WINE" winepath -w "$RECORD" 2>/dev/null)"

starts() { # mode [location]
    [ -f "$RECORD" ] || { echo 0; return; }
    awk -F'\t' -v m="$1" -v l="${2:-}" '$1=="start" && $3==m && (l=="" || $4==l)' "$RECORD" | wc -l
}
running() {
    [ -f "$RECORD" ] || { echo 0; return; }
    awk -F'\t' '$1=="start"{r[$2]=1} $1=="end"{delete r[$2]} END{n=0; for (p in r) n++; print n}' "$RECORD"
}
status() {
    printf '   workers running: %s   starts: relay %s, orig %s, push A1 %s, push B2 %s\n' \
        "$(running)" "$(starts relay)" "$(starts orig)" "$(starts push A1)" "$(starts push B2)"
}
trace_tail() { # lines
    local f
    f=$(ls "$DEMO/work"/Tandrel_*.trace 2>/dev/null | head -1)
    [ -n "$f" ] && iconv -f UTF-16LE -t UTF-8 "$f" | tr -d '\r' | sed 's/^\xEF\xBB\xBF//' | tail -n "$1" | cut -c1-170 | sed 's/^/   | /'
    return 0
}
wait_for() { # seconds command... (the command is run anew each second)
    local limit=$1; shift
    for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 1; done
    return 1
}

log "1. starting the supervisor: Tandrel.exe PRGPATH=$PRG -NoDialogRepl -TraceRepl (working directory $DEMO/work)"
(cd "$DEMO/work" && exec "$WINE" "$BIN/Tandrel.exe" "PRGPATH=$PRG" -NoDialogRepl -TraceRepl) &
SUPERVISOR=$!

all_up() { [ "$(starts relay)" -ge 1 ] && [ "$(starts orig)" -ge 1 ] && [ "$(starts push A1)" -ge 1 ] && [ "$(starts push B2)" -ge 1 ]; }
for _ in $(seq 1 6); do sleep 2; status; all_up && break; done
wait_for 30 all_up || { log "the workers did not all start"; exit 1; }
status
log "the shared block as the workers answered it:"
"$WINE" "$BIN/blockctl.exe" show "$PRG" | tr -d '\r' | grep -E 'Initialized|QuitRequested|StopRelay|TextsValid|^ *(slot )?(8|9|10|11)[: ]|PrgPath' | sed 's/^/   | /' || true
log "last trace lines:"
trace_tail 6

log "2. the push worker of location A1 crashes"
touch "$DEMO/work/push_A1/crash.now"
a1_restarted() { [ "$(starts push A1)" -ge 2 ]; }
wait_for 30 a1_restarted || { log "the crashed worker was not started again"; exit 1; }
status
log "the supervisor noticed the end and started it again:"
trace_tail 4

log "3. asking the supervisor to quit through the shared block"
"$WINE" "$BIN/blockctl.exe" quit "$PRG" 40 | tr -d '\r' | sed 's/^/   | /' || true
set +e
wait "$SUPERVISOR"
CODE=$?
set -e
log "the supervisor ended with exit code $CODE"
none_running() { [ "$(running)" -eq 0 ]; }
wait_for 20 none_running || true
status
log "errors logged: $(ls "$DEMO/work"/Tandrel_*.err 2>/dev/null | xargs -r -n1 basename)"
for f in "$DEMO/work"/Tandrel_*.err; do [ -f "$f" ] && iconv -f UTF-16LE -t UTF-8 "$f" | tr -d '\r' | sed 's/^\xEF\xBB\xBF//;s/^/   | /'; done
[ "$CODE" -eq 0 ] || { log "unexpected exit code"; exit 1; }

if [ -x "$ROOT/scripts/demo-chain.sh" ]; then
    "$ROOT/scripts/demo-chain.sh"
fi
log "demo finished"
