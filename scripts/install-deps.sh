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
  libmsgsl-dev help2man
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev lld
  postgresql postgresql-contrib python3 python3-cryptography python3-websockets python3-botocore
  ffmpeg libxml2-utils wamerican
  opus-tools sox tshark espeak-ng
  coturn
  libzvbi-dev
  flite pocketsphinx-en-us python3-pocketsphinx python3-sphinxbase
  apertium apertium-eng-spa locales
  nodejs
)

# The Microsoft recogniser's speech SDK child: npm packages at the versions
# of the lock file beside its script, installed once here, never at run time.
npm_folders=(tarrow/providers/tulo/microsoft/speechsdk)

# The translation tests speak English and Spanish.
locales=(en_US.UTF-8 es_ES.UTF-8)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

SUDO=""
[[ $(id -u) -eq 0 ]] || SUDO="sudo"

# Generates the locales not yet there (locale -a spells them "en_US.utf8").
ensure_locales() {
  local wanted=() l
  for l in "${locales[@]}"; do
    locale -a 2>/dev/null | grep -qx "${l%.UTF-8}.utf8" || wanted+=("$l")
  done
  ((${#wanted[@]} == 0)) && return 0
  for l in "${wanted[@]}"; do
    grep -qx "$l UTF-8" /etc/locale.gen || echo "$l UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
  done
  $SUDO locale-gen >/dev/null
}

# npm comes with some nodejs builds and is Debian's own package otherwise.
command -v npm >/dev/null 2>&1 || {
  status=$(dpkg-query -W -f='${Status}' npm 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=(npm)
}

# Installs each folder's lock file unless its node_modules was installed from it.
ensure_npm_packages() {
  local root folder
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
  for folder in "${npm_folders[@]}"; do
    local dir="$root/$folder"
    # npm ci writes node_modules/.package-lock.json after the lock file it installed.
    [[ "$dir/node_modules/.package-lock.json" -nt "$dir/package-lock.json" ]] && continue
    echo "installing npm packages in $folder"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  done
}

if ((${#missing[@]} == 0)); then
  ensure_locales
  ensure_npm_packages
  exit 0
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# tshark asks whether to install dumpcap setuid; the tests only read files.
echo "wireshark-common wireshark-common/install-setuid boolean false" | $SUDO debconf-set-selections
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
ensure_locales
ensure_npm_packages
