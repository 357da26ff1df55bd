#!/usr/bin/env bash
# Runs a command on the current X display with openbox managing the windows, so the display tests
# see minimizing, stacking and placement as on a desktop. Starts the command only once openbox has
# taken the screen, and sets TOLVEK_TEST_WINDOW_MANAGER so tests that need a window manager fail
# rather than skip. openbox ends with the command; the command's status is the script's.
#
#   tests/gtk/with-window-manager.sh command [arguments...]
set -uo pipefail

openbox --sm-disable >/dev/null 2>&1 &
wm=$!
trap 'kill "$wm" 2>/dev/null; wait "$wm" 2>/dev/null' EXIT

managed() { xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id'; }
deadline=$((SECONDS + 60))
until managed; do
  if ! kill -0 "$wm" 2>/dev/null || [ $SECONDS -ge $deadline ]; then
    echo "openbox did not take the screen" >&2
    exit 1
  fi
  sleep 0.1
done

export TOLVEK_TEST_WINDOW_MANAGER=openbox
"$@"
