#!/bin/sh
# Starts and stops the smart-card daemon for the PC/SC tests.
#
#   pcscd-test.sh start DIR   starts pcscd (foreground mode, in the background) with the
#                             virtual reader driver's configuration and waits for its
#                             socket; DIR keeps its log
#   pcscd-test.sh stop DIR    stops the daemon that `start` started, by its pid, and
#                             nothing else
#
# One daemon serves the machine (/run/pcscd/pcscd.comm), and test runs of several build
# folders may overlap. So the runs share it: STATE (below) counts the runs that use it
# and keeps the pid of the daemon a run started; the last run to stop stops that one.
# A daemon that this script did not start (the system's) is used and never stopped.
set -u
cmd=${1:-}
dir=${2:-}
[ -n "$cmd" ] && [ -n "$dir" ] || { echo "usage: $0 start|stop DIR" >&2; exit 2; }
PCSCD=${PCSCD:-/usr/sbin/pcscd}
SOCKET=/run/pcscd/pcscd.comm
STATE=${ORCHARDLINE_PCSCD_STATE:-/tmp/orchardline-pcscd}

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

mkdir -p "$STATE" "$dir" || exit 1
exec 9>"$STATE/lock"
flock -w 60 9 || { echo "pcscd state is locked by another run for over 60 s" >&2; exit 1; }
users=$(cat "$STATE/users" 2>/dev/null || echo 0)
pid=$(cat "$STATE/pid" 2>/dev/null || echo "")

case "$cmd" in
start)
  if alive "$pid" && [ -S "$SOCKET" ]; then
    echo $((users + 1)) >"$STATE/users"
    echo "pcscd (pid $pid) already started for another test run; shared"
    exit 0
  fi
  rm -f "$STATE/pid"
  if [ -S "$SOCKET" ] && [ -r /run/pcscd/pcscd.pid ] && alive "$(cat /run/pcscd/pcscd.pid)"; then
    echo 0 >"$STATE/users"
    echo "pcscd already running (pid $(cat /run/pcscd/pcscd.pid)), not started here; using it"
    exit 0
  fi
  [ -x "$PCSCD" ] || { echo "$PCSCD not found: install pcscd and vsmartcard-vpcd" >&2; exit 1; }
  [ -e /etc/reader.conf.d/vpcd ] || echo "warning: /etc/reader.conf.d/vpcd missing (vsmartcard-vpcd)" >&2
  # Its own session, no terminal and not our lock: CTest does not wait for the daemon.
  setsid "$PCSCD" --foreground >"$dir/pcscd.log" 2>&1 </dev/null 9>&- &
  pid=$!
  echo "$pid" >"$STATE/pid"
  echo 1 >"$STATE/users"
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
  rm -f "$STATE/pid" "$STATE/users"
  exit 1
  ;;
stop)
  users=$((users - 1))
  if [ "$users" -gt 0 ]; then
    echo "$users" >"$STATE/users"
    echo "pcscd left running for $users other test run(s)"
    exit 0
  fi
  rm -f "$STATE/users" "$STATE/pid"
  if ! alive "$pid"; then
    echo "no pcscd started here to stop"
    exit 0
  fi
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
