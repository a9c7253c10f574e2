#!/usr/bin/env bash
# Installs everything the project needs to build and test on Debian 12 (run as root).
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  build-essential cmake ninja-build pkg-config git
  libgtest-dev libgmock-dev libbenchmark-dev
  libboost-dev libboost-program-options-dev
  libboost-date-time-dev  # the log-transmission plug-in's schedule
  libmsgpack-cxx-dev nlohmann-json3-dev
  rapidjson-dev  # the second JSON reader of the JSON fuzz target
  zlib1g-dev libminizip-dev libssl-dev libsqlite3-dev uuid-dev
  libwxgtk3.2-dev libgtk-3-dev xvfb fonts-dejavu-core fonts-ipafont-gothic locales
  wx3.2-i18n  # the toolkit's own texts (the OK of a box) in the screen's language
  libxcb1-dev  # the main program's display check (platform/display/)
  libfontconfig-dev  # the screens' face bound to an installed one (platform/fonts/)
  libpcre2-dev
  libproxy-dev libproxy1v5 libproxy1-plugin-webkit libglib2.0-dev
  # A desktop's proxy settings as the proxy tests make them: GNOME's schemas in dconf, written by
  # gsettings as the user through a bus of its own.
  gsettings-desktop-schemas dconf-gsettings-backend dconf-service libglib2.0-bin
  libcups2-dev libxrandr-dev libx11-dev cups-daemon cups-client
  libxtst-dev  # flow-driver types through XTest
  libxdamage-dev  # the first-screen benchmark sees each window's first drawing
  clang-14 libclang-rt-14-dev clang-format-14 lld  # lld: the faster linker (CMakeLists.txt)
  zip python3-minimal libarchive-tools p7zip-full  # archives of other tools for the extraction tests
  passwd procps tzdata
  # The notifier: libnotify for its balloons; its tests' tray host, desktop bus, notification
  # server for the screenshots and input.
  libnotify-dev trayer dbus-daemon dunst xdotool
  # The GUI tests' desktop: a reparenting window manager (testsupport/gui/window_manager.h), and
  # the accessibility interface through which flow-driver finds a window's texts
  # (testsupport/gui/accessibility_bus.h; dbus-send asks whether it is ready).
  openbox
  at-spi2-core libatspi2.0-dev dbus-bin
  # The desktop and init files the install places, checked by their own validators: the systemd
  # unit (systemd-analyze, systemctl --root), the menu and autostart entries, the polkit action
  # (xmllint against polkit's DTD; pkexec starts the program from the menu).
  systemd desktop-file-utils libxml2-utils policykit-1
  x11-utils  # xprop: the main job's test waits for the window manager
  # scripts/systemd-container-test.sh: a Debian 12 tree made by mmdebstrap, booted by systemd-nspawn.
  systemd-container mmdebstrap
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The languages of the wording: the toolkit's locale of a language (and with it the right-to-left
# layout of Arabic) can be set only where the system has that locale; the tests run under each.
locales_wanted=(en_US.UTF-8 ja_JP.UTF-8 ar_EG.UTF-8)
locales_missing=()
for l in "${locales_wanted[@]}"; do
  short=$(printf '%s' "$l" | sed 's/UTF-8$/utf8/')
  locale -a 2>/dev/null | grep -qx "$short" || locales_missing+=("$l")
done
if [ ${#locales_missing[@]} -gt 0 ]; then
  for l in "${locales_missing[@]}"; do
    grep -qx "$l UTF-8" /etc/locale.gen 2>/dev/null || printf '%s UTF-8\n' "$l" >>/etc/locale.gen
  done
  locale-gen
fi
