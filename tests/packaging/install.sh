#!/usr/bin/env bash
# What `cmake --install` makes and what the desktop makes of it:
#   - the bundle under a prefix with a space in it: exactly the program, the resource folder with
#     the integration script, the desktop entry (Exec naming the program without a folder, the
#     tolvek: scheme, one main category), the metainfo and the icons; desktop-file-validate and
#     appstreamcli validate take them;
#   - the bundle moved to a folder whose name needs quoting and escaping in Exec, and its own
#     lib/tolvek-desktop/desktop-integration.sh run into a throw-away HOME with XDG folders: the
#     entry it writes names the bundle's program there, the icons are where the desktop looks,
#     the entry is the tolvek: handler, and `gio open tolvek://...` starts the bundle's program
#     with the link (with a display);
#   - uninstall takes back exactly what install added, in an empty HOME and in a lived-in one
#     (another handler of tolvek: comes back), also after installing twice; a second uninstall
#     says there is nothing to remove; folders install made that hold other files by then are
#     kept, and uninstall names them.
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
lib/tolvek-desktop/desktop-integration.sh
share/applications/$ID.desktop
share/icons/hicolor/128x128/apps/$ID.png
share/icons/hicolor/256x256/apps/$ID.png
share/icons/hicolor/32x32/apps/$ID.png
share/metainfo/$ID.metainfo.xml"
listed=$(cd "$BUNDLE" && find . \( -type f -o -type d -empty \) -printf '%P%y\n' | sed 's/f$//; s/d$/\//' | LC_ALL=C sort)
check "the bundle holds exactly the program, the integration script, the entry, the metainfo and the icons" \
  test "$listed" = "$expected"
ENTRY="$BUNDLE/share/applications/$ID.desktop"
check "the bundle's Exec names the program without a folder, with the link" \
  grep -qxF "Exec=tolvek-desktop %u" "$ENTRY"
check "the entry names one main category" grep -qxF "Categories=Office;" "$ENTRY"
check "the entry registers the tolvek: scheme" grep -qxF 'MimeType=x-scheme-handler/tolvek;' "$ENTRY"
check "the entry's icon is the bundle id" grep -qxF "Icon=$ID" "$ENTRY"
check "the metainfo names this version" grep -qF "<release version=\"$VERSION\" " "$BUNDLE/share/metainfo/$ID.metainfo.xml"
check "the icons are the project's icons" cmp -s "$SRC/icons/128x128@2x.png" "$BUNDLE/share/icons/hicolor/256x256/apps/$ID.png"
check "desktop-file-validate takes the entry, without a hint" test -z "$(desktop-file-validate "$ENTRY" 2>&1)"
check "appstreamcli validate takes the metainfo" appstreamcli validate --no-net "$BUNDLE/share/metainfo/$ID.metainfo.xml"

# --- desktop integration for one user, in throw-away folders -------------------------------------
# The bundle moved to a folder whose name holds what Exec must quote and escape: the entry is
# written where the bundle is when it is integrated.
mkdir "$WORK/it's \"my\" \$apps \`x\` \\ 100"
BUNDLE_DIR=$(echo "$WORK"/it*)
mv "$BUNDLE" "$BUNDLE_DIR/"
BUNDLE="$BUNDLE_DIR/tolvek-desktop"
EXPECTED_EXEC="Exec=\"$WORK/it's "'\\"my\\" \\$apps \\`x\\` \\\\ 100'"/tolvek-desktop/bin/tolvek-desktop\" %u"
INTEGRATE="$BUNDLE/lib/tolvek-desktop/desktop-integration.sh"
export XDG_RUNTIME_DIR="$WORK/runtime" XDG_CONFIG_DIRS=/etc/xdg
unset XDG_CURRENT_DESKTOP DESKTOP_SESSION KDE_FULL_SESSION GNOME_DESKTOP_SESSION_ID
mkdir -p "$WORK/runtime"
chmod 700 "$WORK/runtime"

