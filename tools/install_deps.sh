#!/usr/bin/env bash
# Installs what Kavro needs to build and test on Debian 12. Safe to run again.
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config zlib1g-dev libblkid-dev libgtest-dev googletest
      qt6-base-dev qt6-base-dev-tools libgl-dev clang clang-format libclang-rt-14-dev python3)
missing=()
for p in "${pkgs[@]}"; do dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p"); done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi
