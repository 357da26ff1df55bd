#!/usr/bin/env bash
# The worked example of the page-side API, docs/examples/folder-demo.html, in the real window: the
# built shell shows it as its start page, served by scripts/dev-host.sh over HTTPS on the app
# host's own name. tests/fixtures/e2e/example-driver.js, added after the page, uses the page as a
# user would (its inputs and buttons) and reports what the page shows; this script answers the
# native folder picker with real key presses and checks the reports and the files.
#
#   tests/e2e/example_page.sh <build folder> <app host> <bundle id>
#
# Needs what dev-host.sh needs (unshare, openssl, node) and Xvfb, openbox, xdotool, D-Bus and jq.
# Exits 77 (skipped) where no private namespaces can be made.
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)

if [ -z "${TOLVEK_EXAMPLE_WORK:-}" ]; then
  BUILD=$(readlink -f "${1:?usage: example_page.sh <build folder> <app host> <bundle id>}")
  APP_HOST=${2:?app host}
  export TOLVEK_EXAMPLE_BUNDLE_ID=${3:?bundle id}
  if ! unshare -m -n true 2>/dev/null && ! unshare -r -m -n true 2>/dev/null; then
    echo "skipped - no private mount and network namespaces here"
    exit 77
  fi
  WORK=$(readlink -f "$(mktemp -d)")
  trap 'rm -rf "$WORK"' EXIT
  # The site: the example exactly as docs/ has it, then the driver.
  mkdir -p "$WORK/site"
  { cat "$REPO/docs/examples/folder-demo.html"; echo '<script src="/example-driver.js"></script>'; } \
    >"$WORK/site/index.html"
  cp "$REPO/tests/fixtures/e2e/example-driver.js" "$WORK/site/"
  export TOLVEK_EXAMPLE_WORK="$WORK"
  bash "$REPO/scripts/dev-host.sh" --no-build --build "$BUILD" --host "$APP_HOST" "$WORK/site" -- \
    xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1920x1080x24" \
    dbus-run-session --config-file="$REPO/tests/gtk/dbus-session.conf" -- \
    bash "$REPO/tests/gtk/with-window-manager.sh" bash "$0"
  exit $?
fi

# --- inside dev-host.sh's namespace, on the virtual display ----------------------------------------
WORK=$TOLVEK_EXAMPLE_WORK
BINARY=${TOLVEK_DEV_BINARY:?} APP_HOST=${TOLVEK_DEV_HOST:?} SERVER_LOG=${TOLVEK_DEV_SERVER_LOG:?}
. "$REPO/tests/support/checks.sh"

export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data" XDG_CONFIG_HOME="$WORK/home/config"
export XDG_RUNTIME_DIR="$WORK/runtime" NO_AT_BRIDGE=1 GTK_USE_PORTAL=0
unset TOLVEK_LOCAL_WORKER_ENTRY
mkdir -p "$HOME" "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
GRANTED="$WORK/granted"
mkdir -p "$GRANTED/sub"
printf 'hello from the granted folder\n' >"$GRANTED/notes.txt"
printf '# plan\n' >"$GRANTED/sub/plan.md"
# The folder picker opens in the working folder, which is the folder to grant.
export GSETTINGS_BACKEND=keyfile
mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
printf "[org/gtk/settings/file-chooser]\nstartup-mode='cwd'\n" >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"

# The driver's reports, decoded from the server's request lines into one JSON object a line.
REPORTS="$WORK/reports"
: >"$REPORTS"
tail -n +1 -F --pid=$$ "$SERVER_LOG" 2>/dev/null | sed -un 's|^GET /\.e2e-report?\([^ ]*\) .*|\1|p' \
  | python3 -uc 'import sys, urllib.parse
for line in sys.stdin: print(urllib.parse.unquote(line.strip()), flush=True)' >>"$REPORTS" &
DECODER=$!

(cd "$GRANTED" && exec "$BINARY") >"$WORK/app.log" 2>&1 &
APP_PID=$!
trap 'kill -9 "$APP_PID" 2>/dev/null; kill "$DECODER" 2>/dev/null' EXIT

check "the main window opens" find_main_window "$APP_PID"

