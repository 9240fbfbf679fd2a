#!/usr/bin/env bash
# Brings a fresh Debian machine what the build and the tests need.
# Idempotent: when every package is present it only checks and returns.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libboost-dev libboost-thread-dev libboost-date-time-dev
  libboost-program-options-dev libboost-locale-dev libboost-regex-dev
  libboost-system-dev
  libssl-dev openssl libpq-dev libargon2-dev argon2 libcurl4-openssl-dev
  libopus-dev zlib1g-dev libjsoncpp-dev libwebsocketpp-dev libutfcpp-dev
  libmsgsl-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  postgresql postgresql-contrib python3 python3-cryptography
  ffmpeg libxml2-utils wamerican
  opus-tools sox tshark espeak-ng
  coturn
  libzvbi-dev
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether to install dumpcap setuid; the tests only read files.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
