#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, when any is missing.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config git
  libgtk-3-dev libwebkit2gtk-4.1-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libfmt-dev libpng-dev libarchive-dev
  libx11-dev libxrandr-dev libxcomposite-dev libidn2-dev
  libx11-xcb-dev libxcb-randr0-dev libxcb-composite0-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus dbus-x11 xdotool openbox x11-utils iproute2 openssl curl jq
  attr acl clang-16 libclang-rt-16-dev minisign nodejs python3 imagemagick procps
  desktop-file-utils appstream xdg-utils libglib2.0-bin locales
)

# One dpkg-query for the whole list: a call per package costs seconds on every start of run.sh.
# Packages dpkg has never heard of are left out of its answer (and counted as missing).
declare -A installed=()
while read -r pkg status; do
  if [ "$status" = "install ok installed" ]; then installed[$pkg]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${PACKAGES[@]}" 2>/dev/null)
missing=()
for pkg in "${PACKAGES[@]}"; do
  [ -n "${installed[$pkg]:-}" ] || missing+=("$pkg")
done

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
if ((${#missing[@]})); then
  echo "deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The JSON scan is tested under a locale whose decimal mark is a comma.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "deps: making the locale de_DE.UTF-8"
  $SUDO localedef -i de_DE -f UTF-8 de_DE.UTF-8
fi
