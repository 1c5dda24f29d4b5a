#!/usr/bin/env bash
# Installs every package the server, its tests and its benchmarks need on
# Debian 12, then builds. Run as root, or as a user with sudo (asked for
# only when packages are missing).
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  g++ cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev
  libssl-dev libfmt-dev libpqxx-dev libpq-dev libcurl4-openssl-dev libnghttp2-dev
  liburing-dev libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libfuzzer-16-dev libclang-rt-16-dev llvm-16 clang-format-14
  postgresql-15 postgresql-client-15
  python3 python3-websockets python3-requests
  openssl procps iproute2 util-linux
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  # Installing is the one step that needs root: as root it runs as it is,
  # as another user through sudo.
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then
    command -v sudo >/dev/null || {
      echo "setup.sh: missing packages: ${missing[*]}; run as root, or as a user with sudo" >&2
      exit 1
    }
    SUDO=sudo
  fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Let ccache share objects between checkouts in different folders (CI builds
# a fresh clone beside the working tree).
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

BUILD_DIR=${BUILD_DIR:-build}
BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" ${CMAKE_EXTRA_ARGS:-}
cmake --build "$BUILD_DIR" -j "$(nproc)"
