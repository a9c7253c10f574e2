#!/usr/bin/env bash
# Installs everything the project needs to build and test on Debian 12 (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-program-options-dev libboost-filesystem-dev libboost-system-dev
  libboost-date-time-dev libboost-regex-dev
  libmsgpack-cxx-dev nlohmann-json3-dev
  zlib1g-dev libminizip-dev libexpat1-dev libssl-dev libsqlite3-dev uuid-dev
  libwxgtk3.2-dev xvfb xauth fonts-dejavu-core fonts-ipafont-gothic locales
  libproxy-dev libproxy1v5 libproxy1-plugin-webkit libglib2.0-dev
  libcups2-dev libxrandr-dev libx11-dev cups-daemon cups-client
  clang-14 libclang-rt-14-dev clang-format-14
  passwd procps tzdata
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The locales under which the GUI walks run (wxLocale::Init fails without them). locale-gen builds
# every locale that /etc/locale.gen names without a leading "#".
locales_wanted=(en_US.UTF-8 ja_JP.UTF-8 ar_EG.UTF-8)
regenerate=0
for l in "${locales_wanted[@]}"; do
  if ! locale -a 2>/dev/null | grep -qix "${l%%.*}.utf8"; then
    grep -qx "$l UTF-8" /etc/locale.gen || echo "$l UTF-8" >>/etc/locale.gen
    regenerate=1
  fi
done
if [ "$regenerate" -eq 1 ]; then
  locale-gen
fi
