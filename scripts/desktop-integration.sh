#!/usr/bin/env bash
# Registers an installed bundle with the desktop, or removes it again:
#
#   scripts/desktop-integration.sh install   [--system] BUNDLE
#   scripts/desktop-integration.sh uninstall [--system] BUNDLE
#
# BUNDLE is the prefix of `cmake --install` (e.g. /opt/tolvek-desktop or ~/.local/opt/tolvek-desktop).
# install puts the bundle's desktop entry and icons where the desktop looks for them (for this
# user, or with --system for everyone: run it as root then), makes the entry the handler of
# tolvek: links (x-scheme-handler/tolvek) and refreshes the desktop's caches; the dock badge
# names the same entry. uninstall takes all of that back. The bundle itself is not changed.
# Uses xdg-utils (xdg-desktop-menu, xdg-icon-resource, xdg-mime) and update-desktop-database.
set -euo pipefail

usage() { echo "usage: $0 install|uninstall [--system] BUNDLE" >&2; exit 2; }
fail() { echo "desktop-integration: $*" >&2; exit 1; }

ACTION=${1:-}; shift || true
MODE=user
if [ "${1:-}" = "--system" ]; then MODE=system; shift; fi
[ $# = 1 ] || usage
case $ACTION in install|uninstall) ;; *) usage ;; esac
BUNDLE=$(cd "$1" 2>/dev/null && pwd) || fail "no bundle at $1"
for tool in xdg-desktop-menu xdg-icon-resource xdg-mime update-desktop-database desktop-file-install; do
  command -v "$tool" >/dev/null || fail "$tool is needed (Debian: desktop-file-utils, xdg-utils)"
done

shopt -s nullglob
entries=("$BUNDLE"/share/applications/*.desktop)
[ ${#entries[@]} = 1 ] || fail "$BUNDLE/share/applications does not hold exactly one desktop entry"
ENTRY=${entries[0]}
DESKTOP_ID=$(basename "$ENTRY")
ICON_NAME=${DESKTOP_ID%.desktop}
SCHEME_TYPE=x-scheme-handler/tolvek

if [ $MODE = user ]; then
  APPLICATIONS="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
  MIMEAPPS="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
else
  APPLICATIONS=/usr/share/applications
  MIMEAPPS=/etc/xdg/mimeapps.list
fi

icons() { # action: the icons the bundle has, one size each
  for png in "$BUNDLE"/share/icons/hicolor/*/apps/"$ICON_NAME".png; do
    size=$(basename "$(dirname "$(dirname "$png")")")
    size=${size%%x*}
    if [ "$1" = install ]; then
      cp "$png" "$STAGE/$ICON_NAME.png"
      xdg-icon-resource install --noupdate --mode $MODE --novendor --context apps --size "$size" \
        "$STAGE/$ICON_NAME.png" "$ICON_NAME"
    else
      xdg-icon-resource uninstall --noupdate --mode $MODE --context apps --size "$size" "$ICON_NAME" || true
    fi
  done
  xdg-icon-resource forceupdate --mode $MODE || true
}

# Drops our entry as the default handler of tolvek: links (xdg-desktop-menu also writes the older
# defaults.list beside the entries).
forget_default() {
  local list filtered
  for list in "$MIMEAPPS" "$APPLICATIONS/defaults.list" "$APPLICATIONS/mimeapps.list"; do
    [ -f "$list" ] || continue
    filtered=$(grep -v -x -F "$SCHEME_TYPE=$DESKTOP_ID" "$list" || true)
    printf '%s\n' "$filtered" >"$list"
  done
}

if [ "$ACTION" = install ]; then
  mkdir -p "$APPLICATIONS"
  # xdg-desktop-menu splits paths at blanks: hand it a copy from a folder without any.
  STAGE=$(mktemp -d)
  trap 'rm -rf "$STAGE"' EXIT
  cp "$ENTRY" "$STAGE/$DESKTOP_ID"
  # xdg-desktop-menu wants a menu folder to write, which a system without a desktop menu lacks;
  # desktop-file-install then puts the entry in place.
  xdg-desktop-menu install --noupdate --mode $MODE --novendor "$STAGE/$DESKTOP_ID" 2>"$STAGE/menu.log" \
    || desktop-file-install --dir="$APPLICATIONS" "$STAGE/$DESKTOP_ID" \
    || { cat "$STAGE/menu.log" >&2; fail "cannot install the desktop entry"; }
  icons install
  if [ $MODE = user ]; then
    xdg-mime default "$DESKTOP_ID" "$SCHEME_TYPE"
  else
    forget_default
    mkdir -p "$(dirname "$MIMEAPPS")"
    grep -q -x -F '[Default Applications]' "$MIMEAPPS" 2>/dev/null || printf '[Default Applications]\n' >>"$MIMEAPPS"
    # After the first such section only.
    sed -i "0,/^\[Default Applications\]\$/{/^\[Default Applications\]\$/a $SCHEME_TYPE=$DESKTOP_ID
}" "$MIMEAPPS"
  fi
  update-desktop-database -q "$APPLICATIONS"
  echo "registered $DESKTOP_ID ($MODE): $SCHEME_TYPE opens $BUNDLE/bin/tolvek-desktop"
else
  xdg-desktop-menu uninstall --noupdate --mode $MODE "$DESKTOP_ID" 2>/dev/null || true
  rm -f "$APPLICATIONS/$DESKTOP_ID"
  icons uninstall
  forget_default
  [ -d "$APPLICATIONS" ] && update-desktop-database -q "$APPLICATIONS"
  echo "removed $DESKTOP_ID ($MODE)"
fi
