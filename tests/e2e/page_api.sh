#!/usr/bin/env bash
# The page-side API end to end: the real binary shows its start page, served over HTTPS on the app
# host's own name, and that page sends requests to the local bridge and receives the replies.
# Runs in a private mount and network namespace: /etc/hosts points the app host at 127.0.0.1, the
# system CA bundle is replaced by a test CA, and a small node server listens on 127.0.0.1:443.
# Nothing test-only is built into the program.
#
#   tests/e2e/page_api.sh path/to/tolvek-desktop <app host>
# Needs root or unprivileged user namespaces (unshare), openssl, node, Xvfb and D-Bus.
set -uo pipefail

BINARY=$(readlink -f "${1:?usage: page_api.sh path/to/tolvek-desktop <app host>}")
APP_HOST=${2:?app host}
HERE=$(cd "$(dirname "$0")" && pwd)

if [ -z "${TOLVEK_E2E_NAMESPACE:-}" ]; then
  export TOLVEK_E2E_NAMESPACE=1
  flags=(-m -n)
  [ "$(id -u)" = 0 ] || flags=(-r -m -n)
  exec unshare "${flags[@]}" -- bash "$0" "$BINARY" "$APP_HOST"
fi

set -e
ip link set lo up
# The resolver answers only for address families the system has beyond loopback (AI_ADDRCONFIG):
# give the namespace one more IPv4 address (other than 127.0.0.1) on its loopback link.
ip addr add 10.213.0.1/32 dev lo
WORK=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$WORK"' EXIT

# A test CA and a certificate for the app host, trusted in this namespace only.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Tolvek test CA" \
  -keyout "$WORK/ca.key" -out "$WORK/ca.pem" 2>/dev/null
openssl req -newkey rsa:2048 -nodes -subj "/CN=$APP_HOST" -keyout "$WORK/host.key" -out "$WORK/host.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$APP_HOST" >"$WORK/ext"
openssl x509 -req -in "$WORK/host.csr" -CA "$WORK/ca.pem" -CAkey "$WORK/ca.key" -CAcreateserial -days 2 \
  -extfile "$WORK/ext" -out "$WORK/host.pem" 2>/dev/null
printf '127.0.0.1 localhost %s\n::1 localhost\n' "$APP_HOST" >"$WORK/hosts"
mount --bind "$WORK/hosts" /etc/hosts
for bundle in /etc/ssl/certs/ca-certificates.crt /etc/pki/tls/certs/ca-bundle.crt; do
  [ -f "$bundle" ] && mount --bind "$WORK/ca.pem" "$bundle"
done

node "$HERE/https_server.js" "$WORK/host.key" "$WORK/host.pem" "$WORK/reports" "$WORK/ready" &
for _ in $(seq 1 100); do [ -f "$WORK/ready" ] && break; sleep 0.1; done
[ -f "$WORK/ready" ] || { echo "FAIL - the HTTPS server did not start"; exit 1; }
set +e

mkdir -p "$WORK/home" "$WORK/runtime"
chmod 700 "$WORK/runtime"
cat >"$WORK/inner.sh" <<INNER
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/home/data" XDG_RUNTIME_DIR="$WORK/runtime"
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
"$BINARY" >"$WORK/app.log" 2>&1 &
APP=\$!
for _ in \$(seq 1 300); do
  [ "\$(grep -c '"kind":"reply"' "$WORK/reports" 2>/dev/null)" -ge 2 ] && break
  grep -q no-api "$WORK/reports" 2>/dev/null && break
  sleep 0.1
done
kill \$APP; wait \$APP 2>/dev/null
INNER
xvfb-run -a -s "-screen 0 1280x1024x24" dbus-run-session --config-file="$HERE/../gtk/dbus-session.conf" -- \
  bash "$WORK/inner.sh" 2>/dev/null

failures=0
check() { if grep -q -- "$2" "$WORK/reports" 2>/dev/null; then echo "ok   - $1"; else echo "FAIL - $1"; failures=$((failures + 1)); fi; }
check "the start page has the page-side API" '"kind":"api","href":"https://'"$APP_HOST"'/salonview?client=desktop"'
check "its functions are emit, listen and unlisten" '"keys":\["emit","listen","unlisten"\]'
check "the page cannot reach the native handler itself" '"kind":"native-handler","type":"undefined"'
check "unlisten is refused" '"kind":"unlisten","result":"refused"'
check "a request answered through the bridge" '"payload":{"error":"unknown operation: no_such_op","id":"e2e-unknown","ok":false}'
check "an array request answered" '"payload":{"error":"unknown operation: no_such_op_either","id":"e2e-array","ok":false}'
if [ $failures -ne 0 ]; then
  echo "--- reports"; cat "$WORK/reports" "$WORK/reports.requests" 2>/dev/null; echo "--- app log"; cat "$WORK/app.log"
  exit 1
fi
echo "page API end-to-end checks passed"
