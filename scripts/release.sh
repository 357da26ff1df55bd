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
#   tolvek-desktop-<version>-linux-<arch>.pub             the minisign public-key file of the key
#                                                         compiled into the build, which checks that
#                                                         signature: `minisign -V -p` takes it
#   latest.json                                           the manifest for the updater endpoint:
#                                                         version, pub_date, notes and the entries
#                                                         linux-<arch>-app and linux-<arch>
# The version, the bundle id and the public key are the ones compiled into the build. The release
# is refused (nothing is left in the output folder) when the build's public key does not verify
# the signature just made: installed copies of that build could never take a later release.
# minisign asks for the secret key's password, if it has one.
# Every mistake in the options is answered with one line and a non-zero status before any work:
# a missing or unknown option, a build folder that is not a finished build, a secret key that is
# not a minisign secret key, a --base-url that is not https://, an --out that cannot be written or
# already holds a release of this version. A bundle without a Node.js runtime or worker bundle is
# released with a warning (its local worker cannot start).
set -euo pipefail

USAGE="usage: release.sh --build DIR --secret-key FILE --base-url URL --out DIR [--notes TEXT]"
fail() { echo "release: $*" >&2; exit 1; }
[ $# -gt 0 ] || { echo "$USAGE" >&2; exit 2; }

BUILD="" SECRET="" BASE_URL="" OUT="" NOTES=""
while [ $# -gt 0 ]; do
  case $1 in
    --build|--secret-key|--base-url|--out|--notes)
      [ $# -ge 2 ] || fail "$1 needs a value ($USAGE)"
      case $1 in
        --build) BUILD=$2 ;;
        --secret-key) SECRET=$2 ;;
        --base-url) BASE_URL=$2 ;;
        --out) OUT=$2 ;;
        --notes) NOTES=$2 ;;
      esac
      shift 2 ;;
    *) fail "unknown option: $1 ($USAGE)" ;;
  esac
done
for option in --build:"$BUILD" --secret-key:"$SECRET" --base-url:"$BASE_URL" --out:"$OUT"; do
  [ -n "${option#*:}" ] || fail "${option%%:*} is missing or empty ($USAGE)"
done
for tool in cmake minisign tar gzip base64 python3; do
  command -v "$tool" >/dev/null || fail "$tool is needed"
done

[ -d "$BUILD" ] || fail "--build $BUILD is not a folder"
BUILD=$(cd "$BUILD" && pwd)
HEADER="$BUILD/config/include/config/app_config_data.h"
PROGRAM="$BUILD/src/main/tolvek-desktop"
[ -f "$HEADER" ] && [ -x "$PROGRAM" ] || fail "--build $BUILD is not a finished build (build it first)"

# A minisign secret key file: a comment line, then base64 of 158 bytes starting with "Ed"; a public
# key file has 42 such bytes.
[ -f "$SECRET" ] && [ -r "$SECRET" ] || fail "--secret-key $SECRET is not a readable file"
key_line=$(sed -n 2p "$SECRET" | head -c 4096 | tr -d '\0' || true)
key_size=$(base64 -d <<<"$key_line" 2>/dev/null | wc -c || true)
key_kind=$(base64 -d <<<"$key_line" 2>/dev/null | head -c 4 | tr -c 'A-Za-z' '_' || true)
case $key_kind:$key_size in
  EdSc:158) ENCRYPTED=1 ;;
  Ed*:158) ENCRYPTED=0 ;;
  Ed*:42) fail "--secret-key $SECRET is a public key; give the secret key it was made with (minisign -G writes both)" ;;
  *) fail "--secret-key $SECRET is not a minisign secret key" ;;
esac

