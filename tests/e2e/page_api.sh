#!/usr/bin/env bash
# The page side end to end: the real binary shows its start page, served over HTTPS on the app
# host's own name, and page_scenarios.sh drives that page and the window.
# Runs in a private mount and network namespace: /etc/hosts points the app host, a subdomain of it
# and a foreign host at 127.0.0.1, the system CA bundle is replaced by a test CA, and a small node
# server listens on 127.0.0.1 (443, 8443, and plain HTTP on 5173). Nothing test-only is built into
# the program.
#
#   tests/e2e/page_api.sh path/to/tolvek-desktop <app host> <bundle id>
# Needs root or unprivileged user namespaces (unshare), openssl, node, curl, jq, Xvfb, openbox,
# xdotool and D-Bus.
set -uo pipefail

BINARY=$(readlink -f "${1:?usage: page_api.sh path/to/tolvek-desktop <app host> <bundle id>}")
APP_HOST=${2:?app host}
BUNDLE_ID=${3:?bundle id}
HERE=$(cd "$(dirname "$0")" && pwd)

if [ -z "${TOLVEK_E2E_NAMESPACE:-}" ]; then
  export TOLVEK_E2E_NAMESPACE=1
  flags=(-m -n)
  [ "$(id -u)" = 0 ] || flags=(-r -m -n)
  exec unshare "${flags[@]}" -- bash "$0" "$BINARY" "$APP_HOST" "$BUNDLE_ID"
fi

set -e
WORK=$(readlink -f "$(mktemp -d)")
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$WORK"' EXIT

SUB_HOST="sub.$APP_HOST"
OTHER_HOST=other.test
# A test CA and one certificate for every test host name, trusted in this namespace only.
. "$HERE/local_hosts.sh"
serve_hosts_locally "$WORK" "$APP_HOST" "$SUB_HOST" "$OTHER_HOST"

node "$HERE/https_server.js" "$WORK/host.key" "$WORK/host.pem" "$HERE/../fixtures/e2e" "$WORK" \
  2>"$WORK/server.log" &
for _ in $(seq 1 600); do [ -f "$WORK/ready" ] && break; sleep 0.1; done
[ -f "$WORK/ready" ] || { echo "FAIL - the test web server did not start"; cat "$WORK/server.log"; exit 1; }
set +e

export TOLVEK_E2E_WORK="$WORK" TOLVEK_E2E_APP_HOST="$APP_HOST" TOLVEK_E2E_SUB_HOST="$SUB_HOST"
export TOLVEK_E2E_OTHER_HOST="$OTHER_HOST" TOLVEK_E2E_BUNDLE_ID="$BUNDLE_ID" TOLVEK_E2E_CA="$WORK/ca.pem"
xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1920x1080x24" dbus-run-session --config-file="$HERE/../gtk/dbus-session.conf" -- \
  bash "$HERE/../gtk/with-window-manager.sh" bash "$HERE/page_scenarios.sh" "$BINARY"
