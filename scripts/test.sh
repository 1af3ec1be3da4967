#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test under Wine.
set -euo pipefail
source "$(dirname "$0")/common.sh"

install_packages
build_all
ensure_prefix
trap stop_all EXIT
start_xvfb
start_wineserver
log "running the tests from $RUN_DIR"
ctest --test-dir "$RUN_DIR" --output-on-failure --timeout 600 "$@"
