#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Installs what the build needs, builds engine-boot and boots the module on the
# simulated platform. Arguments go to engine-boot, e.g.
#   scripts/boot.sh --scenario stays-initializing --trace
#   scripts/boot.sh --list-scenarios
# The exit code is engine-boot's: 0 when the run ended as expected, 1 when it
# did not, 2 for bad input or a report that could not be written; 3 when the
# build failed (its log is printed).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh >&2

log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset default && cmake --build --preset default --target engine-boot; } >"$log" 2>&1; then
  cat "$log" >&2
  exit 3
fi
build/default/tools/engine-boot/engine-boot "$@"
