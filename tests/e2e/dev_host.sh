#!/usr/bin/env bash
# scripts/dev-host.sh as a developer without a display meets it: output not on a terminal, no
# DISPLAY, a worker bundle named. A stand-in takes the shell's place in a build folder of its own
# and records what it was given; the rest (namespace, certificate, server, virtual display) is real.
#
#   tests/e2e/dev_host.sh
#
# Needs what dev-host.sh needs (unshare, ip, openssl, node), xvfb-run and curl. Exits 77 (skipped)
# where no private namespaces can be made.
set -uo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
REPO=$(cd "$HERE/../.." && pwd)
. "$REPO/tests/support/checks.sh"

if ! unshare -m -n true 2>/dev/null && ! unshare -r -m -n true 2>/dev/null; then
  echo "skipped - no private mount and network namespaces here"
  exit 77
fi
WORK=$(readlink -f "$(mktemp -d)")
trap 'rm -rf "$WORK"' EXIT

mkdir -p "$WORK/site" "$WORK/build/src/main" "$WORK/no-bundle"
echo '<!doctype html><title>dev site</title>' >"$WORK/site/index.html"
export DEV_HOST_TEST_SEEN="$WORK/seen"
cat >"$WORK/build/src/main/tolvek-desktop" <<'STANDIN'
#!/bin/sh
{
  echo "DISPLAY=${DISPLAY:-}"
  echo "ENTRY=${TOLVEK_LOCAL_WORKER_ENTRY:-}"
} >"$DEV_HOST_TEST_SEEN"
curl -sf "https://$TOLVEK_DEV_HOST/salonview?client=desktop" >"$DEV_HOST_TEST_SEEN.page"
STANDIN
chmod +x "$WORK/build/src/main/tolvek-desktop"

run_dev_host() { # arguments of dev-host.sh; output in $WORK/out and $WORK/err
  env -u DISPLAY -u WAYLAND_DISPLAY -u TOLVEK_LOCAL_WORKER_ENTRY bash "$REPO/scripts/dev-host.sh" --no-build \
    --build "$WORK/build" "$@" >"$WORK/out" 2>"$WORK/err" </dev/null
}

run_dev_host --worker "$REPO/docs/examples/worker" "$WORK/site"
check "dev-host.sh runs the shell and ends with it" test $? = 0
check "the server's request line is in its output although that is no terminal" \
  grep -qxF "GET /salonview?client=desktop 200" "$WORK/err"
check "it says it made a private display" grep -q "private virtual display" "$WORK/err"
check "the shell ran on that display" grep -qx "DISPLAY=:[0-9]*" "$WORK/seen"
check "the shell was given the worker bundle's entry" \
  grep -qxF "ENTRY=$(readlink -f "$REPO/docs/examples/worker/dist/index.js")" "$WORK/seen"
check "the shell reached the served page over trusted HTTPS" cmp -s "$WORK/site/index.html" "$WORK/seen.page"

run_dev_host --worker "$WORK/no-bundle" "$WORK/site"
check "a folder without dist/index.js is refused" test $? = 2
check "the refusal names the folder" grep -qF "no worker bundle (no dist/index.js) in $WORK/no-bundle" "$WORK/err"

[ $failures = 0 ] || { echo "--- output"; cat "$WORK/out"; echo "--- errors"; cat "$WORK/err"; }
exit $((failures > 0))
