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
#   --bundle-id ID   its bundle id (default com.tolvek.desktop.dev): its own app data folder, web
#                    view data and single instance, apart from an installed Tolvek
#   --no-build       use DIR as it is; --host must then be the host DIR was built for
#   --worker BUNDLE  the local worker bundle the shell starts (BUNDLE/dist/index.js, see
#                    docs/worker-bundle.md), for worker_request; without it the copy has none
#
# Builds DIR with TOLVEK_APP_HOST and TOLVEK_BUNDLE_ID (unless --no-build), then in the namespace
# makes a throw-away CA and a certificate for NAME, points NAME at 127.0.0.1, trusts that CA,
# serves FOLDER on 127.0.0.1:443 (scripts/serve-folder.js) and runs the shell, or COMMAND when one
# follows "--". The server's request lines ("GET /path 200") go to this script's standard error
# as they come, terminal or not. The command gets TOLVEK_DEV_BINARY (the shell), TOLVEK_DEV_HOST,
# TOLVEK_DEV_CA (the CA's certificate) and TOLVEK_DEV_SERVER_LOG (a file with the server's request
# lines). Everything ends with the command.
#
# The shell needs a display. It uses this session's (DISPLAY or WAYLAND_DISPLAY); without one,
# the shell or COMMAND runs on a private virtual X display of its own (xvfb-run, Debian's xvfb),
# which shows nothing on any screen: for driving the copy from COMMAND.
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
    --worker) WORKER=${2:?--worker needs a bundle folder}; shift 2 ;;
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
if [ -n "${WORKER:-}" ]; then
  [ -f "$WORKER/dist/index.js" ] || { echo "dev-host.sh: no worker bundle (no dist/index.js) in $WORKER" >&2; exit 2; }
  # The shell takes its worker entry from here before its resource folder; node comes from PATH.
  TOLVEK_LOCAL_WORKER_ENTRY=$(readlink -f "$WORKER/dist/index.js")
  export TOLVEK_LOCAL_WORKER_ENTRY
fi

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

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  command -v xvfb-run >/dev/null || {
    echo "dev-host.sh: the shell needs a display: set DISPLAY, or install xvfb for a private one" >&2
    exit 1
  }
  echo "dev-host.sh: no display here; running on a private virtual display (xvfb-run)" >&2
  # From a random number up, so that runs started together rarely try the same display first.
  exec xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1920x1080x24" bash "$0" --no-build --host "$HOST" --build "$BUILD" "$FOLDER" -- "$@"
fi

WORK=$(readlink -f "$(mktemp -d)")
SERVER_PID=
TEE_PID=
cleanup() {
  [ -n "$SERVER_PID" ] && kill "$SERVER_PID" 2>/dev/null
  [ -n "$TEE_PID" ] && wait "$TEE_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT

. "$REPO/tests/e2e/local_hosts.sh"
serve_hosts_locally "$WORK" "$HOST"
# The request lines go to the log file and, as they come, to standard error; tee is waited for at
# the end, so that the last lines are out before the script is.
exec 3> >(tee "$WORK/server.log" >&2)
TEE_PID=$!
node "$REPO/scripts/serve-folder.js" "$WORK/host.key" "$WORK/host.pem" "$FOLDER" "$WORK/ready" >&3 2>&3 &
SERVER_PID=$!
exec 3>&-
for _ in $(seq 1 300); do [ -f "$WORK/ready" ] && break; sleep 0.1; done
[ -f "$WORK/ready" ] || { echo "dev-host.sh: the server did not start"; exit 1; } >&2

export TOLVEK_DEV_BINARY="$BUILD/src/main/tolvek-desktop" TOLVEK_DEV_HOST="$HOST" TOLVEK_DEV_CA="$WORK/ca.pem"
export TOLVEK_DEV_SERVER_LOG="$WORK/server.log"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
if [ $# -gt 0 ]; then
  "$@"
else
  echo "https://$HOST/ serves $FOLDER; starting $TOLVEK_DEV_BINARY${TOLVEK_LOCAL_WORKER_ENTRY:+ with the worker $TOLVEK_LOCAL_WORKER_ENTRY}"
  "$TOLVEK_DEV_BINARY"
fi
