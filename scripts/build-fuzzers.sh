#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Builds the fuzz targets as a distributed fuzzing service's build step does,
# from the variables such a service sets:
#
#   CC, CXX              the compilers
#   CFLAGS, CXXFLAGS     their flags: the sanitizer and the coverage the engine needs
#   LIB_FUZZING_ENGINE   the fuzzing engine to link with, a flag (-fsanitize=fuzzer) or a library
#   OUT                  where the targets go, each with <target>_seed_corpus.zip beside it
#   SRC                  (optional) the source tree; by default the one holding this script
#   WORK                 (optional) the build folder; by default $OUT/.engine-fuzz-build
#
# The targets are message_fuzzer, entry_fuzzer and counter_fuzzer: the module
# and the host platform's models built with the given flags, linked with the
# given engine. FUZZ_TARGETS="message counter" builds some of them only.
set -euo pipefail

for variable in CC CXX CFLAGS CXXFLAGS LIB_FUZZING_ENGINE OUT; do
  if [ -z "${!variable+set}" ]; then
    echo "build-fuzzers.sh: $variable is not set (the fuzzing service's build sets it)" >&2
    exit 2
  fi
done
SRC="${SRC:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
WORK="${WORK:-$OUT/.engine-fuzz-build}"
targets=(${FUZZ_TARGETS:-message entry counter})
mkdir -p "$OUT" "$WORK"

generator=()
command -v ninja > /dev/null && generator=(-G Ninja)
# A unity build, as the presets make: each library's sources compiled as one
# (the check in ctest takes a third less CPU time so).
cmake -S "$SRC" -B "$WORK" "${generator[@]}" -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$CXXFLAGS" -DCMAKE_UNITY_BUILD=ON \
  -DENGINE_FUZZ=ON -DENGINE_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" \
  -DENGINE_TESTS=OFF -DENGINE_TOOLS=OFF -DENGINE_BENCHMARKS=OFF -DENGINE_IMAGE=OFF -DENGINE_INSTALL=OFF \
  > "$WORK/configure.log" || { cat "$WORK/configure.log" >&2; exit 1; }
names=()
for target in "${targets[@]}"; do
  names+=("$target-fuzzer")
done
cmake --build "$WORK" --target "${names[@]}" -j "${FUZZ_JOBS:-$(nproc)}" > "$WORK/build.log" ||
  { tail -50 "$WORK/build.log" >&2; exit 1; }

for target in "${targets[@]}"; do
  # Written beside and renamed, so that a failed run leaves what $OUT held.
  cp "$WORK/fuzz/$target-fuzzer" "$OUT/.${target}_fuzzer.new"
  mv -f "$OUT/.${target}_fuzzer.new" "$OUT/${target}_fuzzer"
  rm -f "$OUT/.${target}_fuzzer_seed_corpus.zip.new"
  (cd "$SRC/fuzz/corpus/$target" &&
    cmake -E tar cf "$OUT/.${target}_fuzzer_seed_corpus.zip.new" --format=zip -- *)
  mv -f "$OUT/.${target}_fuzzer_seed_corpus.zip.new" "$OUT/${target}_fuzzer_seed_corpus.zip"
done
echo "build-fuzzers.sh: ${targets[*]/%/_fuzzer} in $OUT"
