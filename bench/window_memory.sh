#!/usr/bin/env bash
# Memory of the shell against the smallest GTK + WebKitGTK window showing the same page.
#
# Both programs show https://<app host>/salonview?client=desktop, served by a small node server.
# Everything runs in a private mount and network namespace (as tests/e2e/page_api.sh does):
# /etc/hosts points the app host at 127.0.0.1 and the system CA bundle is replaced by a test CA,
# so the real binary shows its real start address with nothing test-only built in. Each program is
# started alone under Xvfb and a private D-Bus session; once its page has been fetched and then
# ${SETTLE} seconds have passed, the RSS and PSS (from /proc/<pid>/smaps_rollup) of its whole
# process tree are summed: the program itself, WebKitWebProcess, WebKitNetworkProcess and
# whatever the sandbox starts around them; also their private memory (USS: Private_Clean +
# Private_Dirty), which other programs on the machine cannot change. Printed: each process, the
# totals, and the ratios shell/minimal of each round and their medians.
#
#   bench/window_memory.sh <tolvek-desktop> <bench_window_memory_minimal> [app host]
# Environment: ROUNDS (default 3; each round runs both, the median ratio is reported), SETTLE
# (seconds, default 3).
# Needs root or unprivileged user namespaces (unshare), openssl, node, Xvfb and D-Bus.
set -uo pipefail

SHELL_BINARY=$(readlink -f "${1:?usage: window_memory.sh <tolvek-desktop> <bench_window_memory_minimal> [app host]}")
MINIMAL_BINARY=$(readlink -f "${2:?usage: window_memory.sh <tolvek-desktop> <bench_window_memory_minimal> [app host]}")
APP_HOST=${3:-app.tolvek.com}
ROUNDS=${ROUNDS:-3}
SETTLE=${SETTLE:-3}
HERE=$(cd "$(dirname "$0")" && pwd)

if [ -z "${TOLVEK_BENCH_NAMESPACE:-}" ]; then
  export TOLVEK_BENCH_NAMESPACE=1
  flags=(-m -n)
  [ "$(id -u)" = 0 ] || flags=(-r -m -n)
  exec unshare "${flags[@]}" -- bash "$0" "$SHELL_BINARY" "$MINIMAL_BINARY" "$APP_HOST"
fi

if [ -z "${TOLVEK_BENCH_INNER:-}" ]; then
  set -e
  WORK=$(mktemp -d)
  trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$WORK"' EXIT

  . "$HERE/../tests/e2e/local_hosts.sh"
  serve_hosts_locally "$WORK" "$APP_HOST"

  : >"$WORK/requests"
  node "$HERE/window_memory_server.js" "$WORK/host.key" "$WORK/host.pem" "$WORK/requests" "$WORK/ready" &
  for _ in $(seq 1 100); do [ -f "$WORK/ready" ] && break; sleep 0.1; done
  [ -f "$WORK/ready" ] || { echo "the HTTPS server did not start" >&2; exit 1; }
  set +e
  export TOLVEK_BENCH_INNER=1 TOLVEK_BENCH_WORK="$WORK"
  xvfb-run -a -s "-screen 0 1920x1080x24" dbus-run-session --config-file="$HERE/../tests/gtk/dbus-session.conf" -- \
    bash "$0" "$SHELL_BINARY" "$MINIMAL_BINARY" "$APP_HOST"
  exit $?
fi

# Inside the display and the D-Bus session.
WORK=$TOLVEK_BENCH_WORK
URL="https://$APP_HOST/salonview?client=desktop"
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
# No local worker: its entry is not bundled here, so the shell starts no node child.
unset TOLVEK_LOCAL_WORKER_ENTRY

