#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs the platform benchmarks of this tree and of an earlier commit side by
# side, in one run, and prints the medians and their ratios.
#
#   benchmarks/compare.sh [BASELINE] [ROUNDS]
#
# BASELINE defaults to 6b4a888, the last commit whose bus decoded every access
# and whose trace counted every access of a loop, with the module as it is
# here (so that the wait's own code costs the same on both sides). Both trees
# are built in the
# release preset's configuration; the two programs then take turns, ROUNDS
# times (default 5), three repetitions a turn, so that a change in the load of
# the machine falls on both alike. With CALLGRIND=1 it also counts the
# instructions of one settle-length wait with the trace on, under callgrind,
# which the load of the machine does not change.
set -euo pipefail
cd "$(dirname "$0")/.."

baseline=${1:-6b4a888}
rounds=${2:-5}
work=build/compare
rm -rf "$work/baseline"
mkdir -p "$work/baseline" "$work/results"
rm -f "$work/results"/*.json

git archive "$baseline" | tar -x -C "$work/baseline"
configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)
cmake -S "$work/baseline" -B "$work/baseline/build" "${configure[@]}" >/dev/null
cmake --build "$work/baseline/build" --target platform_benchmarks -j 8 >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target platform_benchmarks -j 8 >/dev/null

before=$work/baseline/build/benchmarks/platform_benchmarks
after=build/release/benchmarks/platform_benchmarks
for round in $(seq "$rounds"); do
  for side in before after; do
    program=${!side}
    "$program" --benchmark_repetitions=3 --benchmark_format=json \
      --benchmark_out="$work/results/$side-$round.json" >/dev/null
  done
done

python3 - "$work/results" "$baseline" <<'EOF'
import glob, json, os, statistics, sys

results, baseline = sys.argv[1], sys.argv[2]

def medians(side):
    runs = {}
    for path in glob.glob(os.path.join(results, side + "-*.json")):
        for b in json.load(open(path))["benchmarks"]:
            if b.get("run_type") != "iteration":
                continue
            runs.setdefault(b["run_name"], []).append(b)
    return {name: (statistics.median(r["real_time"] for r in rs), r0["time_unit"],
                   statistics.median(r["ns/access"] for r in rs), len(rs))
            for name, rs in runs.items() for r0 in [rs[0]]}

before, after = medians("before"), medians("after")
print(f"Medians of {min(v[3] for v in after.values())} runs each, {baseline} against this tree:")
print(f"{'benchmark':34} {'before':>12} {'after':>12} {'ns/access':>17} {'fewer ns':>9}")
for name in before:
    if name not in after:
        continue
    tb, unit, nb, _ = before[name]
    ta, _, na, _ = after[name]
    print(f"{name:34} {tb:9.2f} {unit:2} {ta:9.2f} {unit:2} {nb:7.2f} -> {na:5.2f} {nb / na:8.2f}x")
EOF

if [ "${CALLGRIND:-0}" = 1 ]; then
  for side in before after; do
    program=${!side}
    valgrind --tool=callgrind --callgrind-out-file="$work/results/$side.callgrind" "$program" \
      --benchmark_filter='SettleLengthWait/trace:1' --benchmark_min_time=0.0001 2>&1 |
      sed -n "s/.*Collected : \([0-9]*\)/$side: \1 instructions/p"
  done
fi
