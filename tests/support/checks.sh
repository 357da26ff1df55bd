# Sourced by the end-to-end scripts: one "ok" or "FAIL" line per check, and the failures counted
# in $failures for the script's exit status.
failures=0
check() { # description, command...
  local what=$1; shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; failures=$((failures + 1)); fi
}

# Checks on the JSON reports of a page, one JSON object a line in $REPORTS.
absent() { ! "$@"; } # command that must fail
holds() { jq -e "$2" <<<"$1" >/dev/null 2>&1; } # json, jq condition
check_json() { # description, json, jq condition
  if holds "$2" "$3"; then echo "ok   - $1"; else
    echo "FAIL - $1"; failures=$((failures + 1)); echo "       got: $2" | cut -c1-2000
  fi
}
# The first report that matches a jq condition, waiting up to $2 seconds (default 15).
wait_report() {
  local line
  for _ in $(seq 1 $((${2:-15} * 10))); do
    line=$(jq -c "select($1)" "$REPORTS" 2>/dev/null | head -n 1)
    [ -n "$line" ] && { echo "$line"; return 0; }
    sleep 0.1
  done
  return 1
}
# Waits up to 60 s for the visible main window ("Tolvek") of process $1; sets WIN.
find_main_window() {
  WIN=""
  for _ in $(seq 1 600); do
    WIN=$(xdotool search --all --onlyvisible --pid "$1" --name '^Tolvek$' 2>/dev/null | head -n 1)
    [ -n "$WIN" ] && return 0
    sleep 0.1
  done
  return 1
}
