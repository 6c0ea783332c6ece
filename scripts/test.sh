#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds everything and runs every test: the host build, the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the IA-32 image checks, the
# boots on the emulated chipset, the outside consumer of the package, and the
# host parts built and tested with GCC.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh

# The ci- presets are the developers' default and sanitize builds less what
# only a person at a debugger reads (see CMakePresets.json); the sanitizer
# build leaves the boots to the host build, where the same images boot.
# The three builds run at once: each one's last long compiles, which leave a
# core idle, overlap the others' work. Each writes its log into its build
# folder; the log of a build that fails is printed.
jobs=$(nproc)
presets=(ci-default ci-sanitize gcc)
for preset in "${presets[@]}"; do
  cmake --preset "$preset" >/dev/null
done
builds=()
for preset in "${presets[@]}"; do
  cmake --build --preset "$preset" -j "$jobs" >"build/$preset/build.log" 2>&1 &
  builds+=($!)
done
failed=0
for i in "${!presets[@]}"; do
  if wait "${builds[i]}"; then
    echo "built ${presets[i]}"
  else
    cat "build/${presets[i]}/build.log"
    echo "the build of ${presets[i]} failed" >&2
    failed=1
  fi
done
if [ "$failed" != 0 ]; then
  exit 1
fi
ctest --preset ci-default -j "$jobs"
ctest --preset ci-sanitize -j "$jobs"
# GCC's own warnings (it builds with warnings as errors) and the tests of its
# build; the format check is the same whatever the compiler.
ctest --preset gcc -j "$jobs" --label-exclude format
