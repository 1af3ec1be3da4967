#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under Wine.
set -euo pipefail
source "$(dirname "$0")/common.sh"

install_packages
enter_wine_session "$@"
build_all
trap stop_all EXIT
# The display comes first: a Wine session started without one keeps its
# desktop on the null driver, and the dialog tests then find no window.
start_xvfb
ensure_prefix
start_wineserver
log "running the tests from $RUN_DIR"
# Most process tests wait on the programs they drive: several run side by
# side (the ones that run 64 workers one at a time).
ctest --test-dir "$RUN_DIR" --output-on-failure --timeout 600 --parallel 4 "$@"
