#!/usr/bin/env bash
# Installs the system packages the build, the tests and the simulators need.
# Idempotent: only missing packages are installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build lld pkg-config git ccache
  libcurl4-openssl-dev libssl-dev openssl curl zlib1g-dev
  libusb-1.0-0-dev libhidapi-dev libudev-dev
  libzmq3-dev libczmq-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  iproute2 umockdev libumockdev-dev socat
  libcpp-httplib-dev nlohmann-json3-dev
  python3 python3-crcmod python3-zmq python3-dev python3-pytest pybind11-dev
  lpc21isp imx-usb-loader
  dpkg-dev man-db go-md2man
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
