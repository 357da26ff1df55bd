#!/usr/bin/env bash
# What `cmake --install` makes and what the desktop makes of it:
#   - the bundle under a prefix with a space in it: exactly the program, the resource folder, the
#     desktop entry (Exec naming the installed program, the tolvek: scheme), the metainfo and the
#     icons; desktop-file-validate and appstreamcli validate take them;
#   - scripts/desktop-integration.sh into a throw-away XDG_DATA_HOME / XDG_CONFIG_HOME: the entry
#     and the icons are where the desktop looks, xdg-mime names the entry as the tolvek: handler,
#     and `gio open tolvek://...` starts the installed program with the link (with a display);
#   - uninstall takes it all back.
#
#   tests/packaging/install.sh <build folder> <source folder>
set -uo pipefail

BUILD=$(cd "${1:?usage: install.sh <build folder> <source folder>}" && pwd)
SRC=$(cd "${2:?usage: install.sh <build folder> <source folder>}" && pwd)
HEADER="$BUILD/config/include/config/app_config_data.h"
ID=$(sed -n 's/^inline constexpr std::string_view BUNDLE_IDENTIFIER = "\(.*\)";$/\1/p' "$HEADER")
VERSION=$(sed -n 's/^inline constexpr std::string_view VERSION = "\(.*\)";$/\1/p' "$HEADER")

WORK=$(mktemp -d)
APP_PIDS=()
cleanup() {
  for pid in "${APP_PIDS[@]:-}"; do [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; done
  rm -rf "$WORK"
}
trap cleanup EXIT

. "$(dirname "$0")/../support/checks.sh"

BUNDLE="$WORK/my apps/tolvek-desktop"
cmake --install "$BUILD" --prefix "$BUNDLE" >"$WORK/install.log" 2>&1
check "cmake --install succeeds" test $? = 0

expected="bin/tolvek-desktop
lib/tolvek-desktop/
share/applications/$ID.desktop
share/icons/hicolor/128x128/apps/$ID.png
share/icons/hicolor/256x256/apps/$ID.png
share/icons/hicolor/32x32/apps/$ID.png
share/metainfo/$ID.metainfo.xml"
listed=$(cd "$BUNDLE" && find . \( -type f -o -type d -empty \) -printf '%P%y\n' | sed 's/f$//; s/d$/\//' | LC_ALL=C sort)
check "the bundle holds exactly the program, the resource folder, the entry, the metainfo and the icons" \
  test "$listed" = "$expected"
ENTRY="$BUNDLE/share/applications/$ID.desktop"
check "Exec names the installed program, quoted, with the link" \
  grep -qxF "Exec=\"$BUNDLE/bin/tolvek-desktop\" %u" "$ENTRY"
check "the entry registers the tolvek: scheme" grep -qxF 'MimeType=x-scheme-handler/tolvek;' "$ENTRY"
check "the entry's icon is the bundle id" grep -qxF "Icon=$ID" "$ENTRY"
check "the metainfo names this version" grep -qF "<release version=\"$VERSION\" " "$BUNDLE/share/metainfo/$ID.metainfo.xml"
check "the icons are the project's icons" cmp -s "$SRC/icons/128x128@2x.png" "$BUNDLE/share/icons/hicolor/256x256/apps/$ID.png"
check "desktop-file-validate takes the entry" desktop-file-validate "$ENTRY"
check "appstreamcli validate takes the metainfo" appstreamcli validate --no-net "$BUNDLE/share/metainfo/$ID.metainfo.xml"

# --- desktop integration for one user, in throw-away folders -------------------------------------
mkdir -p "$WORK/home" "$WORK/data" "$WORK/config" "$WORK/runtime"
chmod 700 "$WORK/runtime"
export HOME="$WORK/home" XDG_DATA_HOME="$WORK/data" XDG_CONFIG_HOME="$WORK/config" XDG_RUNTIME_DIR="$WORK/runtime"
export XDG_DATA_DIRS="$WORK/data:/usr/share" XDG_CONFIG_DIRS=/etc/xdg
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID
bash "$SRC/scripts/desktop-integration.sh" install "$BUNDLE" >"$WORK/integrate.log" 2>&1
check "the integration script installs" test $? = 0
check "the entry is in XDG_DATA_HOME" cmp -s "$ENTRY" "$WORK/data/applications/$ID.desktop"
check "the icons are in XDG_DATA_HOME's icon theme" test -f "$WORK/data/icons/hicolor/256x256/apps/$ID.png"
check "the desktop database names the entry for the scheme" \
  grep -q "^x-scheme-handler/tolvek=.*$ID.desktop" "$WORK/data/applications/mimeinfo.cache"
check "xdg-mime names the entry as the tolvek: handler" \
  test "$(xdg-mime query default x-scheme-handler/tolvek)" = "$ID.desktop"

# gio open starts the installed program with the link (it opens its window).
if [ -n "${DISPLAY:-}" ] && command -v xdotool >/dev/null; then
  export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
  LINK="tolvek://chat/abc?x=1"
  gio open "$LINK" >"$WORK/gio.log" 2>&1
  check "gio open takes the link" test $? = 0
  started=""
  for _ in $(seq 1 300); do
    for pid in $(pgrep -x tolvek-desktop); do
      [ "$(readlink "/proc/$pid/exe")" = "$BUNDLE/bin/tolvek-desktop" ] || continue
      started=$pid
    done
    [ -n "$started" ] && break
    sleep 0.1
  done
  APP_PIDS+=("$started")
  check "gio open started the installed program" test -n "$started"
  if [ -n "$started" ]; then
    check "with the link as its argument" grep -qzxF "$LINK" "/proc/$started/cmdline"
    kill "$started" 2>/dev/null
    for _ in $(seq 1 600); do [ -e "/proc/$started" ] || break; sleep 0.1; done
  fi
else
  echo "skipped - gio open: no display"
fi

bash "$SRC/scripts/desktop-integration.sh" uninstall "$BUNDLE" >"$WORK/unintegrate.log" 2>&1
check "the integration script uninstalls" test $? = 0
check "the entry is gone" test ! -e "$WORK/data/applications/$ID.desktop"
check "the icons are gone" test ! -e "$WORK/data/icons/hicolor/256x256/apps/$ID.png"
check "no handler for the scheme is left" test -z "$(xdg-mime query default x-scheme-handler/tolvek)"
check "the bundle itself is untouched" test -f "$BUNDLE/bin/tolvek-desktop"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"; for f in "$WORK"/*.log; do echo "--- $f"; cat "$f"; done
  exit 1
fi
echo "all install checks passed"
