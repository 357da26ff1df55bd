# Sourced by the end-to-end scripts: one "ok" or "FAIL" line per check, and the failures counted
# in $failures for the script's exit status.
failures=0
check() { # description, command...
  local what=$1; shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; failures=$((failures + 1)); fi
}