# Every process below $1, itself included.
tree_pids() {
  local pid=$1 child
  echo "$pid"
  for child in $(cat /proc/"$pid"/task/*/children 2>/dev/null); do tree_pids "$child"; done
}

# Prints "<rss kB> <pss kB> <uss kB>" summed over the tree of $1; each process on standard error.
measure_tree() {
  local pid comm figures total_rss=0 total_pss=0 total_uss=0 rss pss uss
  for pid in $(tree_pids "$1"); do
    [ -r /proc/"$pid"/smaps_rollup ] || continue
    comm=$(cat /proc/"$pid"/comm 2>/dev/null)
    figures=$(awk '/^Rss:/ { r = $2 } /^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { u += $2 }
      END { if (r != "") print r, p, u + 0 }' /proc/"$pid"/smaps_rollup 2>/dev/null)
    [ -n "$figures" ] || continue
    read -r rss pss uss <<<"$figures"
    printf '    %-22s pid %-7s rss %7d kB  pss %7d kB  uss %7d kB\n' "$comm" "$pid" "$rss" "$pss" "$uss" >&2
    total_rss=$((total_rss + rss))
    total_pss=$((total_pss + pss))
    total_uss=$((total_uss + uss))
  done
  echo "$total_rss $total_pss $total_uss"
}

# Starts one program, waits for its page to be fetched and settle, measures, stops it.
# $1: label, then the command. Prints "<rss kB> <pss kB> <uss kB>".
measure_program() {
  local label=$1 before pid result
  shift
  local home="$WORK/home-$label-$RANDOM"
  mkdir -p "$home/data" "$home/runtime"
  chmod 700 "$home/runtime"
  before=$(grep -c '^GET /salonview' "$WORK/requests")
  HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/runtime" "$@" >"$home/out.log" 2>&1 &
  pid=$!
  local fetched=0
  for _ in $(seq 1 200); do
    if [ "$(grep -c '^GET /salonview' "$WORK/requests")" -gt "$before" ]; then fetched=1; break; fi
    sleep 0.1
  done
  if [ $fetched = 0 ]; then
    echo "  $label: the page was never fetched; its output:" >&2
    cat "$home/out.log" >&2
    kill "$pid" 2>/dev/null; wait "$pid" 2>/dev/null
    echo "0 0 0"
    return
  fi
  sleep "$SETTLE"
  echo "  $label:" >&2
  result=$(measure_tree "$pid")
  local rss pss uss
  read -r rss pss uss <<<"$result"
  printf '    %-22s             rss %7d kB  pss %7d kB  uss %7d kB\n' "total" "$rss" "$pss" "$uss" >&2
  local pids
  pids=$(tree_pids "$pid")
  kill "$pid" 2>/dev/null
  for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -9 $pids 2>/dev/null
  wait "$pid" 2>/dev/null
  echo "$result"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "nan" }'; }

# Each round measures the shell and then the minimal window; its ratios pair the two, so a change on
# the machine between rounds (other WebKit programs sharing pages) weighs on both sides alike.
rows=() rss_ratios=() pss_ratios=() uss_ratios=() failed=0
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round" >&2
  read -r s_rss s_pss s_uss < <(measure_program shell "$SHELL_BINARY")
  read -r m_rss m_pss m_uss < <(measure_program minimal "$MINIMAL_BINARY" "$URL" 1280 840)
  if [ "$s_rss" = 0 ] || [ "$m_rss" = 0 ]; then failed=1; continue; fi
  rows+=("$(printf '%-6s %10d %10d %10d %10d %10d %10d' "$round" "$s_rss" "$m_rss" "$s_pss" "$m_pss" "$s_uss" "$m_uss")")
  rss_ratios+=("$(ratio "$s_rss" "$m_rss")")
  pss_ratios+=("$(ratio "$s_pss" "$m_pss")")
  uss_ratios+=("$(ratio "$s_uss" "$m_uss")")
done

echo
echo "page: $URL (measured ${SETTLE} s after it was fetched)"
echo "process tree totals in kB, shell (tolvek-desktop) against minimal GTK + WebKitGTK:"
printf '%-6s %10s %10s %10s %10s %10s %10s\n' "round" "RSS shell" "minimal" "PSS shell" "minimal" "USS shell" "minimal"
printf '%s\n' "${rows[@]}"
if [ $failed != 0 ] || [ ${#rows[@]} = 0 ]; then
  echo "a program did not show its page"
  exit 1
fi
printf 'ratio shell/minimal, median of %d rounds (goal: at most 1.10): RSS %s  PSS %s  USS %s\n' "${#rows[@]}" \
  "$(printf '%s\n' "${rss_ratios[@]}" | median)" "$(printf '%s\n' "${pss_ratios[@]}" | median)" \
  "$(printf '%s\n' "${uss_ratios[@]}" | median)"
