#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs what the build, the tests and the simulated boot need, when missing.
# Runs apt-get as root (directly, or through sudo when available).
set -euo pipefail

packages=(
  # build and host tests
  cmake ninja-build gcc g++ clang libclang-rt-14-dev lld llvm clang-format python3
  libgtest-dev libgmock-dev libbenchmark-dev
  # the IA-32 fuzz targets: a 32-bit C library and C++ runtime
  g++-multilib
  # host tools
  libcli11-dev
  nlohmann-json3-dev
  libtomlplusplus-dev
  # boots on the emulated chipset and under the firmware's PEI Core
  qemu-system-x86
  ovmf-ia32
  ovmf
  uefitool-cli
  # trace files read back by programs nobody here wrote
  gtkwave
  libxml2-utils
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)
echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
