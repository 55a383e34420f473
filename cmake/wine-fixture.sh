#!/usr/bin/env bash
# ctest fixtures for the Wine harness.
#   wine-fixture.sh ROOT xvfb-start|xvfb-stop
#   wine-fixture.sh ROOT prefix-start|prefix-stop win64|win32
# Started servers get /dev/null for every stream, so they never hold ctest's pipes.
set -u
here=$(dirname "$0")
. "$here/wine-env.sh"
root=$1; what=$2; arch=${3:-}
mkdir -p "$root"

wait_for() { # seconds, command...
  local limit=$(( $1 * 10 )); shift
  for ((i = 0; i < limit; i++)); do "$@" && return 0; sleep 0.1; done
  return 1
}

case "$what" in
xvfb-start)
  if [ -f "$root/xvfb.pid" ] && kill -0 "$(cat "$root/xvfb.pid")" 2>/dev/null; then exit 0; fi
  for n in $(seq 91 140); do
    [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ] && continue
    setsid Xvfb ":$n" -screen 0 "${WB_XVFB_SCREEN:-1024x768x24}" -nolisten tcp </dev/null >/dev/null 2>&1 &
    echo $! > "$root/xvfb.pid"
    if wait_for 20 test -e "/tmp/.X11-unix/X$n"; then
      echo ":$n" > "$root/display"
      exit 0
    fi
    kill "$(cat "$root/xvfb.pid")" 2>/dev/null
  done
  echo "could not start Xvfb" >&2; exit 1 ;;
xvfb-stop)
  [ -f "$root/xvfb.pid" ] && kill "$(cat "$root/xvfb.pid")" 2>/dev/null
  rm -f "$root/xvfb.pid" "$root/display"
  exit 0 ;;
prefix-start)
  wb_wine_env "$root" "$arch"
  wineserver -p </dev/null >/dev/null 2>&1
  "$WB_WINE" wineboot </dev/null >/dev/null 2>&1
  rc=$?
  wait_for 60 test -f "$WINEPREFIX/system.reg" || { echo "prefix $arch not created" >&2; exit 1; }
  exit $rc ;;
prefix-stop)
  wb_wine_env "$root" "$arch"
  wineserver -k </dev/null >/dev/null 2>&1
  wineserver -w </dev/null >/dev/null 2>&1
  exit 0 ;;
*) echo "unknown fixture step $what" >&2; exit 2 ;;
esac
