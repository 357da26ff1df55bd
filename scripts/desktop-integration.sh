#!/usr/bin/env bash
# Registers an app bundle with the desktop, or removes it again:
#
#   desktop-integration.sh install   [--system] [BUNDLE]
#   desktop-integration.sh uninstall [--system] [BUNDLE]
#
# BUNDLE is the bundle folder (e.g. ~/.local/opt/tolvek-desktop or /opt/tolvek-desktop: a
# `cmake --install` prefix or an unpacked release). Left out, it is the bundle this script belongs
# to: every bundle carries it as lib/tolvek-desktop/desktop-integration.sh.
#
# install writes the desktop entry the desktop reads, with Exec naming BUNDLE/bin/tolvek-desktop
# as it is found now (so move the bundle, then install again), puts the bundle's icons into the
# hicolor theme, makes the entry the default handler of tolvek: links (x-scheme-handler/tolvek in
# mimeapps.list) and refreshes the desktop's caches; the dock badge names the same entry. It works
# for this user (XDG_DATA_HOME, XDG_CONFIG_HOME) or with --system for everyone (/usr/share,
# /etc/xdg; run it as root then). An update of the bundle keeps its place, so the entry stays right.
#
# uninstall takes back exactly what install added: the files it wrote, the folders it made, the
# mimeapps.list line (the handler it replaced comes back) and the section header it made. install
# records these as comment lines at the end of the entry it writes. A folder it made that holds
# other files by then is kept, and uninstall names it. The bundle is never changed.
# Needs update-desktop-database (Debian: desktop-file-utils); gtk-update-icon-cache when present.
set -euo pipefail

usage() { echo "usage: $0 install|uninstall [--system] [BUNDLE]" >&2; exit 2; }
fail() { echo "desktop-integration: $*" >&2; exit 1; }

