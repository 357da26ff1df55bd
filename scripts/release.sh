#!/usr/bin/env bash
# Makes a release from a build: what the installed programs' updater downloads and checks.
#
#   scripts/release.sh --build DIR --secret-key FILE --base-url URL --out DIR [--notes TEXT]
#
# Writes to the output folder:
#   tolvek-desktop-<version>-linux-<arch>.tar.gz          the bundle (`cmake --install` of the build)
#                                                         as a gzip'd ustar archive of one folder
#   tolvek-desktop-<version>-linux-<arch>.tar.gz.minisig  its minisign signature; the trusted
#                                                         comment names the version
#                                                         ("timestamp:<s>\tfile:<name>\tversion:<v>")
#   latest.json                                           the manifest for the updater endpoint:
#                                                         version, pub_date, notes and the entries
#                                                         linux-<arch>-app and linux-<arch>
# The version, the bundle id and the public key are the ones compiled into the build. The release
# is refused (nothing is left in the output folder) when the build's public key does not verify
# the signature just made: installed copies of that build could never take a later release.
# minisign asks for the secret key's password, if it has one.
set -euo pipefail

usage() { echo "usage: $0 --build DIR --secret-key FILE --base-url URL --out DIR [--notes TEXT]" >&2; exit 2; }
fail() { echo "release: $*" >&2; exit 1; }

BUILD="" SECRET="" BASE_URL="" OUT="" NOTES=""
while [ $# -gt 0 ]; do
  case $1 in
    --build) BUILD=${2:?}; shift 2 ;;
    --secret-key) SECRET=${2:?}; shift 2 ;;
    --base-url) BASE_URL=${2:?}; shift 2 ;;
    --out) OUT=${2:?}; shift 2 ;;
    --notes) NOTES=${2?}; shift 2 ;;
    *) usage ;;
  esac
done
[ -n "$BUILD" ] && [ -n "$SECRET" ] && [ -n "$BASE_URL" ] && [ -n "$OUT" ] || usage
for tool in cmake minisign tar gzip base64 python3; do
  command -v "$tool" >/dev/null || fail "$tool is needed"
done
[ -f "$SECRET" ] || fail "no secret key at $SECRET"

BUILD=$(cd "$BUILD" && pwd)
HEADER="$BUILD/config/include/config/app_config_data.h"
PROGRAM="$BUILD/src/main/tolvek-desktop"
[ -f "$HEADER" ] && [ -x "$PROGRAM" ] || fail "$BUILD is not a finished build (build it first)"
# What the program was compiled with.
compiled() { sed -n "s/^inline constexpr std::string_view $1 = \"\(.*\)\";\$/\1/p" "$HEADER"; }
VERSION=$(compiled VERSION)
BUNDLE_ID=$(compiled BUNDLE_IDENTIFIER)
PUBKEY=$(compiled UPDATER_PUBKEY)
[ -n "$VERSION" ] && [ -n "$BUNDLE_ID" ] && [ -n "$PUBKEY" ] || fail "cannot read the build's configuration"
# The header must be the one this program was built from.
grep -aqF "$PUBKEY" "$PROGRAM" || fail "the program in $BUILD was not built with its configuration header; rebuild it"
[[ $VERSION =~ ^[0-9A-Za-z.+-]+$ ]] || fail "the build's version is not a plain version: $VERSION"

ARCH=$(uname -m)
NAME="tolvek-desktop-$VERSION-linux-$ARCH.tar.gz"
OUT=$(realpath -m "$OUT") # made only once the release is signed and checked
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The bundle, as `cmake --install` lays it out, in a folder of its own.
cmake --install "$BUILD" --strip --prefix "$WORK/stage/tolvek-desktop" >/dev/null
tar --format=ustar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@"${SOURCE_DATE_EPOCH:-$(date +%s)}" \
  -C "$WORK/stage" -cf "$WORK/package.tar" tolvek-desktop
gzip -n -9 -c "$WORK/package.tar" >"$WORK/$NAME"

TIMESTAMP=$(date +%s)
minisign -S -s "$SECRET" -m "$WORK/$NAME" -x "$WORK/$NAME.minisig" \
  -t "$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$TIMESTAMP" "$NAME" "$VERSION")" >/dev/null

# The public key compiled into the build must take this signature.
base64 -d <<<"$PUBKEY" >"$WORK/build.pub" 2>/dev/null || fail "the build's public key is not base64"
if ! minisign -V -q -p "$WORK/build.pub" -m "$WORK/$NAME" -x "$WORK/$NAME.minisig" >/dev/null 2>&1; then
  fail "the secret key is not the pair of the public key compiled into $BUILD; nothing was released"
fi

python3 - "$WORK/latest.json" "$VERSION" "$NOTES" "$BASE_URL" "$NAME" "$WORK/$NAME.minisig" "linux-$ARCH" <<'EOF'
import base64, datetime, json, sys
out, version, notes, base_url, name, signature_file, platform = sys.argv[1:]
with open(signature_file, "rb") as f:
    signature = base64.b64encode(f.read()).decode("ascii")
entry = {"url": base_url.rstrip("/") + "/" + name, "signature": signature}
manifest = {
    "version": version,
    "notes": notes,
    "pub_date": datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ"),
    "platforms": {platform + "-app": entry, platform: entry},
}
with open(out, "w", encoding="utf-8") as f:
    json.dump(manifest, f, indent=2)
    f.write("\n")
EOF

mkdir -p "$OUT"
mv -f "$WORK/$NAME" "$WORK/$NAME.minisig" "$WORK/latest.json" "$OUT/"
echo "release $VERSION of $BUNDLE_ID: $OUT/$NAME, $OUT/$NAME.minisig, $OUT/latest.json"
