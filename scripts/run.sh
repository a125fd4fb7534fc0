#!/usr/bin/env bash
# Installs what is missing, builds, and starts the tool.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
BUILD_DIR=${ORCHARDLINE_BUILD_DIR:-build}

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ "${QT_QPA_PLATFORM:-}" != "offscreen" ]; then
  echo "No display is available (DISPLAY is not set), so the window cannot open."
  echo "Start this command from a desktop session, or under Xvfb: xvfb-run -a bash scripts/run.sh"
  exit 0
fi
exec "$BUILD_DIR/orchardline" "$@"
