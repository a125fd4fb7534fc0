#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need, only when
# one of them is missing. Run as root (or with sudo available).
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl1-mesa-dev libxkbcommon-dev
  libpcsclite-dev pcscd vsmartcard-vpcd
  libxlsxwriter-dev liborcus-dev libixion-dev libboost-dev
  libudev-dev zlib1g-dev
  libgtest-dev libgmock-dev
  fonts-wqy-microhei qt6-translations-l10n xvfb xauth
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
