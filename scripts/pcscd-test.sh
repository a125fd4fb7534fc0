#!/bin/sh
# Starts and stops the smart-card daemon for the PC/SC tests.
#
#   pcscd-test.sh start DIR   starts pcscd in the foreground mode in the background, with
#                             the virtual reader driver's configuration, and waits for
#                             its socket; DIR keeps its pid and its log
#   pcscd-test.sh stop DIR    stops the daemon that `start` started (by its pid), and
#                             nothing else
#
# One daemon serves the machine (/run/pcscd/pcscd.comm). When one is already running,
# `start` leaves it alone and uses it, and `stop` does not touch it.
set -u
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
PCSCD=${PCSCD:-/usr/sbin/pcscd}
SOCKET=/run/pcscd/pcscd.comm
SYSTEM_PIDFILE=/run/pcscd/pcscd.pid

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

case "$cmd" in
start)
  mkdir -p "$dir" || exit 1
  rm -f "$dir/pcscd.pid"
  if [ -S "$SOCKET" ] && [ -r "$SYSTEM_PIDFILE" ] && alive "$(cat "$SYSTEM_PIDFILE")"; then
    echo "pcscd already running (pid $(cat "$SYSTEM_PIDFILE")); using it"
    exit 0
  fi
  [ -x "$PCSCD" ] || { echo "$PCSCD not found: install pcscd and vsmartcard-vpcd" >&2; exit 1; }
  [ -e /etc/reader.conf.d/vpcd ] || echo "warning: /etc/reader.conf.d/vpcd missing (vsmartcard-vpcd)" >&2
  # Its own session and no terminal: CTest does not wait for the daemon's output.
  setsid "$PCSCD" --foreground >"$dir/pcscd.log" 2>&1 </dev/null &
  pid=$!
  echo "$pid" >"$dir/pcscd.pid"
  i=0
  while [ $i -lt 200 ]; do
    if [ -S "$SOCKET" ]; then
      echo "pcscd started (pid $pid)"
      exit 0
    fi
    alive "$pid" || break
    sleep 0.05
    i=$((i + 1))
  done
  echo "pcscd did not come up; its log:" >&2
  cat "$dir/pcscd.log" >&2
  alive "$pid" && kill "$pid"
  rm -f "$dir/pcscd.pid"
  exit 1
  ;;
stop)
  [ -r "$dir/pcscd.pid" ] || { echo "no pcscd started here"; exit 0; }
  pid=$(cat "$dir/pcscd.pid")
  rm -f "$dir/pcscd.pid"
  alive "$pid" || { echo "pcscd (pid $pid) already gone"; exit 0; }
  kill "$pid"
  i=0
  while alive "$pid" && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done
  if alive "$pid"; then
    kill -9 "$pid"
    echo "pcscd (pid $pid) did not stop within 5 s; killed" >&2
  fi
  echo "pcscd stopped (pid $pid)"
  exit 0
  ;;
*)
  echo "usage: $0 start|stop DIR" >&2
  exit 2
  ;;
esac