ACTION=${1:-}; shift || true
case $ACTION in install|uninstall) ;; *) usage ;; esac
MODE=user
if [ "${1:-}" = "--system" ]; then MODE=system; shift; fi
[ $# -le 1 ] || usage
if [ $# = 1 ]; then
  BUNDLE=$(cd "$1" 2>/dev/null && pwd -P) || fail "no bundle at $1"
else
  # <bundle>/lib/tolvek-desktop/desktop-integration.sh
  HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
  BUNDLE=$(cd "$HERE/../.." && pwd -P)
  [ "$HERE" = "$BUNDLE/lib/tolvek-desktop" ] || usage
fi
PROGRAM="$BUNDLE/bin/tolvek-desktop"
[ -f "$PROGRAM" ] && [ -x "$PROGRAM" ] || fail "$BUNDLE is not a bundle: it has no bin/tolvek-desktop"
command -v update-desktop-database >/dev/null || fail "update-desktop-database is needed (Debian: desktop-file-utils)"

shopt -s nullglob
entries=("$BUNDLE"/share/applications/*.desktop)
[ ${#entries[@]} = 1 ] || fail "$BUNDLE/share/applications does not hold exactly one desktop entry"
DESKTOP_ID=$(basename "${entries[0]}")
ICON_NAME=${DESKTOP_ID%.desktop}
SCHEME_TYPE=x-scheme-handler/tolvek
OURS="$SCHEME_TYPE=$DESKTOP_ID"

if [ $MODE = user ]; then
  DATA=${XDG_DATA_HOME:-$HOME/.local/share}
  MIMEAPPS="${XDG_CONFIG_HOME:-$HOME/.config}/mimeapps.list"
else
  DATA=/usr/share
  MIMEAPPS=/etc/xdg/mimeapps.list
fi
APPLICATIONS="$DATA/applications"
HICOLOR="$DATA/icons/hicolor"
INSTALLED="$APPLICATIONS/$DESKTOP_ID"
MARK="# desktop-integration:"
for path in "$BUNDLE" "$DATA" "$MIMEAPPS"; do
  case $path in *$'\n'*|*$'\r'*) fail "a line break in $path cannot be written to a desktop entry" ;; esac
done

# What install added, one "<kind> <detail>" a line, in the order it was done: folder PATH,
# file PATH, cache-made (mimeinfo.cache), and one of mimeapps-file (the file), mimeapps-header
# (the section header and our line), mimeapps-added (our line), mimeapps-replaced LINE (our line
# in place of LINE).
RECORD=()

make_folder() { # path: made with its missing parents, each recorded
  local missing=() dir=$1
  while [ ! -d "$dir" ]; do missing=("$dir" "${missing[@]}"); dir=$(dirname "$dir"); done
  for dir in "${missing[@]}"; do mkdir "$dir"; RECORD+=("folder $dir"); done
}

put_file() { # source, destination
  [ -e "$2" ] || RECORD+=("file $2")
  cp "$1" "$2"
  chmod 644 "$2"
}

# mimeapps.list keeps what the user has; only our line, and the header when there was none, change.
HEADER='[Default Applications]'
set_default() {
  make_folder "$(dirname "$MIMEAPPS")"
  if [ ! -e "$MIMEAPPS" ]; then
    printf '%s\n%s\n' "$HEADER" "$OURS" >"$MIMEAPPS"
    RECORD+=(mimeapps-file)
    return
  fi
  local previous
  previous=$(HEADER=$HEADER TYPE="$SCHEME_TYPE=" awk '
    /^\[/ { section = ($0 == ENVIRON["HEADER"] && !seen); if (section) seen = 1 }
    section && index($0, ENVIRON["TYPE"]) == 1 { print; exit }' "$MIMEAPPS")
  if ! grep -qxF "$HEADER" "$MIMEAPPS"; then
    [ -z "$(tail -c 1 "$MIMEAPPS")" ] || printf '\n' >>"$MIMEAPPS"
    printf '%s\n%s\n' "$HEADER" "$OURS" >>"$MIMEAPPS"
    RECORD+=(mimeapps-header)
    return
  fi
  if [ -n "$previous" ]; then RECORD+=("mimeapps-replaced $previous"); else RECORD+=(mimeapps-added); fi
  edit_default "$previous" "$OURS"
}

# The lines go through the environment: awk -v would read backslashes in them as escapes.
edit_default() { # line to replace ("" = none: add after the header), new line ("" = remove)
  local out
  out=$(mktemp)
  HEADER=$HEADER OLD=$1 NEW=$2 awk '
    BEGIN { header = ENVIRON["HEADER"]; old = ENVIRON["OLD"]; new = ENVIRON["NEW"] }
    /^\[/ { section = ($0 == header && !seen); if (section) seen = 1 }
    section && old != "" && $0 == old && !done { done = 1; if (new != "") print new; next }
    { print }
    section && old == "" && $0 == header && !done { done = 1; print new }' "$MIMEAPPS" >"$out"
  rewrite "$out"
}

# Written in place: the file keeps its owner and mode, and stays a link when it is one.
rewrite() { # file with the new content, removed afterwards
  cat "$1" >"$MIMEAPPS"
  rm -f "$1"
}

# The header alone, with no line before the next section: the one install wrote.
drop_empty_header() {
  local out
  out=$(mktemp)
  HEADER=$HEADER awk '
    BEGIN { header = ENVIRON["HEADER"] }
    { lines[NR] = $0 }
    END {
      for (i = 1; i <= NR; i++) {
        if (!dropped && lines[i] == header && (i == NR || lines[i + 1] ~ /^\[/)) { dropped = 1; continue }
        print lines[i]
      }
    }' "$MIMEAPPS" >"$out"
  rewrite "$out"
}

# Desktop-entry Exec quoting: a path with a reserved character is quoted, and inside the quotes
# \ " ` $ take a backslash, which the key file's own escaping then doubles. Plain paths stay
# unquoted, as simple launchers (xdg-open on an unknown desktop) take Exec apart at blanks and
# cannot read quotes. (A % is refused before: see below.)
exec_value() {
  case $1 in
    *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]*)
      printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g')" ;;
    *) printf '%s' "$1" ;;
  esac
}

refresh() {
  update-desktop-database -q "$APPLICATIONS" 2>/dev/null || true
  if [ -f "$HICOLOR/index.theme" ] && command -v gtk-update-icon-cache >/dev/null; then
    gtk-update-icon-cache -q "$HICOLOR" 2>/dev/null || true
  fi
}

# The folders take_back could not remove, deepest first.
KEPT=()

# Whether a folder holds anything but folders that take_back kept.
holds_others() { # folder
  local entry kept
  for entry in "$1"/* "$1"/.*; do
    case ${entry##*/} in .|..) continue ;; esac
    for kept in "${KEPT[@]}"; do [ "$entry" != "$kept" ] || continue 2; done
    return 0
  done
  return 1
}

