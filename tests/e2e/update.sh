#!/usr/bin/env bash
# The silent update end to end, from a release to the installed program:
#   1. a fresh minisign key pair; the program built as 0.1.7 (A), 0.1.6 and 0.1.8 (B), each with
#      that public key and the release endpoint https://releases.test/desktop/latest.json;
#   2. A, 0.1.6 and B made into releases by scripts/release.sh (which must refuse a secret key that
#      is not the build's pair, and warns that these bundles have no Node.js runtime or worker);
#      the release holds the build's public-key file beside the package; A installed from its
#      release package by README.md's own commands: the key shown, the package verified with it,
#      unpacked, and integrated with the desktop by the integration script the bundle carries;
#   3. in a private mount and network namespace, releases.test is 127.0.0.1 and an HTTPS server
#      with a test CA serves the releases. A tolvek: link opens A (gio open). A is started against
#      releases that must not install (a package signed by another key, a package with one byte
#      changed, the signed 0.1.6 package replayed under a manifest that says 9.9.9, the honest 0.1.6
#      manifest, a package that is not there): each time the bundle stays byte for byte and nothing
#      is left beside it. Then A is started against B's release: the bundle becomes B's, and the
#      next start runs B, which asks for the manifest and, being 0.1.8 itself, does not download it
#      again. A tolvek: link, through gio open and through xdg-open on a desktop xdg-utils does not
#      know, now starts B; the integration's uninstall still takes the entry and the handler back.
#
#   tests/e2e/update.sh <source folder> <build folder for the test builds>
# Needs cmake, ninja, minisign, root or unprivileged user namespaces, openssl, node, Xvfb, D-Bus,
# gio and xdg-open. CMAKE_BUILD_PARALLEL_LEVEL caps the build jobs (default: every core).
set -uo pipefail
umask 022

SRC=$(cd "${1:?usage: update.sh <source folder> <build folder>}" && pwd)
BUILD=${2:?usage: update.sh <source folder> <build folder>}
HERE=$(cd "$(dirname "$0")" && pwd)
ENDPOINT_HOST=releases.test
STAGE=${TOLVEK_UPDATE_E2E_STAGE:-build}

