#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs the fuzz targets of this tree and of an earlier commit side by side,
# all at once, each pinned to a core of its own, from the same seed corpus
# (the earlier commit's), and prints the inputs a second of each and their
# ratio.
#
#   fuzz/compare-speed.sh [BASELINE] [SECONDS]
#
# BASELINE defaults to f89331b, the tree before the platform was assembled
# once and built for fuzzing without comparison tracing. Each target runs for
# SECONDS (default 60) from seed 1, as `ctest -L fuzz` runs it but bounded by
# time; the seed corpus is replayed first, inside that time. Both trees are
# built as the test command's host build (ci-default). With IA32=1 the IA-32
# targets run as well (twice the cores). The targets are pinned to the cores
# the script may run on (its own affinity, as `taskset -c 2-14` gives it),
# leaving the first of them free when there are enough; JOBS (default 6) is
# the parallelism of the two builds.
set -euo pipefail
cd "$(dirname "$0")/.."

baseline=${1:-f89331b}
seconds=${2:-60}
work=build/fuzz-compare
rm -rf "$work"
mkdir -p "$work/baseline" "$work/corpus" "$work/runs"

git archive "$baseline" | tar -x -C "$work/baseline"
cp -r "$work/baseline/fuzz/corpus/." "$work/corpus/"
(cd "$work/baseline" && cmake --preset ci-default >/dev/null &&
  cmake --build --preset ci-default --target fuzz-targets -j "${JOBS:-6}" >/dev/null)
cmake --preset ci-default >/dev/null
cmake --build --preset ci-default --target fuzz-targets -j "${JOBS:-6}" >/dev/null

targets=(message counter entry)
if [[ ${IA32:-0} == 1 ]]; then
  targets+=(message-ia32 counter-ia32 entry-ia32)
fi
# The cores this process may run on, from its affinity list ("2-14" or "0,3,5-7").
cpus=()
IFS=, read -ra ranges <<<"$(awk '/^Cpus_allowed_list:/ { print $2 }' /proc/self/status)"
for range in "${ranges[@]}"; do
  for ((cpu = ${range%-*}; cpu <= ${range#*-}; cpu++)); do
    cpus+=("$cpu")
  done
done
pin=()
cores=${#cpus[@]}
core=$((cores > 2 * ${#targets[@]} ? 1 : 0))
for target in "${targets[@]}"; do
  name=${target%-ia32}
  suffix=${target#"$name"}
  for side in before after; do
    build=$([[ $side == before ]] && echo "$work/baseline/build/ci-default" || echo build/ci-default)
    run=$work/runs/$side-$target
    mkdir -p "$run/new"
    if command -v taskset >/dev/null; then
      pin=(taskset -c "${cpus[core % cores]}")
    fi
    "${pin[@]}" "$build/fuzz/$name-fuzzer$suffix" "$run/new" "$work/corpus/$name" -max_total_time="$seconds" \
      -seed=1 -max_len=1024 -timeout=60 -artifact_prefix="$run/" -print_final_stats=1 >"$run/log" 2>&1 &
    core=$((core + 1))
  done
done
wait

printf '%-14s %14s %14s %7s\n' target before/s after/s ratio
for target in "${targets[@]}"; do
  rate() { awk -v s="$seconds" '/stat::number_of_executed_units/ { printf "%.0f", $2 / s }' "$work/runs/$1-$target/log"; }
  before=$(rate before)
  after=$(rate after)
  printf '%-14s %14s %14s %7s\n' "$target" "$before" "$after" "$(awk -v a="$after" -v b="$before" 'BEGIN { printf "%.2f", a / b }')"
done