# Names, kinds, modes and link targets under HOME, and every file's content.
listing() {
  (cd "$HOME" && find . -printf '%p %y %m %l\n' | LC_ALL=C sort \
    && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum)
}

homes=0
# One HOME: install (twice if asked), uninstall, uninstall again; the HOME must be as it was.
round() { # name, installs, mimeapps.list content ("" = none; with one, HOME is in use)
  local name=$1 installs=$2 before i
  homes=$((homes + 1))
  export HOME="$WORK/home-$homes" # xdg-mime splits paths at blanks
  export XDG_DATA_HOME="$HOME/.local/share" XDG_CONFIG_HOME="$HOME/.config"
  export XDG_DATA_DIRS="$XDG_DATA_HOME:/usr/share"
  mkdir -p "$HOME"
  if [ -n "$3" ]; then
    # Other entries, icons and handlers.
    mkdir -p "$XDG_DATA_HOME/applications" "$XDG_DATA_HOME/icons/hicolor/256x256/apps" "$XDG_CONFIG_HOME/menus"
    printf '[Desktop Entry]\nType=Application\nName=Other\nExec=true %%u\nMimeType=x-scheme-handler/other;\n' \
      >"$XDG_DATA_HOME/applications/other.desktop"
    update-desktop-database -q "$XDG_DATA_HOME/applications"
    cp "$SRC/icons/32x32.png" "$XDG_DATA_HOME/icons/hicolor/256x256/apps/other.png"
    printf '%s' "$3" >"$XDG_CONFIG_HOME/mimeapps.list"
  fi
  local handler
  handler=$(xdg-mime query default x-scheme-handler/tolvek)
  before=$(listing)
  for ((i = 0; i < installs; i++)); do
    "$INTEGRATE" install >"$WORK/$name-install.log" 2>&1
    check "$name: the bundle's integration script installs (run $((i + 1)))" test $? = 0
  done
  INSTALLED="$XDG_DATA_HOME/applications/$ID.desktop"
  check "$name: the entry names the bundle's program, quoted and escaped" grep -qxF "$EXPECTED_EXEC" "$INSTALLED"
  check "$name: desktop-file-validate takes the entry the desktop reads" desktop-file-validate "$INSTALLED"
  check "$name: the icons are in the user's hicolor theme" \
    cmp -s "$BUNDLE/share/icons/hicolor/256x256/apps/$ID.png" "$XDG_DATA_HOME/icons/hicolor/256x256/apps/$ID.png"
  check "$name: the desktop database names the entry for the scheme" \
    grep -q "^x-scheme-handler/tolvek=.*$ID.desktop" "$XDG_DATA_HOME/applications/mimeinfo.cache"
  check "$name: xdg-mime names the entry as the tolvek: handler" \
    test "$(xdg-mime query default x-scheme-handler/tolvek)" = "$ID.desktop"
  [ "$name" != "another handler" ] || open_link
  "$INTEGRATE" uninstall >"$WORK/$name-uninstall.log" 2>&1
  check "$name: uninstall succeeds" test $? = 0
  check "$name: uninstall leaves HOME exactly as it was before install" test "$(listing)" = "$before"
  [ "$(listing)" = "$before" ] || diff <(echo "$before") <(listing) | head -n 20
  check "$name: the handler of tolvek: is again ${handler:-none}" \
    test "$(xdg-mime query default x-scheme-handler/tolvek)" = "$handler"
  check "$name: the bundle itself is untouched" test -f "$BUNDLE/bin/tolvek-desktop"
  local again
  again=$("$INTEGRATE" uninstall 2>&1)
  check "$name: a second uninstall says there is nothing to remove ($again)" \
    test "$again" = "nothing to remove: $ID.desktop is not registered (user)"
}