# --- stage 1: keys, builds, the installed A and the releases ---------------------------------------
if [ "$STAGE" = build ]; then
  if ! unshare -m -n true 2>/dev/null && ! unshare -r -m -n true 2>/dev/null; then
    echo "skipped - the update end to end: no private mount and network namespaces here"
    exit 0
  fi
  set -e
  mkdir -p "$BUILD"
  BUILD=$(cd "$BUILD" && pwd)
  WORK=$(mktemp -d)
  trap 'rm -rf "$WORK"' EXIT
  minisign -G -W -p "$WORK/key.pub" -s "$WORK/key.sec" >/dev/null 2>&1
  minisign -G -W -p "$WORK/other.pub" -s "$WORK/other.sec" >/dev/null 2>&1
  PUBKEY=$(base64 -w0 "$WORK/key.pub")

  build_as() { # version ("" = the source's)
    cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOLVEK_BUILD_TESTS=OFF \
      -DTOLVEK_UPDATER_PUBKEY="$PUBKEY" -DTOLVEK_UPDATER_ENDPOINT="https://$ENDPOINT_HOST/desktop/latest.json" \
      -DTOLVEK_APP_HOST=app.test -DTOLVEK_VERSION="$1" >"$WORK/configure.log"
    cmake --build "$BUILD" --target tolvek-desktop -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" >"$WORK/build.log" \
      || { cat "$WORK/build.log"; exit 1; }
  }
  release() { # name, --secret-key file
    bash "$SRC/scripts/release.sh" --build "$BUILD" --secret-key "$2" --base-url "https://$ENDPOINT_HOST/$1" \
      --out "$WORK/www/$1" --notes "release $1"
  }

  failed=0
  build_as ""
  release a "$WORK/key.sec" >/dev/null 2>"$WORK/release-a.log"
  if grep -q "^release: warning: the bundle has no Node.js runtime" "$WORK/release-a.log" \
      && grep -q "^release: warning: the bundle has no worker bundle" "$WORK/release-a.log"; then
    echo "ok   - the release tool warns that the bundle has no Node.js runtime and no worker bundle"
  else
    echo "FAIL - the release tool did not warn of the missing runtime and worker: $(cat "$WORK/release-a.log")"; failed=1
  fi
  VERSION=$(sed -n 's/^inline constexpr std::string_view VERSION = "\(.*\)";$/\1/p' \
    "$BUILD/config/include/config/app_config_data.h")
  BASE="tolvek-desktop-$VERSION-linux-$(uname -m)"
  outcome() { # what, command...
    local what=$1; shift
    if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; failed=1; fi
  }
  outcome "the release holds the package, its signature, the build's public-key file and the manifest" \
    test "$(LC_ALL=C ls "$WORK/www/a" | tr '\n' ' ')" = "latest.json $BASE.pub $BASE.tar.gz $BASE.tar.gz.minisig "
  outcome "the release's public-key file is the key the build was made with" cmp -s "$WORK/key.pub" "$WORK/www/a/$BASE.pub"
  outcome "README.md names the default key's id as config/updater.pub does" \
    grep -qF "(\`$(head -n 1 "$SRC/config/updater.pub")\` for the default key)" "$SRC/README.md"
  # The install from a release package, run as README.md gives it (with this build's version and
  # processor in the file names) beside the release's files, in a HOME of its own; the bundle it
  # unpacks becomes the installed A.
  readme=$(awk '/^From a release package/ { found = 1 } found && /^```sh$/ { inside = 1; next }
    inside && /^```$/ { exit } inside' "$SRC/README.md")
  readme=${readme//0.1.7-linux-x86_64/$VERSION-linux-$(uname -m)}
  mkdir "$WORK/readme-home"
  said=$(cd "$WORK/www/a" && env -u XDG_DATA_HOME -u XDG_CONFIG_HOME HOME="$WORK/readme-home" bash -e -c "$readme" 2>&1) \
    || { echo "FAIL - README.md's install from a release package: $said"; failed=1; }
  outcome "README.md's install shows the release's key line first ($(head -n 1 <<<"$said"))" \
    test "$(head -n 1 <<<"$said")" = "$(tail -n 1 "$WORK/key.pub")"
  outcome "README.md's install checks the package's signature with it" \
    grep -qx "Signature and comment signature verified" <<<"$said"
  outcome "README.md's install unpacks the bundle and registers it" \
    test -x "$WORK/readme-home/.local/opt/tolvek-desktop/bin/tolvek-desktop" \
    -a -f "$WORK/readme-home/.local/share/applications/$(basename "$WORK"/readme-home/.local/opt/tolvek-desktop/share/applications/*.desktop)"
  mv "$WORK/readme-home/.local/opt" "$WORK/opt"
  cp "$WORK/opt/tolvek-desktop/bin/tolvek-desktop" "$WORK/a-program"
  build_as 0.1.6
  release old "$WORK/key.sec" >/dev/null 2>&1
  build_as 0.1.8
  if release refused "$WORK/other.sec" >"$WORK/refused.log" 2>&1; then
    echo "FAIL - the release tool signed with a key that is not the build's pair"; failed=1
  elif [ -n "$(ls -A "$WORK/www/refused" 2>/dev/null)" ]; then
    echo "FAIL - the refused release left files: $(ls "$WORK/www/refused")"; failed=1
  else
    echo "ok   - the release tool refuses a secret key that is not the build's pair"
  fi
  release b "$WORK/key.sec" >/dev/null 2>&1
  set +e

  flags=(-m -n)
  [ "$(id -u)" = 0 ] || flags=(-r -m -n)
  TOLVEK_UPDATE_E2E_STAGE=namespace TOLVEK_UPDATE_E2E_WORK="$WORK" \
    unshare "${flags[@]}" -- bash "$0" "$SRC" "$BUILD"
  status=$?
  [ $failed = 0 ] || status=1
  exit $status
fi

WORK=${TOLVEK_UPDATE_E2E_WORK:?}

# --- stage 2: the release host, in the namespace ---------------------------------------------------
if [ "$STAGE" = namespace ]; then
  set -e
  # app.test, the app host of the test builds, resolves here too, so the app never reaches out.
  . "$HERE/local_hosts.sh"
  serve_hosts_locally "$WORK" "$ENDPOINT_HOST" app.test
  node "$HERE/release_server.js" "$WORK/host.key" "$WORK/host.pem" "$WORK/www" "$WORK" 2>"$WORK/server.log" &
  SERVER=$!
  for _ in $(seq 1 100); do [ -f "$WORK/ready" ] && break; sleep 0.1; done
  [ -f "$WORK/ready" ] || { echo "FAIL - the release server did not start"; cat "$WORK/server.log"; exit 1; }
  set +e
  TOLVEK_UPDATE_E2E_STAGE=display xvfb-run -a -n $((100 + RANDOM % 800)) -s "-screen 0 1280x1024x24" \
    dbus-run-session --config-file="$HERE/../gtk/dbus-session.conf" -- bash "$0" "$SRC" "$BUILD"
  status=$?
  kill "$SERVER" 2>/dev/null
  exit $status
fi

# --- stage 3: the installed program against each release --------------------------------------------
OPT="$WORK/opt"
BUNDLE="$OPT/tolvek-desktop"
mkdir -p "$WORK/home" "$WORK/runtime"
chmod 700 "$WORK/runtime"
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/runtime"
export XDG_DATA_DIRS="$WORK/data:/usr/share" XDG_CONFIG_DIRS=/etc/xdg
export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
unset TOLVEK_LOCAL_WORKER_ENTRY XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID

. "$HERE/../support/checks.sh"

# Names, kinds, modes, link targets and file contents of a folder.
fingerprint() {
  (cd "$1" && find . -printf '%p %y %m %l\n' | LC_ALL=C sort \
    && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 sha256sum) | sha256sum
}
ORIGINAL=$(fingerprint "$BUNDLE")

# Opens a tolvek: link with a launcher; the bundle's program must start with it and be the given
# program file. The program is stopped again.
opens_link() { # version (A or B), its program file, launcher...
  local version=$1 expected=$2 what="$1: $3" link="tolvek://chat/e2e?n=$RANDOM" started="" pid
  shift 2
  "$@" "$link" >"$WORK/open.log" 2>&1 &
  local launcher=$!
  for _ in $(seq 1 600); do
    for pid in $(pgrep -x tolvek-desktop); do
      [ "$(readlink "/proc/$pid/exe")" = "$BUNDLE/bin/tolvek-desktop" ] || continue
      grep -qzxF "$link" "/proc/$pid/cmdline" 2>/dev/null && started=$pid
    done
    [ -n "$started" ] && break
    sleep 0.1
  done
  check "$what: started the bundle's program with the link" test -n "$started"
  if [ -n "$started" ]; then
    check "$what: the program is $version's" cmp -s "/proc/$started/exe" "$expected"
    kill -TERM "$started" 2>/dev/null
    for _ in $(seq 1 100); do [ -e "/proc/$started" ] || break; sleep 0.1; done
    kill -KILL "$started" 2>/dev/null
    for _ in $(seq 1 100); do [ -e "/proc/$started" ] || break; sleep 0.1; done
  fi
  # xdg-open's generic way waits for the program; gio open has ended long before.
  wait "$launcher"
  local status=$?
  [ -n "$started" ] || cat "$WORK/open.log"
  [ "$1" = xdg-open ] || check "$what: the launcher succeeded" test $status = 0
}

# The integration script the package carries, run from the unpacked bundle.
ID=$(basename "$BUNDLE"/share/applications/*.desktop .desktop)
ENTRY="$XDG_DATA_HOME/applications/$ID.desktop"
check "the package's entry names no folder (Exec=tolvek-desktop %u)" \
  grep -qxF "Exec=tolvek-desktop %u" "$BUNDLE/share/applications/$ID.desktop"
"$BUNDLE/lib/tolvek-desktop/desktop-integration.sh" install >"$WORK/integrate.log" 2>&1
check "the bundle's integration script integrates the unpacked bundle" test $? = 0
check "the entry the desktop reads names the unpacked bundle's program, unquoted" \
  grep -qxF "Exec=$BUNDLE/bin/tolvek-desktop %u" "$ENTRY"
check "integrating leaves the bundle as it was" test "$(fingerprint "$BUNDLE")" = "$ORIGINAL"
opens_link A "$WORK/a-program" gio open

mkdir -p "$WORK/www/desktop"
B_NAME=$(basename "$WORK"/www/b/*.tar.gz)
OLD_NAME=$(basename "$WORK"/www/old/*.tar.gz)

manifest() { # version, package url, signature file
  python3 - "$1" "$2" "$3" "$WORK/www/desktop/latest.json" <<'EOF'
import base64, json, sys
version, url, signature_file, out = sys.argv[1:]
with open(signature_file, "rb") as f:
    entry = {"url": url, "signature": base64.b64encode(f.read()).decode("ascii")}
with open(out, "w") as f:
    json.dump({"version": version, "pub_date": "2026-12-16T12:00:00Z", "platforms": {"linux-x86_64": entry}}, f)
EOF
}

# Starts the installed program, waits until its update task has asked the release host and ended,
# then stops it. Sets REQUESTS to the paths it asked for.
run_installed() { # log name
  : >"$WORK/requests"
  "$BUNDLE/bin/tolvek-desktop" >"$WORK/$1.log" 2>&1 &
  local pid=$! done=0
  for _ in $(seq 1 1200); do
    if grep -qx /desktop/latest.json "$WORK/requests" \
        && ! grep -qx tolvek-update /proc/$pid/task/*/comm 2>/dev/null; then
      done=1; break
    fi
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
  done
  alive=0
  kill -0 $pid 2>/dev/null && alive=1
  kill -TERM $pid 2>/dev/null
  for _ in $(seq 1 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
  kill -KILL $pid 2>/dev/null
  wait $pid 2>/dev/null
  REQUESTS=$(tr '\n' ' ' <"$WORK/requests")
  [ $done = 1 ] && [ $alive = 1 ]
}

nothing_beside() { [ "$(ls -A "$OPT")" = tolvek-desktop ]; }
unchanged() { [ "$(fingerprint "$BUNDLE")" = "$ORIGINAL" ] && nothing_beside; }

attempt() { # what, expected requests
  check "$1: the update task ran and ended" run_installed "$2"
  check "$1: asked for $3 (asked for: $REQUESTS)" test "$REQUESTS" = "$3"
  check "$1: the installed bundle is unchanged and nothing is left beside it" unchanged
}

# A package signed by a key that is not the compiled-in one.
mkdir -p "$WORK/www/stranger"
cp "$WORK/www/b/$B_NAME" "$WORK/www/stranger/$B_NAME"
minisign -S -s "$WORK/other.sec" -m "$WORK/www/stranger/$B_NAME" -x "$WORK/stranger.minisig" \
  -t "$(printf 'timestamp:1\tfile:%s\tversion:0.1.8' "$B_NAME")" >/dev/null
manifest 0.1.8 "https://$ENDPOINT_HOST/stranger/$B_NAME" "$WORK/stranger.minisig"
attempt "another key" stranger "/desktop/latest.json /stranger/$B_NAME "

# B's package with one byte changed under B's signature.
mkdir -p "$WORK/www/changed"
python3 - "$WORK/www/b/$B_NAME" "$WORK/www/changed/$B_NAME" <<'EOF'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 0x01
open(sys.argv[2], "wb").write(data)
EOF
manifest 0.1.8 "https://$ENDPOINT_HOST/changed/$B_NAME" "$WORK/www/b/$B_NAME.minisig"
attempt "one byte changed" changed "/desktop/latest.json /changed/$B_NAME "

# The signed 0.1.6 release replayed under a manifest that calls it 9.9.9.
manifest 9.9.9 "https://$ENDPOINT_HOST/old/$OLD_NAME" "$WORK/www/old/$OLD_NAME.minisig"
attempt "an old release replayed as 9.9.9" replay "/desktop/latest.json /old/$OLD_NAME "

# The honest manifest of 0.1.6.
cp "$WORK/www/old/latest.json" "$WORK/www/desktop/latest.json"
attempt "a downgrade" downgrade "/desktop/latest.json "

# A manifest whose package is not there.
manifest 0.1.8 "https://$ENDPOINT_HOST/missing/$B_NAME" "$WORK/www/b/$B_NAME.minisig"
attempt "a package that is not there (404)" missing "/desktop/latest.json /missing/$B_NAME "

# B's release: A replaces its bundle with B's.
mkdir -p "$WORK/b-unpacked"
tar -xzf "$WORK/www/b/$B_NAME" -C "$WORK/b-unpacked"
cp "$WORK/www/b/latest.json" "$WORK/www/desktop/latest.json"
check "B's release: the update task ran and ended" run_installed to-b
check "B's release: asked for the manifest and the package (asked for: $REQUESTS)" \
  test "$REQUESTS" = "/desktop/latest.json /b/$B_NAME "
check "B's release: the bundle is B's bundle" test "$(fingerprint "$BUNDLE")" = "$(fingerprint "$WORK/b-unpacked/tolvek-desktop")"
check "B's release: nothing is left beside the bundle" nothing_beside
check "B's release: the bundle names version 0.1.8" \
  grep -q '<release version="0.1.8" ' "$BUNDLE/share/metainfo/"*.metainfo.xml
# The next start runs B: it asks again, and being 0.1.8 it takes nothing.
UPDATED=$(fingerprint "$BUNDLE")
check "the next start runs B: the update task ran and ended" run_installed b-runs
check "the next start runs B: it asked for the manifest only (asked for: $REQUESTS)" \
  test "$REQUESTS" = "/desktop/latest.json "
check "the next start runs B: its bundle stays" test "$(fingerprint "$BUNDLE")" = "$UPDATED"
# The entry written before the update still names the bundle: links start B.
opens_link B "$WORK/b-unpacked/tolvek-desktop/bin/tolvek-desktop" gio open
# No desktop is set (see above): xdg-open takes its generic way and runs Exec itself.
opens_link B "$WORK/b-unpacked/tolvek-desktop/bin/tolvek-desktop" xdg-open
"$BUNDLE/lib/tolvek-desktop/desktop-integration.sh" uninstall >"$WORK/unintegrate.log" 2>&1
check "B's integration script takes the entry back" test $? = 0 -a ! -e "$ENTRY"
check "and the handler of tolvek: links" test ! -e "$XDG_CONFIG_HOME/mimeapps.list"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"; for f in "$WORK"/*.log; do echo "--- $f"; tail -n 30 "$f"; done
  exit 1
fi
echo "all update checks passed"
