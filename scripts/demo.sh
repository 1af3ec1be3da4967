#!/usr/bin/env bash
# Installs what is missing, builds, and runs the demonstration.
set -euo pipefail
source "$(dirname "$0")/common.sh"

install_packages
build_all
ensure_prefix
log "built: $(ls "$BUILD/bin"/*.exe | xargs -n1 basename | tr '\n' ' ')"
log "the supervisor demo arrives with the controller; nothing more to run yet"