# gio open starts the bundle's program with the link (it opens its window).
open_link() {
  if [ -z "${DISPLAY:-}" ]; then echo "skipped - gio open: no display"; return; fi
  export NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory
  local link="tolvek://chat/abc?x=1" started="" pid
  gio open "$link" >"$WORK/gio.log" 2>&1
  check "gio open takes the link" test $? = 0
  for _ in $(seq 1 300); do
    for pid in $(pgrep -x tolvek-desktop); do
      [ "$(readlink "/proc/$pid/exe")" = "$BUNDLE/bin/tolvek-desktop" ] || continue
      started=$pid
    done
    [ -n "$started" ] && break
    sleep 0.1
  done
  APP_PIDS+=("$started")
  check "gio open started the bundle's program" test -n "$started"
  if [ -n "$started" ]; then
    check "with the link as its argument" grep -qzxF "$link" "/proc/$started/cmdline"
    kill "$started" 2>/dev/null
    for _ in $(seq 1 600); do [ -e "/proc/$started" ] || break; sleep 0.1; done
  fi
}

round "an empty HOME" 1 ""
round "another handler" 2 $'[Added Associations]\ntext/plain=other.desktop;\n\n[Default Applications]\ntext/html=other.desktop\nx-scheme-handler/tolvek=other.desktop\n'
round "no default section" 1 $'[Added Associations]\ntext/plain=other.desktop;\n'
round "defaults, none for tolvek:" 1 $'[Default Applications]\ntext/html=other.desktop\n\n[Added Associations]\ntext/plain=other.desktop;\n'

# Someone else's files in folders install made: uninstall keeps those folders and names the
# innermost ones; everything else it added goes.
homes=$((homes + 1))
export HOME="$WORK/home-$homes" XDG_DATA_HOME="$WORK/home-$homes/.local/share" XDG_CONFIG_HOME="$WORK/home-$homes/.config"
mkdir -p "$HOME"
"$INTEGRATE" install >"$WORK/kept-install.log" 2>&1
check "kept folders: install succeeds" test $? = 0
ICONS="$XDG_DATA_HOME/icons/hicolor"
cp "$SRC/icons/32x32.png" "$ICONS/256x256/apps/other.png"
mkdir "$ICONS/32x32/apps/other" "$XDG_CONFIG_HOME/other"
said=$("$INTEGRATE" uninstall 2>&1)
check "kept folders: uninstall succeeds" test $? = 0
check "kept folders: uninstall names what it kept ($said)" test "$said" = \
  "removed $ID.desktop (user) and what its install added, but for folders that hold other files
kept $XDG_CONFIG_HOME: it holds other files
kept $ICONS/32x32/apps: it holds other files
kept $ICONS/256x256/apps: it holds other files"
left=$(cd "$HOME" && find . | LC_ALL=C sort | tr '\n' ' ')
check "kept folders: only they and the other files are left ($left)" test "$left" = \
  ". ./.config ./.config/other ./.local ./.local/share ./.local/share/icons ./.local/share/icons/hicolor \
./.local/share/icons/hicolor/256x256 ./.local/share/icons/hicolor/256x256/apps \
./.local/share/icons/hicolor/256x256/apps/other.png ./.local/share/icons/hicolor/32x32 \
./.local/share/icons/hicolor/32x32/apps ./.local/share/icons/hicolor/32x32/apps/other "

# A % in the path: the entry could never start, so there is none.
homes=$((homes + 1))
export HOME="$WORK/home-$homes" XDG_DATA_HOME="$WORK/home-$homes/.local/share" XDG_CONFIG_HOME="$WORK/home-$homes/.config"
mkdir -p "$HOME" "$WORK/100%"
mv "$BUNDLE" "$WORK/100%/"
said=$("$WORK/100%/tolvek-desktop/lib/tolvek-desktop/desktop-integration.sh" install 2>&1)
check "a bundle under a folder with a % is refused ($said)" test $? != 0 -a "$said" = \
  "desktop-integration: desktop launchers cannot start a program whose path holds a %: move the bundle out of $WORK/100%/tolvek-desktop"
check "and HOME stays empty" test -z "$(ls -A "$HOME")"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"; for f in "$WORK"/*.log; do echo "--- $f"; cat "$f"; done
  exit 1
fi
echo "all install checks passed"