# Takes back, last first, what the record lines on standard input name.
take_back() {
  local lines=() line i kind detail refreshed=0
  while IFS= read -r line; do [ -z "$line" ] || lines+=("$line"); done
  for ((i = ${#lines[@]} - 1; i >= 0; i--)); do
    kind=${lines[i]%% *}
    detail=${lines[i]#* }
    case $kind in
      file) rm -f -- "$detail" ;;
      folder) rmdir -- "$detail" 2>/dev/null || [ ! -d "$detail" ] || KEPT+=("$detail") ;;
      cache-made)
        refresh; refreshed=1
        if [ "$(cat "$APPLICATIONS/mimeinfo.cache" 2>/dev/null)" = "[MIME Cache]" ]; then
          rm -f "$APPLICATIONS/mimeinfo.cache"
        fi ;;
      mimeapps-*)
        [ -f "$MIMEAPPS" ] || continue
        case $kind in
          mimeapps-replaced) edit_default "$OURS" "$detail" ;;
          *) edit_default "$OURS" "" ;;
        esac
        [ $kind = mimeapps-added ] || [ $kind = mimeapps-replaced ] || drop_empty_header
        if [ $kind = mimeapps-file ] && ! grep -q '[^[:space:]]' "$MIMEAPPS"; then rm -f "$MIMEAPPS"; fi ;;
    esac
  done
  if [ $refreshed = 0 ] && [ -d "$APPLICATIONS" ]; then refresh; fi
}

recorded() { [ -f "$INSTALLED" ] && sed -n "s/^$MARK //p" "$INSTALLED"; }

if [ "$ACTION" = uninstall ]; then
  if [ ! -f "$INSTALLED" ]; then
    echo "nothing to remove: $DESKTOP_ID is not registered ($MODE)"
    exit 0
  fi
  record=$(recorded)
  # An entry without a record was not written by this script: only the entry itself goes.
  [ -n "$record" ] || record="file $INSTALLED"
  take_back <<<"$record"
  if [ ${#KEPT[@]} = 0 ]; then
    echo "removed $DESKTOP_ID ($MODE) and everything its install added"
    exit 0
  fi
  echo "removed $DESKTOP_ID ($MODE) and what its install added, but for folders that hold other files"
  # A folder kept only for a kept folder inside it goes unnamed: the innermost one says it.
  for dir in "${KEPT[@]}"; do
    ! holds_others "$dir" || echo "kept $dir: it holds other files"
  done
  exit 0
fi

# The format writes a % in Exec as %%, but GLib looks for the program before it reads that, so
# gio and the desktops built on it could never start such an entry.
case $PROGRAM in
  *%*) fail "desktop launchers cannot start a program whose path holds a %: move the bundle out of $BUNDLE" ;;
esac
# install: an earlier install of this entry is taken back first, so its record stays whole.
if [ -f "$INSTALLED" ]; then
  record=$(recorded)
  [ -z "$record" ] || take_back <<<"$record"
fi
STAGE=$(mktemp -d)
finished=0
on_exit() {
  # A failed install takes back what it had done.
  [ $finished = 1 ] || printf '%s\n' "${RECORD[@]:-}" | take_back
  rm -rf "$STAGE"
}
trap on_exit EXIT

make_folder "$APPLICATIONS"
[ -e "$APPLICATIONS/mimeinfo.cache" ] || RECORD+=(cache-made)
for png in "$BUNDLE"/share/icons/hicolor/*/apps/"$ICON_NAME".png; do
  size=$(basename "$(dirname "$(dirname "$png")")")
  make_folder "$HICOLOR/$size/apps"
  put_file "$png" "$HICOLOR/$size/apps/$ICON_NAME.png"
done
set_default

EXEC=$(exec_value "$PROGRAM")
EXEC="Exec=$EXEC %u" awk '/^Exec=/ && !done { print ENVIRON["EXEC"]; done = 1; next } { print }' "${entries[0]}" >"$STAGE/$DESKTOP_ID"
RECORD+=("file $INSTALLED")
{
  echo
  echo "# Written by desktop-integration.sh for $BUNDLE; its uninstall takes back:"
  for line in "${RECORD[@]}"; do printf '%s %s\n' "$MARK" "$line"; done
} >>"$STAGE/$DESKTOP_ID"
cp "$STAGE/$DESKTOP_ID" "$INSTALLED"
chmod 644 "$INSTALLED"
refresh
finished=1
echo "registered $DESKTOP_ID ($MODE): $SCHEME_TYPE opens $PROGRAM"
