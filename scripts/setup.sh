#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the program need.
# Safe to run again: apt-get skips what is already installed.
set -euo pipefail
packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev
  nlohmann-json3-dev libtomlplusplus-dev libfmt-dev libicu-dev
  libcpp-httplib-dev libsndfile1-dev libexpected-dev libssl-dev
  ffmpeg espeak-ng fonts-lohit-deva fonts-dejavu-core fontconfig
  python3 python3-opencv opencv-data python3-numpy g++-mingw-w64-x86-64 clang
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
