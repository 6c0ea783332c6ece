#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds everything and runs every test: the host build, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the IA-32 image checks, the
# boots on the emulated chipset, the outside consumer of the package, and the
# host parts built and tested with GCC.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# The ci- presets are the developers' default, sanitize and GCC builds less
# what the test command has no use for (debug information, optimized test
# sources: see CMakePresets.json); the sanitizer build leaves the boots to the
# host build, where the same images boot.
jobs=$(nproc)
# The tests' Python scripts run on the interpreter install-deps.sh installed:
# a version manager's shim found first on PATH costs about a fifth of a
# second a call, and the build and tests make about a hundred.
python=()
if [ -x /usr/bin/python3 ]; then
  python=(-DENGINE_PYTHON=/usr/bin/python3)
fi
for preset in ci-default ci-sanitize ci-gcc; do
  cmake --preset "$preset" "${python[@]}" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
done
ctest --preset ci-default -j "$jobs"
ctest --preset ci-sanitize -j "$jobs"
# GCC's own warnings (it builds with warnings as errors) and the tests of its
# build; the format check is the same whatever the compiler.
ctest --preset ci-gcc -j "$jobs" --label-exclude format
