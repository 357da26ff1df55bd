#!/usr/bin/env bash
# Drives the real tolvek-desktop binary under a virtual display with a small window manager:
# the window (title, inner and minimum size, icon), the single-instance hand-over, a killed
# instance that must not block the next start, a FIFO at shell.log that must not block start-up,
# and the exit status when the window is closed;
# then, in a private namespace where the app host is served locally, the page side (page_api.sh).
#
#   tests/e2e/run.sh path/to/tolvek-desktop
#
# It re-runs itself under xvfb-run, a private D-Bus session and openbox (with-window-manager.sh).
set -uo pipefail

BINARY=$(readlink -f "${1:?usage: run.sh path/to/tolvek-desktop}")
HERE=$(cd "$(dirname "$0")" && pwd)

if [ -z "${TOLVEK_E2E_INNER:-}" ]; then
  export TOLVEK_E2E_INNER=1
  exec xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1920x1080x24" \
    dbus-run-session --config-file="$HERE/../gtk/dbus-session.conf" -- \
    bash "$HERE/../gtk/with-window-manager.sh" bash "$0" "$BINARY"
fi

WORK=$(mktemp -d)
cleanup() {
  for pid in "${APP_PIDS[@]:-}"; do [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT
APP_PIDS=()

mkdir -p "$WORK/home" "$WORK/data" "$WORK/runtime"
chmod 700 "$WORK/runtime"
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" XDG_RUNTIME_DIR="$WORK/runtime"
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
# No worker in these runs: the node runtime is looked for, the worker entry is not bundled.
unset TOLVEK_LOCAL_WORKER_ENTRY

. "$HERE/../support/checks.sh"

start_app() { # log file; sets APP_PID and WIN
  "$BINARY" >"$1" 2>&1 &
  APP_PID=$!
  APP_PIDS+=("$APP_PID")
  find_main_window "$APP_PID"
}

wait_exit() { # pid, seconds; sets STATUS (a number, or "timeout")
  local pid=$1 seconds=$2
  STATUS=timeout
  for _ in $(seq 1 $((seconds * 10))); do
    if ! kill -0 "$pid" 2>/dev/null || [ "$(ps -o stat= -p "$pid" 2>/dev/null | cut -c1)" = Z ]; then
      wait "$pid"; STATUS=$?; return
    fi
    sleep 0.1
  done
}

# Real key presses (XTEST) to the window: GTK ignores synthetic key events.
press() { # window, keys
  xdotool windowactivate --sync "$1" >/dev/null 2>&1
  xdotool key --clearmodifiers "$2"
}

map_state() { xwininfo -id "$1" | awk '/Map State:/ {print $3}'; }
wait_map_state() { # window, state
  for _ in $(seq 1 50); do [ "$(map_state "$1")" = "$2" ] && return 0; sleep 0.1; done
  return 1
}

# The app host and the bundle id come from the configuration the binary was built with.
CONFIG_HEADER="$(dirname "$BINARY")/../../config/include/config/app_config_data.h"
config_value() { sed -n "s/.*$1 = \"\(.*\)\";/\1/p" "$CONFIG_HEADER" 2>/dev/null; }
APP_HOST=${TOLVEK_E2E_APP_HOST:-$(config_value APP_HOST)}
BUNDLE_ID=${TOLVEK_E2E_BUNDLE_ID:-$(config_value BUNDLE_IDENTIFIER)}
[ -n "$BUNDLE_ID" ] || BUNDLE_ID=$(strings "$BINARY" | grep -m1 -E '^com\.[a-z0-9.]+desktop$' || true)
[ -n "$BUNDLE_ID" ] || BUNDLE_ID=com.tolvek.desktop

# --- without a display the first launch fails as an internal fault, before any state is written --
DISPLAY='' "$BINARY" >"$WORK/nodisplay.log" 2>&1
status=$?
check "no display: status 101 (got $status)" test "$status" = 101
check "no display: the build error is named" grep -q '^error while building Tolvek desktop: ' "$WORK/nodisplay.log"
check "no display: no bridge state was read or written" test ! -e "$XDG_DATA_HOME/$BUNDLE_ID/local-bridge.json"

# --- the window ---------------------------------------------------------------------------------
check "the window opens" start_app "$WORK/first.log"
FIRST=$APP_PID
if [ -n "$WIN" ]; then
  sleep 0.5
  geometry=$(xwininfo -id "$WIN")
  check "inner size 1280 x 840" grep -q 'Width: 1280' <<<"$geometry"
  check "inner height 840" grep -q 'Height: 840' <<<"$geometry"
  hints=$(xprop -id "$WIN" WM_NORMAL_HINTS)
  check "minimum size 960 x 640" grep -q 'minimum size: 960 by 640' <<<"$hints"
  check "title Tolvek" grep -q '_NET_WM_NAME(UTF8_STRING) = "Tolvek"' <<<"$(xprop -id "$WIN" _NET_WM_NAME)"
  check "a window icon of 32 x 32" grep -q 'Icon (32 x 32)' <<<"$(xprop -id "$WIN" _NET_WM_ICON | head -n 1)"
  check "the bridge state was written" test -f "$XDG_DATA_HOME/$BUNDLE_ID/local-bridge.json"
  check "the lock is in the app data folder" test -f "$XDG_DATA_HOME/$BUNDLE_ID/instance.lock"
  check "the socket folder is the owner's" test "$(stat -c %a "$XDG_RUNTIME_DIR/$BUNDLE_ID")" = 700

  # --- a second launch hands over and exits 0 before any window; the first comes forward -------
  xdotool windowminimize "$WIN"
  check "the window is minimized" wait_map_state "$WIN" IsUnMapped
  (DISPLAY='' "$BINARY" "tolvek://chat/abc?x=1" >"$WORK/second.log" 2>&1; echo $? >"$WORK/second.status") &
  SECOND_WAITER=$!
  wait "$SECOND_WAITER"
  check "the second launch exits 0 (even without a display)" test "$(cat "$WORK/second.status")" = 0
  check "the second launch opens no window" test "$(xdotool search --onlyvisible --name '^Tolvek$' | wc -l)" -le 1
  check "the first instance brought its window forward" wait_map_state "$WIN" IsViewable

  # --- a launch from outside the session (no runtime folder) finds the same instance -------------
  env -u XDG_RUNTIME_DIR DISPLAY='' "$BINARY" >"$WORK/outside.log" 2>&1
  status=$?
  check "a launch without XDG_RUNTIME_DIR hands over and exits 0 (got $status)" test "$status" = 0
  check "it opens no window" test "$(xdotool search --onlyvisible --name '^Tolvek$' | wc -l)" -le 1

  # --- closing the window ends the process with status 0 -----------------------------------------
  press "$WIN" alt+F4
  wait_exit "$FIRST" 20
  check "closing the window exits 0 (got $STATUS)" test "$STATUS" = 0
fi

# --- a killed instance does not block the next start -------------------------------------------
check "a new instance starts" start_app "$WORK/third.log"
THIRD=$APP_PID
kill -9 "$THIRD"; wait "$THIRD" 2>/dev/null
check "its socket is left behind" test -S "$(cat "$XDG_DATA_HOME/$BUNDLE_ID/instance.address")"
check "the next start after a crash opens its window" start_app "$WORK/fourth.log"
FOURTH=$APP_PID
press "$WIN" ctrl+q
wait_exit "$FOURTH" 20
check "quitting with Ctrl+Q exits 0 (got $STATUS)" test "$STATUS" = 0

# --- a FIFO at shell.log holds nothing up: the log lines go to standard error only -------------
APP_DATA="$XDG_DATA_HOME/$BUNDLE_ID"
rm -f "$APP_DATA/shell.log" && mkfifo "$APP_DATA/shell.log"
check "with a FIFO at shell.log the window opens" start_app "$WORK/fifo.log"
FIFO_APP=$APP_PID
if [ -n "$WIN" ]; then
  check "the start-up line went to standard error" grep -q '^\[local-bridge\] listening on ' "$WORK/fifo.log"
  check "shell.log is still the FIFO" test -p "$APP_DATA/shell.log"
  press "$WIN" ctrl+q
  wait_exit "$FIFO_APP" 20
  check "with a FIFO at shell.log Ctrl+Q exits 0 (got $STATUS)" test "$STATUS" = 0
fi
rm -f "$APP_DATA/shell.log"

# --- the page side over HTTPS on the app host's own name (needs namespaces) ----------------------
# Bridge requests in a granted folder, prompts, pages without rights, the navigation guard, a
# second launch and a sign-in kept across launches: tests/e2e/page_scenarios.sh, run by
# page_api.sh in its own namespace.
if [ -z "$APP_HOST" ]; then
  echo "skipped - page scenarios: the app host is unknown (set TOLVEK_E2E_APP_HOST)"
elif ! unshare -m -n true 2>/dev/null && ! unshare -r -m -n true 2>/dev/null; then
  echo "skipped - page scenarios: no private mount and network namespaces here"
else
  check "page scenarios over HTTPS on $APP_HOST" bash "$HERE/page_api.sh" "$BINARY" "$APP_HOST" "$BUNDLE_ID"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"; for f in "$WORK"/*.log; do echo "--- $f"; cat "$f"; done
  exit 1
fi
echo "all end-to-end checks passed"
