#!/usr/bin/env bash
# scripts/release.sh answers each mistake in its options with one plain line on standard error and
# a non-zero status, and leaves nothing behind: --out is neither made nor changed, and its
# temporary folder is gone. A finished build is needed for the checks that read it; releasing
# with a fresh key (not the pair of the build's public key) is refused after signing, also
# without a trace. The releases themselves are made in tests/e2e/update.sh.
#
#   tests/packaging/release.sh <build folder> <source folder>
set -uo pipefail

BUILD=$(cd "${1:?usage: release.sh <build folder> <source folder>}" && pwd)
SRC=$(cd "${2:?usage: release.sh <build folder> <source folder>}" && pwd)
VERSION=$(sed -n 's/^inline constexpr std::string_view VERSION = "\(.*\)";$/\1/p' \
  "$BUILD/config/include/config/app_config_data.h")
NAME="tolvek-desktop-$VERSION-linux-$(uname -m).tar.gz"
PUBLIC="tolvek-desktop-$VERSION-linux-$(uname -m).pub"

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
. "$(dirname "$0")/../support/checks.sh"

minisign -G -W -p "$WORK/key.pub" -s "$WORK/key.sec" >/dev/null 2>&1
head -c 300 /dev/urandom >"$WORK/noise"
mkdir -p "$WORK/not-a-build" "$WORK/taken" "$WORK/key-taken"
touch "$WORK/a-file"
echo "an earlier package" >"$WORK/taken/$NAME"
cp "$WORK/key.pub" "$WORK/key-taken/$PUBLIC"

OUT="$WORK/out"
before_taken=$(ls -l --time-style=full-iso "$WORK/taken"; cat "$WORK/taken/$NAME")

# The options of a good release, with one option's value replaced: sets OPTIONS.
with() { # option, value
  OPTIONS=(--build "$BUILD" --secret-key "$WORK/key.sec" --base-url https://releases.test/desktop --out "$OUT")
  local i
  for ((i = 0; i < ${#OPTIONS[@]}; i += 2)); do
    [ "${OPTIONS[i]}" != "$1" ] || OPTIONS[i + 1]=$2
  done
}

attempt() { # what is wrong, the start of the one line expected, the options...
  local what=$1 expected=$2 status
  shift 2
  mkdir -p "$WORK/tmp"
  TMPDIR="$WORK/tmp" bash "$SRC/scripts/release.sh" "$@" >"$WORK/out.log" 2>"$WORK/err.log"
  status=$?
  check "$what: refused (status $status)" test $status != 0
  check "$what: one line on standard error, nothing on standard output ($(head -c 300 "$WORK/err.log"))" \
    test "$(wc -l <"$WORK/err.log")" = 1 -a ! -s "$WORK/out.log"
  check "$what: the line says what is wrong" grep -qF -- "$expected" "$WORK/err.log"
  check "$what: --out is not made and no temporary folder is left" \
    test ! -e "$OUT" -a -z "$(ls -A "$WORK/tmp")"
}

with --out "$OUT"
good=("${OPTIONS[@]}")
attempt "no options" "usage: release.sh --build DIR"
attempt "an option without its value" "release: --notes needs a value" "${good[@]}" --notes
attempt "an unknown option" "release: unknown option: --sign" "${good[@]}" --sign x
attempt "a missing option" "release: --out is missing or empty" "${good[@]:0:6}"
with --base-url ""
attempt "an empty option" "release: --base-url is missing or empty" "${OPTIONS[@]}"
with --build "$WORK/nope"
attempt "a build folder that is not there" "release: --build $WORK/nope is not a folder" "${OPTIONS[@]}"
with --build "$WORK/not-a-build"
attempt "a folder that is no build" "release: --build $WORK/not-a-build is not a finished build" "${OPTIONS[@]}"
with --secret-key "$WORK/none"
attempt "a secret key that is not there" "release: --secret-key $WORK/none is not a readable file" "${OPTIONS[@]}"
with --secret-key "$WORK/key.pub"
attempt "the public key as the secret key" "release: --secret-key $WORK/key.pub is a public key" "${OPTIONS[@]}"
with --secret-key "$WORK/noise"
attempt "noise as the secret key" "release: --secret-key $WORK/noise is not a minisign secret key" "${OPTIONS[@]}"
with --base-url http://releases.test/desktop
attempt "an http base address" "release: --base-url must be an https:// address: http://releases.test/desktop" "${OPTIONS[@]}"
with --base-url https:///desktop
attempt "a base address without a host" "release: --base-url must be an https:// address: https:///desktop" "${OPTIONS[@]}"
with --out "$WORK/a-file"
attempt "an --out that is a file" "release: --out $WORK/a-file is not a folder" "${OPTIONS[@]}"
with --out "$WORK/a-file/out"
attempt "an --out under a file" "release: --out $WORK/a-file/out cannot be made" "${OPTIONS[@]}"
with --out "$WORK/taken"
attempt "an --out holding this version" \
  "release: --out $WORK/taken already holds a release of $VERSION ($NAME); nothing was written" "${OPTIONS[@]}"
with --out "$WORK/key-taken"
attempt "an --out holding this version's public key" \
  "release: --out $WORK/key-taken already holds a release of $VERSION ($PUBLIC); nothing was written" "${OPTIONS[@]}"
check "the public key in --out is untouched" cmp -s "$WORK/key.pub" "$WORK/key-taken/$PUBLIC"
attempt "a secret key that is not the build's pair" \
  "release: the secret key is not the pair of the public key compiled into $BUILD; nothing was released" "${good[@]}"
check "the earlier package in --out is untouched" \
  test "$(ls -l --time-style=full-iso "$WORK/taken"; cat "$WORK/taken/$NAME")" = "$before_taken"

[ "$failures" = 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "all release checks passed"