[[ $BASE_URL =~ ^https://[^/?#[:space:]]+ ]] || fail "--base-url must be an https:// address: $BASE_URL"

OUT=$(realpath -m "$OUT")
if [ -e "$OUT" ]; then
  [ -d "$OUT" ] || fail "--out $OUT is not a folder"
  [ -w "$OUT" ] || fail "--out $OUT cannot be written"
else
  parent=$(dirname "$OUT")
  while [ ! -e "$parent" ]; do parent=$(dirname "$parent"); done
  [ -d "$parent" ] && [ -w "$parent" ] || fail "--out $OUT cannot be made: $parent is not a folder that can be written"
fi

# What the program was compiled with.
compiled() { sed -n "s/^inline constexpr std::string_view $1 = \"\(.*\)\";\$/\1/p" "$HEADER"; }
VERSION=$(compiled VERSION)
BUNDLE_ID=$(compiled BUNDLE_IDENTIFIER)
PUBKEY=$(compiled UPDATER_PUBKEY)
[ -n "$VERSION" ] && [ -n "$BUNDLE_ID" ] && [ -n "$PUBKEY" ] || fail "cannot read the configuration of the build in $BUILD"
# The header must be the one this program was built from.
grep -aqF "$PUBKEY" "$PROGRAM" || fail "the program in $BUILD was not built with its configuration header; rebuild it"
[[ $VERSION =~ ^[0-9A-Za-z.+-]+$ ]] || fail "the build's version is not a plain version: $VERSION"

ARCH=$(uname -m)
NAME="tolvek-desktop-$VERSION-linux-$ARCH.tar.gz"
PUBLIC="tolvek-desktop-$VERSION-linux-$ARCH.pub"
for file in "$NAME" "$NAME.minisig" "$PUBLIC"; do
  [ ! -e "$OUT/$file" ] || fail "--out $OUT already holds a release of $VERSION ($file); nothing was written"
done
WORK=$(mktemp -d) # --out is written only once the release is signed and checked
trap 'rm -rf "$WORK"' EXIT

# The bundle, as `cmake --install` lays it out, in a folder of its own.
STAGED="$WORK/stage/tolvek-desktop"
cmake --install "$BUILD" --strip --prefix "$STAGED" >"$WORK/install.log" 2>&1 \
  || fail "cmake --install $BUILD failed: $(tail -n 1 "$WORK/install.log")"
RESOURCES="$STAGED/lib/tolvek-desktop"
WARNINGS=()
if [ ! -x "$STAGED/bin/node" ] && [ ! -x "$RESOURCES/binaries/node" ]; then
  WARNINGS+=("the bundle has no Node.js runtime (configure the build with -DTOLVEK_NODE_RUNTIME=...): its local worker cannot start")
fi
if [ ! -f "$RESOURCES/dorvin-worker/bundle/dist/index.js" ]; then
  WARNINGS+=("the bundle has no worker bundle (configure the build with -DTOLVEK_WORKER_BUNDLE=...): its local worker cannot start")
fi
tar --format=ustar --sort=name --owner=0 --group=0 --numeric-owner --mtime=@"${SOURCE_DATE_EPOCH:-$(date +%s)}" \
  -C "$WORK/stage" -cf "$WORK/package.tar" tolvek-desktop
gzip -n -9 -c "$WORK/package.tar" >"$WORK/$NAME"

TIMESTAMP=$(date +%s)
COMMENT=$(printf 'timestamp:%s\tfile:%s\tversion:%s' "$TIMESTAMP" "$NAME" "$VERSION")
if [ $ENCRYPTED = 1 ]; then
  # Its password prompt goes to standard error.
  minisign -S -s "$SECRET" -m "$WORK/$NAME" -x "$WORK/$NAME.minisig" -t "$COMMENT" >/dev/null \
    || fail "minisign could not sign with $SECRET"
else
  minisign -S -s "$SECRET" -m "$WORK/$NAME" -x "$WORK/$NAME.minisig" -t "$COMMENT" >/dev/null 2>"$WORK/sign.log" \
    || fail "minisign could not sign with $SECRET: $(grep -v '^$' "$WORK/sign.log" | tail -n 1)"
fi

# The public key compiled into the build must take this signature.
base64 -d <<<"$PUBKEY" >"$WORK/$PUBLIC" 2>/dev/null || fail "the build's public key is not base64"
if ! minisign -V -q -p "$WORK/$PUBLIC" -m "$WORK/$NAME" -x "$WORK/$NAME.minisig" >/dev/null 2>&1; then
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

for warning in "${WARNINGS[@]}"; do echo "release: warning: $warning" >&2; done
mkdir -p "$OUT" || fail "cannot make --out $OUT"
mv -f "$WORK/$NAME" "$WORK/$NAME.minisig" "$WORK/$PUBLIC" "$WORK/latest.json" "$OUT/"
echo "release $VERSION of $BUNDLE_ID: $OUT/$NAME, $OUT/$NAME.minisig, $OUT/$PUBLIC, $OUT/latest.json"