LOADED=$(wait_report '.kind == "loaded"' 60) || LOADED='{}'
check_json "the example is the start page, connected to the shell with every button enabled" "$LOADED" \
  ".href == \"https://$APP_HOST/salonview?client=desktop\"
   and (.status | startswith(\"Connected to Tolvek desktop.\"))
   and .enabled == [\"pick\",\"list\",\"index\",\"read\",\"write\"] and .error == \"\" and .errorVisible == false"

# The folder picker: a dialog of the app other than the main window. Ctrl+L opens its location
# entry, Return there opens the folder typed, and Alt+S (its Select button) chooses it.
SEEN="$WIN"
picker() { # a window of the app not seen before
  PICKER=""
  for _ in $(seq 1 150); do
    PICKER=$(xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null | grep -vxF "$SEEN" | head -n 1)
    [ -n "$PICKER" ] && { SEEN="$SEEN"$'\n'"$PICKER"; return 0; }
    sleep 0.1
  done
  return 1
}
gone() { # window: waits up to 5 s for it to leave the screen
  for _ in $(seq 1 50); do
    xdotool search --onlyvisible --pid "$APP_PID" 2>/dev/null | grep -qxF "$1" || return 0
    sleep 0.1
  done
  return 1
}
# Answers the picker the driver opens for a step with real key presses: Escape cancels; Alt+O (its
# Open button) with nothing selected chooses the folder it shows, the working folder, or the home
# folder after Alt+Home. Tried again while the picker stays.
answer_picker() { # step, cancel | here | home
  wait_report ".kind == \"picking\" and .step == \"$1\"" 60 >/dev/null
  if picker; then
    for _ in 1 2 3; do
      xdotool windowactivate --sync "$PICKER" >/dev/null 2>&1
      case $2 in
        cancel) xdotool key --clearmodifiers Escape ;;
        here) xdotool key --clearmodifiers alt+o ;;
        home) xdotool key --clearmodifiers alt+Home; sleep 0.5; xdotool key --clearmodifiers alt+o ;;
      esac
      gone "$PICKER" && break
    done
  else
    echo "FAIL - $1: no folder picker opened"; failures=$((failures + 1))
  fi
  STEP=$(wait_report ".kind == \"step\" and .step == \"$1\"" 30) || STEP='{}'
}
entry() { # op, ok, text
  jq -nc --arg op "$1" --arg ok "$2" --arg text "$3" \
    '{op: $op, ok: $ok, text: $text, className: (if $ok == "true" then "" else "log-error" end)}'
}
# An error reply: in the log in red, and at the top of the page.
check_error_shown() { # description, op, error text
  check_json "$1" "$STEP" ".entry == $(entry "$2" false "$2: $3")
    and .error == $(jq -n --arg v "$2 failed: $3" '$v') and .errorVisible == true"
}
G=$(jq -n --arg v "$GRANTED" '$v')

answer_picker pick-cancel cancel
check_json "pick_folder, cancelled: the page says no folder was picked" "$STEP" \
  ".entry == $(entry pick_folder true 'pick_folder: ok') and .status == \"No folder picked.\" and .folder == \"\""
answer_picker pick-granted here
check_json "pick_folder: the chosen folder is granted and filled in" "$STEP" \
  "(.entry.ok == \"true\") and .status == (\"Granted \" + $G) and .folder == $G and .errorVisible == false"
granted_in_state() { jq -e --arg g "$GRANTED" '.roots | has($g)' "$XDG_DATA_HOME/$TOLVEK_EXAMPLE_BUNDLE_ID/local-bridge.json" >/dev/null; }
check "the grant is saved in the bridge state" granted_in_state
answer_picker pick-home home
check_error_shown "pick_folder of the home folder: its refusal is shown" pick_folder \
  "That's your whole home folder, which includes your passwords and app data. Pick the folder you actually work in — Documents, or one inside it."

STEP=$(wait_report '.kind == "step" and .step == "list"' 20) || STEP='{}'
check_json "list_folders: the granted folder is listed, and the earlier error is gone" "$STEP" \
  ".entry == $(entry list_folders true 'list_folders: ok') and .folders == [\"usegranted — \" + $G]
   and (.status | test(\"^1 granted folder\\\\(s\\\\) on device \")) and .errorVisible == false"
STEP=$(wait_report '.kind == "step" and .step == "index"' 20) || STEP='{}'
check_json "index_folder: its files are listed" "$STEP" \
  ".entry.ok == \"true\" and .summary == \"2 file(s)\"
   and (.files | sort) == [\"usenotes.txt (30 bytes)\", \"usesub/plan.md (7 bytes)\"]"
STEP=$(wait_report '.kind == "step" and .step == "read"' 20) || STEP='{}'
check_json "read_file: the content of the chosen file is shown" "$STEP" \
  ".entry.ok == \"true\" and .file == ($G + \"/notes.txt\") and .content == \"hello from the granted folder\\n\""
STEP=$(wait_report '.kind == "step" and .step == "write"' 20) || STEP='{}'
check_json "write_file: the page shows what was written" "$STEP" \
  ".entry.ok == \"true\" and .written == (\"wrote $(printf 'Grüße from the folder demo' | wc -c) bytes to \" + $G + \"/from-the-demo.txt\")"
check "write_file: the text is on disk as UTF-8" cmp -s "$GRANTED/from-the-demo.txt" <(printf 'Grüße from the folder demo')

STEP=$(wait_report '.kind == "step" and .step == "write-escape"' 20) || STEP='{}'
check_error_shown "write_file with a name leaving the folder: the error is shown" write_file \
  "that file name is not allowed"
check "nothing was written outside the folder" test ! -e "$WORK/escape.txt"
STEP=$(wait_report '.kind == "step" and .step == "read-missing"' 20) || STEP='{}'
check_json "read_file of a missing file: the bridge's error is shown in the log and at the top" "$STEP" \
  '.entry.ok == "false" and .entry.className == "log-error" and (.entry.text | startswith("read_file: "))
   and .error == ("read_file failed: " + (.entry.text | ltrimstr("read_file: "))) and .errorVisible == true'
STEP=$(wait_report '.kind == "step" and .step == "index-empty"' 20) || STEP='{}'
check_json "index_folder without a folder: the bridge's error is shown" "$STEP" \
  '.entry.ok == "false" and .error == ("index_folder failed: " + (.entry.text | ltrimstr("index_folder: ")))'
driver_done() { wait_report '.kind == "done"' 20 >/dev/null; }
check "the driver went through every step" driver_done

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) of the example page failed"
  echo "--- reports"; cat "$REPORTS"
  echo "--- server"; cat "$SERVER_LOG"
  echo "--- app log"; cat "$WORK/app.log"
  exit 1
fi
echo "the example page works"
