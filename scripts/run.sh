#!/usr/bin/env bash
# Installs what is missing, builds, and starts the tool.
#
# With a display and no USB serial device (ttyUSB*, ttyACM*) attached, the tool starts
# in demonstration mode with its own data folder <build>/demo: a simulated terminal on
# COM9 and a demonstration installation (set ORCHARDLINE_NO_DEMO=1 to start it plainly).
# Without a display, the same download runs without a window: orchardline-cli puts the
# demonstration modules into the simulated terminal and prints its status texts.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/build.sh
BUILD_DIR=${ORCHARDLINE_BUILD_DIR:-build}
BUILD_DIR=$(cd "$BUILD_DIR" && pwd)
DEMO_HOME="$BUILD_DIR/demo"
DEMO_COM=9

have_display() {
  [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ] || [ "${QT_QPA_PLATFORM:-}" = "offscreen" ]
}

usb_serial_attached() {
  compgen -G "/dev/ttyUSB*" >/dev/null || compgen -G "/dev/ttyACM*" >/dev/null
}

if have_display; then
  if [ -z "${ORCHARDLINE_NO_DEMO:-}" ] && ! usb_serial_attached; then
    echo "No USB serial device is attached: starting in demonstration mode (data folder $DEMO_HOME)."
    echo "Set ORCHARDLINE_NO_DEMO=1 to start without the simulated terminal."
    # The demonstration works in "demo/" below the data folder, here the build folder.
    exec env -u ORCHARDLINE_HOME "$BUILD_DIR/orchardline" --demo "$@"
  fi
  exec "$BUILD_DIR/orchardline" "$@"
fi

# No display: the headless demonstration of the main job.
echo "No display is available (DISPLAY is not set), so the window cannot open."
echo "Start this command from a desktop session, or under Xvfb: xvfb-run -a bash scripts/run.sh"
echo
echo "Headless demonstration instead: a simulated terminal on COM$DEMO_COM receives the demonstration"
echo "modules through orchardline-cli (data folder $DEMO_HOME)."
echo

export ORCHARDLINE_HOME="$DEMO_HOME"
PORTS_DIR="$DEMO_HOME/ports"
INSTALL_DIR="$DEMO_HOME/demo-installation"
SIM_LOG="$DEMO_HOME/terminal.log"
mkdir -p "$PORTS_DIR"

# The installation: base system package, DownloadConfig.ini and the module files.
MAKE_OUT=$("$BUILD_DIR/orchardline-sim" make-demo "$INSTALL_DIR")
mapfile -t MODULE_FILES < <(printf '%s\n' "$MAKE_OUT" | sed -n 's/^module file: //p')
if [ ${#MODULE_FILES[@]} -eq 0 ]; then
  echo "The demonstration installation names no module files:" >&2
  printf '%s\n' "$MAKE_OUT" >&2
  exit 1
fi

# The simulated terminal, paced like the real line, stopped whatever happens below.
rm -f "$PORTS_DIR/COM$DEMO_COM"
"$BUILD_DIR/orchardline-sim" terminal --demo --pace --com "$DEMO_COM" --ports-dir "$PORTS_DIR" >"$SIM_LOG" 2>&1 &
SIM_PID=$!
stop_sim() {
  if kill -0 "$SIM_PID" 2>/dev/null; then
    kill -TERM "$SIM_PID" 2>/dev/null || true
    wait "$SIM_PID" 2>/dev/null || true
  fi
}
trap stop_sim EXIT

for _ in $(seq 100); do
  [ -L "$PORTS_DIR/COM$DEMO_COM" ] && break
  if ! kill -0 "$SIM_PID" 2>/dev/null; then
    echo "The simulated terminal did not start:" >&2
    cat "$SIM_LOG" >&2
    exit 1
  fi
  sleep 0.05
done
if [ ! -L "$PORTS_DIR/COM$DEMO_COM" ]; then
  echo "The simulated terminal's port COM$DEMO_COM did not appear in $PORTS_DIR." >&2
  exit 1
fi

echo "orchardline-cli download --port COM$DEMO_COM --install-path $INSTALL_DIR <${#MODULE_FILES[@]} module files>"
set +e
"$BUILD_DIR/orchardline-cli" download --port "COM$DEMO_COM" --install-path "$INSTALL_DIR" "${MODULE_FILES[@]}"
STATUS=$?
set -e

# The terminal reports each ended session; give it a moment to print, then stop it.
sleep 0.5
stop_sim
trap - EXIT
echo
echo "What the simulated terminal received:"
grep -v '^/dev/' "$SIM_LOG" || echo "  (nothing)"
if [ "$STATUS" -eq 0 ]; then
  echo "Demonstration download complete."
else
  echo "Demonstration download failed (orchardline-cli exit status $STATUS)." >&2
fi
exit "$STATUS"
