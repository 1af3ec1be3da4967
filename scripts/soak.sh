#!/usr/bin/env bash
# The soak and fault-injection run: installs what is missing, builds, then
# drives the real programs under Wine with the worker simulator and prints
# one table of figures. It ends by itself and leaves nothing running.
#
#   ./scripts/soak.sh [--phases 1234] [--ends N] [--fuzz-minutes M]
#                     [--kills K] [--kill-locations L] [--seed S]
#
# Phases: 1 worker ends (default 5,000), 2 block fuzzing (default 3 minutes),
# 3 kills under the service (default 12, two of each of six kinds), 4 hostile
# installation arguments. The exit code is 1 when an invariant was broken.
set -euo pipefail
source "$(dirname "$0")/common.sh"

install_packages
enter_wine_session "$@"
build_all
trap stop_all EXIT
# The fuzzing phase runs the monitor dialog: the display comes first.
start_xvfb
ensure_prefix
start_wineserver
log "soak run with the programs of $RUN_DIR/bin ($WINE_MODE) ${*:+(options: $*)}"
cd "$RUN_DIR/bin"
# Progress goes to standard error, the table to standard output.
status=0
"$(wine_loader)" ./soak_runner.exe "$@" </dev/null || status=$?
exit "$status"
