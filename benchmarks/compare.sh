#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# Runs the platform benchmarks of this tree and of an earlier commit side by
# side, in one run, and prints the medians and their ratios.
#
#   benchmarks/compare.sh [BASELINE] [ROUNDS]
#
# BASELINE defaults to f89331b, the last commit before the register models
# became tables (its bus read a poll loop through the trace's loop steps).
# Each side builds its own tree, module included, and the module's deadline
# code has changed since f89331b, so the benchmarks' times hold both. Both
# trees are built in the release preset's configuration; the two programs
# then take turns, ROUNDS times (default 5), three repetitions a turn, so that
# a change in the load of the machine falls on both alike.
#
# With CALLGRIND=1 it also counts the instructions of one settle-length wait,
# trace on and off, under callgrind, which the load of the machine does not
# change, and splits them between the Mmio functions (the platform's cost of
# an access, whatever the module around it) and the code outside them. With
# LONG_BOOTS=1 it also times long boots of engine-boot on both sides, taking
# turns ROUNDS times: a silent engine with 100 exchanges, without and with a
# trace file.
set -euo pipefail
cd "$(dirname "$0")/.."

baseline=${1:-f89331b}
rounds=${2:-5}
work=build/compare
rm -rf "$work/baseline"
mkdir -p "$work/baseline" "$work/results"
rm -f "$work/results"/*.json "$work/results"/boots.txt

targets=(platform_benchmarks)
if [ "${LONG_BOOTS:-0}" = 1 ]; then
  targets+=(engine-boot)
fi
git archive "$baseline" | tar -x -C "$work/baseline"
configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang)
cmake -S "$work/baseline" -B "$work/baseline/build" "${configure[@]}" >/dev/null
cmake --build "$work/baseline/build" --target "${targets[@]}" -j 6 >/dev/null
cmake --preset release >/dev/null
cmake --build --preset release --target "${targets[@]}" -j 6 >/dev/null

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
  for trace in 1 0; do
    for side in before after; do
      program=${!side}
      profile=$work/results/$side-$trace.callgrind
      valgrind --tool=callgrind --callgrind-out-file="$profile" "$program" \
        --benchmark_filter="SettleLengthWait/trace:$trace" --benchmark_min_time=0.0001 >/dev/null 2>&1
      python3 benchmarks/access_instructions.py "trace $trace, $side" "$profile"
    done
  done
fi

if [ "${LONG_BOOTS:-0}" = 1 ]; then
  boots=$work/results/boots.txt
  for round in $(seq "$rounds"); do
    for side in before after; do
      if [ "$side" = before ]; then
        tree=$work/baseline
        program=$tree/build/tools/engine-boot/engine-boot
      else
        tree=.
        program=build/release/tools/engine-boot/engine-boot
      fi
      for kind in plain trace-file; do
        extra=()
        if [ "$kind" = trace-file ]; then
          extra=(--trace-out "$work/results/long-boot-$side.txt")
        fi
        start=$(date +%s%N)
        # The silent engine's exchanges end in EFI_NO_RESPONSE, not the
        # scenario's expectation: the exit code says so.
        "$program" --scenario-folder "$tree/scenarios" --engine-fault silent --exchanges 100 "${extra[@]}" \
          >/dev/null || true
        echo "$side $kind $(($(date +%s%N) - start))" >>"$boots"
      done
    done
  done
  python3 - "$boots" <<'EOF'
import statistics, sys

times = {}
for line in open(sys.argv[1]):
    side, kind, nanoseconds = line.split()
    times.setdefault((side, kind), []).append(int(nanoseconds) / 1e9)
runs = len(times[("after", "plain")])
print(f"engine-boot --engine-fault silent --exchanges 100, medians of {runs} runs each:")
for kind in ("plain", "trace-file"):
    b = statistics.median(times[("before", kind)])
    a = statistics.median(times[("after", kind)])
    print(f"  {kind:10} {b:7.2f} s -> {a:6.2f} s {b / a:6.2f}x")
EOF
fi
