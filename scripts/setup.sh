#!/usr/bin/env bash
# Installs every Debian package the build and the tests need that is not installed yet.
# Idempotent: on a machine that has them all it changes nothing. Needs root for apt-get.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ pkg-config binutils
  libjsoncpp-dev rapidjson-dev libsimpleini-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  libxml2-utils python3-jsonschema chromium
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO="sudo"
  else
    echo "setup: missing packages (${missing[*]}) and not root; run as root" >&2
    exit 1
  fi
fi

echo "setup: installing ${missing[*]}"
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
