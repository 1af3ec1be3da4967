#!/usr/bin/env bash
# The whole chain as an operator runs it, under the Wine prefix's service
# control manager: install Tandrelsvc.exe, start the service, watch the keeper
# start the supervisor and the supervisor its workers (and look at them with
# Tandrelctl status, as an operator would), kill the supervisor and watch the
# keeper start it again, stop the service (the supervisor ends through the
# shared block), remove the service.
#
# Run by scripts/demo.sh at its end; also runs on its own with WINEPREFIX
# (and RUN_DIR, the build whose bin/ holds the programs) set, for example:
#   WINEPREFIX=$PWD/build/x64-me/wineprefix RUN_DIR=$PWD/build/x64-me scripts/demo-chain.sh
set -euo pipefail

if ! declare -F log >/dev/null; then
    # common.sh sets its own prefix: keep the one we were given.
    GIVEN_PREFIX="${WINEPREFIX:-}"
    source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
    [ -n "$GIVEN_PREFIX" ] && export WINEPREFIX="$GIVEN_PREFIX"
fi
enter_wine_session "$@"
RUN_DIR="${RUN_DIR:-$(build_of_mode)}"

WINE="$(wine_loader)"
BIN="$RUN_DIR/bin"
NAME='Velmora Orvanta Professional Replicator Service 2009'
PRG='C:\DEMO\CHAIN'
# Upper case: the installation stores WSPATH upper-cased and creates it so.
WS='C:\TANDREL_CHAIN_DEMO\WORK'
WS_UNIX="$WINEPREFIX/drive_c/TANDREL_CHAIN_DEMO/WORK"
HOLDER_OUT="$(mktemp)"
HOLDER=""

for f in Tandrel.exe Tandrelsvc.exe Tandrelctl.exe Korvex.exe blockctl.exe; do
    [ -f "$BIN/$f" ] || { log "chain: $BIN/$f is missing: build first"; exit 1; }
done

# Output of a Wine command without CRs; its exit code does not count.
w() { "$WINE" "$@" 2>/dev/null | tr -d '\r' || true; }
state() { w sc query "$NAME" | awk '/STATE/ {print $4}'; }
installed() { [ -n "$(state)" ]; }
running_state() { [ "$(state)" = RUNNING ]; }
stopped_state() { [ "$(state)" = STOPPED ]; }
indent() { sed 's/^/   | /'; }
wait_for() { # seconds command... (the command is run anew each second)
    local limit=$1; shift
    for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 1; done
    return 1
}
log_text() { # trace | err
    local f
    for f in "$WS_UNIX"/Tandrel_*."$1"; do
        [ -f "$f" ] && iconv -f UTF-16LE -t UTF-8 "$f" | tr -d '\r' | sed 's/^\xEF\xBB\xBF//'
    done
    return 0
}
trace_text() { log_text trace; }
err_text() { log_text err; }
# The operator's console tool; prints its output and its exit code.
ctl_status() {
    local out code
    set +e
    out="$("$WINE" "$BIN/Tandrelctl.exe" status "$@" 2>&1)"
    code=$?
    set -e
    tr -d '\r' <<<"$out" | cut -c1-170 | indent
    log "Tandrelctl exit code: $code"
}
controller_starts() { trace_text | grep -c 'Tandrel ProductVersion' || true; }
block() { w "$BIN/blockctl.exe" show "$PRG"; }
workers_answering() {
    local b
    b="$(block)"
    grep -q '^TextsValid *: 1' <<<"$b" && ! grep -q '^Relay LastTime *: 0$' <<<"$b" &&
        ! grep -q '^Push LastTime *: 0$' <<<"$b"
}
# Simulated workers of this demo still alive (their command lines carry PRGPATH).
demo_workers() { pgrep -f 'Korvex\.exe.*DEMO\\CHAIN' | wc -l; }

remove_service() {
    installed || return 0
    if ! stopped_state; then
        w sc stop "$NAME" >/dev/null
        wait_for 60 stopped_state || true
    fi
    w "$BIN/Tandrelsvc.exe" -u | indent
}
cleanup() {
    # Also on failure: an auto-start service left behind would start with
    # every new Wine session of this prefix.
    remove_service || true
    [ -n "$HOLDER" ] && kill "$HOLDER" 2>/dev/null || true
    rm -f "$HOLDER_OUT"
}
trap cleanup EXIT

log "chain: the service keeps the supervisor running (about a minute)"
remove_service
rm -rf "$WINEPREFIX/drive_c/TANDREL_CHAIN_DEMO"

BIN_WIN="$(w winepath -w "$BIN")"
log "chain 1. installing: Tandrelsvc.exe -i PRGPATH=$PRG WSPATH=$WS $BIN_WIN -TraceRepl"
w "$BIN/Tandrelsvc.exe" -i "PRGPATH=$PRG" "WSPATH=$WS" "$BIN_WIN" -TraceRepl | indent
installed || { log "chain: the service was not installed"; exit 1; }
log "the stored parameters:"
w reg query "HKLM\\System\\CurrentControlSet\\Services\\$NAME\\Parameters" | grep REG_ | indent

