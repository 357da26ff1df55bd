#!/usr/bin/env bash
# Runs a development copy of the shell against pages served from a local folder, as the app host
# would serve them: HTTPS on port 443 of the app host's own name, with a certificate the system
# trusts. Nothing on the machine is changed: the host name, the trusted CA and the server exist in
# a private mount and network namespace of this script only.
#
#   scripts/dev-host.sh [options] FOLDER [-- COMMAND ...]
#
# FOLDER is served as the app host's pages: its index.html for "/" and for every path without a
# file (single-page apps), or, when FOLDER is one HTML file, that file for every path.
#
#   --host NAME      the app host the copy is built for and served as (default app.tolvek.test)
#   --build DIR      the build folder of the copy (default build-dev)
#   --bundle-id ID   its bundle id (default com.tolvek.desktop.dev): its own app data folder and
#                    single instance, apart from an installed Tolvek
#   --no-build       use DIR as it is; --host must then be the host DIR was built for
#
# Builds DIR with TOLVEK_APP_HOST and TOLVEK_BUNDLE_ID (unless --no-build), then in the namespace
# makes a throw-away CA and a certificate for NAME, points NAME at 127.0.0.1, trusts that CA,
# serves FOLDER on 127.0.0.1:443 (scripts/serve-folder.js, its request lines on standard output)
# and runs the shell on this display, or COMMAND when one follows "--". The command gets
# TOLVEK_DEV_BINARY (the shell), TOLVEK_DEV_HOST, TOLVEK_DEV_CA (the CA's certificate) and
# TOLVEK_DEV_SERVER_LOG (the server's request lines). Everything ends with the command.
#
# Needs unshare (root, or unprivileged user namespaces), ip, openssl and node. The namespace has no
# network beyond 127.0.0.1; the display and the session bus are reached through their sockets in
# the file system (a display reached over TCP, as with ssh -X, is not).
set -euo pipefail

REPO=$(cd "$(dirname "$0")/.." && pwd)
HOST=app.tolvek.test
BUILD=build-dev
BUNDLE_ID=com.tolvek.desktop.dev
BUILD_IT=1
usage() { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; }

while [ $# -gt 0 ]; do
  case $1 in
    --host) HOST=${2:?--host needs a name}; shift 2 ;;
    --build) BUILD=${2:?--build needs a folder}; shift 2 ;;
    --bundle-id) BUNDLE_ID=${2:?--bundle-id needs an id}; shift 2 ;;
    --no-build) BUILD_IT=0; shift ;;
    -h|--help) usage; exit 0 ;;
    --) break ;;
    -*) echo "dev-host.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
    *) [ -z "${FOLDER:-}" ] || { echo "dev-host.sh: one folder only" >&2; exit 2; }; FOLDER=$1; shift ;;
  esac
done
[ "${1:-}" = -- ] && shift
[ -n "${FOLDER:-}" ] || { usage >&2; exit 2; }
[ -e "$FOLDER" ] || { echo "dev-host.sh: no such folder or file: $FOLDER" >&2; exit 2; }
FOLDER=$(readlink -f "$FOLDER")
[[ $HOST =~ ^[a-z0-9.-]+$ ]] || { echo "dev-host.sh: write the host name in lower case letters, digits, dots and dashes: $HOST" >&2; exit 2; }
case $BUILD in /*) ;; *) BUILD="$REPO/$BUILD" ;; esac

if [ -z "${TOLVEK_DEV_NAMESPACE:-}" ]; then
  if [ "$BUILD_IT" = 1 ]; then
    cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      "-DTOLVEK_APP_HOST=$HOST" "-DTOLVEK_BUNDLE_ID=$BUNDLE_ID" >/dev/null
    cmake --build "$BUILD" --target tolvek-desktop
  fi
  [ -x "$BUILD/src/main/tolvek-desktop" ] || { echo "dev-host.sh: no shell built in $BUILD" >&2; exit 1; }
  flags=(-m -n)
  [ "$(id -u)" = 0 ] || flags=(-r -m -n)
  export TOLVEK_DEV_NAMESPACE=1
  exec unshare "${flags[@]}" -- bash "$0" --no-build --host "$HOST" --build "$BUILD" "$FOLDER" -- "$@"
fi

WORK=$(readlink -f "$(mktemp -d)")
SERVER_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

. "$REPO/tests/e2e/local_hosts.sh"
serve_hosts_locally "$WORK" "$HOST"
node "$REPO/scripts/serve-folder.js" "$WORK/host.key" "$WORK/host.pem" "$FOLDER" "$WORK/ready" >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
for _ in $(seq 1 300); do [ -f "$WORK/ready" ] && break; sleep 0.1; done
[ -f "$WORK/ready" ] || { echo "dev-host.sh: the server did not start"; cat "$WORK/server.log"; exit 1; } >&2
[ -t 1 ] && tail -n +1 -f "$WORK/server.log" --pid "$$" &

export TOLVEK_DEV_BINARY="$BUILD/src/main/tolvek-desktop" TOLVEK_DEV_HOST="$HOST" TOLVEK_DEV_CA="$WORK/ca.pem"
export TOLVEK_DEV_SERVER_LOG="$WORK/server.log"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
if [ $# -gt 0 ]; then
  "$@"
else
  echo "https://$HOST/ serves $FOLDER; starting $TOLVEK_DEV_BINARY"
  "$TOLVEK_DEV_BINARY"
fi
