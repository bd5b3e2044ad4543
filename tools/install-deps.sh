#!/usr/bin/env bash
# Installs every Debian package the build, the program and the tests need.
# Safe to run again: packages already present are skipped without touching apt.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev
  libssl-dev libcurl4-openssl-dev nlohmann-json3-dev libarchive-dev libsodium-dev libicu-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libbrotli-dev brotli
  libayatana-appindicator3-dev libnotify-dev libsecret-1-dev libxss-dev libx11-dev
  bubblewrap blender
  python3 openssl curl python3-dbus python3-gi
  gnome-keyring dbus dbus-x11 libsecret-tools
  xvfb xauth xdotool x11-utils dunst imagemagick
  at-spi2-core gir1.2-atspi-2.0
  chromium
  minisign
  libarchive-tools
  locales
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js may come from elsewhere than Debian; only ask apt for it when it is absent.
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=120 update
"${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=120 install -y --no-install-recommends "${missing[@]}"