# Holds the block from now on, so that the supervisor's last word
# (ControllerEnded) can still be read after everything has ended; it also
# keeps the Wine session, and with it the service, alive.
"$WINE" "$BIN/blockctl.exe" wait-ended "$PRG" 170 >"$HOLDER_OUT" 2>/dev/null &
HOLDER=$!

log "chain 2. starting the service: sc start"
w sc start "$NAME" | grep -E 'STATE' | indent || true
START=$SECONDS
wait_for 30 running_state || { log "chain: the service did not reach RUNNING"; exit 1; }
log "service state: $(state); the keeper pauses 20 s before it starts the supervisor"
first_start() { [ "$(controller_starts)" -ge 1 ]; }
wait_for 60 first_start || { log "chain: the keeper did not start the supervisor"; exit 1; }
log "supervisor running $((SECONDS - START)) s after the service start; its trace in $WS:"
trace_text | head -8 | cut -c1-170 | indent
wait_for 30 workers_answering || { log "chain: the workers do not answer in the block"; exit 1; }
log "the workers run in their folders under WSPATH: $(cd "$WS_UNIX" && ls -d */ | tr -d / | xargs)"
log "and answer in the shared block:"
block | grep -E '^(Initialized|QuitRequested|ControllerEnded|PrgPath|TextsValid|slot  [0-2]|Relay (Start|Last)Time|Push (Start|Last)Time)' | indent
log "the operator's view: Tandrelctl status (no arguments: the service's PRGPATH and WSPATH)"
ctl_status
log "what a scheduled task feeds the metrics exporter: Tandrelctl metrics (the worker families)"
"$WINE" "$BIN/Tandrelctl.exe" metrics 2>&1 | grep -E '^tandrel_(supervisor_running|supervisor_heartbeat|worker_up|worker_starts_total)' | indent || true

log "chain 3. killing the supervisor: taskkill /F /IM Tandrel.exe"
w taskkill /F /IM Tandrel.exe | indent || true
KILLED=$SECONDS
log "Tandrelctl status right after the kill (a monitoring agent sees CRITICAL):"
ctl_status --lines 2
second_start() { [ "$(controller_starts)" -ge 2 ]; }
for i in $(seq 1 60); do
    second_start && break
    sleep 1
    [ $((i % 5)) -eq 0 ] && log "   ... $((SECONDS - KILLED)) s, service $(state), supervisor starts so far: $(controller_starts)"
done
second_start || { log "chain: the keeper did not start the supervisor again"; exit 1; }
log "the keeper started it again $((SECONDS - KILLED)) s after the kill:"
trace_text | grep -E 'Tandrel ProductVersion|start succeeded' | cut -c1-170 | indent
wait_for 30 workers_answering || { log "chain: the workers do not answer in the block"; exit 1; }
log "simulated workers running: $(demo_workers) (the killed supervisor's workers were asked to end during the keeper's pause)"
log "the error log of the new supervisor:"
err_text | cut -c1-170 | indent

log "chain 4. stopping the service: sc stop (the keeper asks the supervisor to quit through the block)"
w sc stop "$NAME" | grep -E 'STATE' | indent || true
STOP=$SECONDS
wait_for 60 stopped_state || { log "chain: the service did not stop"; exit 1; }
log "service state: $(state), $((SECONDS - STOP)) s after the stop request"
set +e
for _ in $(seq 1 30); do kill -0 "$HOLDER" 2>/dev/null || break; sleep 1; done
wait "$HOLDER"
HOLDER_CODE=$?
set -e
HOLDER=""
log "the block holder saw the supervisor's end (blockctl wait-ended, exit code $HOLDER_CODE):"
# (its note about Initialized dates from its start, before the supervisor wrote the block)
tr -d '\r' <"$HOLDER_OUT" | grep -v '^note:' | indent || true
no_workers() { [ "$(demo_workers)" -eq 0 ]; }
wait_for 30 no_workers || log "chain: $(demo_workers) simulated workers still running"
log "simulated workers still running: $(demo_workers)"
ERRS="$(cd "$WS_UNIX" && ls Tandrel_*.err 2>/dev/null | xargs -r || true)"
log "errors logged in $WS: ${ERRS:-none}"
for f in "$WS_UNIX"/Tandrel_*.err; do
    [ -f "$f" ] && iconv -f UTF-16LE -t UTF-8 "$f" | tr -d '\r' | sed 's/^\xEF\xBB\xBF//' | indent
done || true

log "chain 5. removing the service: Tandrelsvc.exe -u"
remove_service
installed && { log "chain: the service is still installed"; exit 1; }
[ "$HOLDER_CODE" -eq 0 ] || { log "chain: ControllerEnded was not seen"; exit 1; }
log "chain finished; the logs stay in $WS_UNIX"
