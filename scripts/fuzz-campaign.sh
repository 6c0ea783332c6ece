#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause-Patent
# A fuzz campaign: every fuzz target for SECONDS (default 600) from its seed
# corpus, all targets at once, each on its own core (six: message, entry and
# counter, in the host's layout and in IA-32's where built). New inputs are
# merged into build/fuzz-campaign/<target>/corpus; pass --keep to merge them
# into the seed corpus of the tree as well. Prints executions, coverage and,
# per operation, the most accesses and ticks one call took beside its worst
# case.
#
#   scripts/fuzz-campaign.sh [SECONDS] [--keep]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=600
keep=0
for arg in "$@"; do
  case "$arg" in
  --keep) keep=1 ;;
  *[!0-9]* | '') echo "usage: scripts/fuzz-campaign.sh [SECONDS] [--keep]" >&2; exit 2 ;;
  *) seconds=$arg ;;
  esac
done

scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j 8 --target fuzz-targets

targets=()
for t in message entry counter message-ia32 entry-ia32 counter-ia32; do
  [ -x "build/default/fuzz/${t%-ia32}-fuzzer${t#${t%-ia32}}" ] && targets+=("$t")
done
fuzzer() { echo "build/default/fuzz/${1%-ia32}-fuzzer${1#${1%-ia32}}"; }
seeds() { echo "fuzz/corpus/${1%-ia32}"; }
out=build/fuzz-campaign
rm -rf "$out"
for t in "${targets[@]}"; do
  mkdir -p "$out/$t/new" "$out/$t/corpus"
  "$(fuzzer "$t")" "$out/$t/new" "$(seeds "$t")" -max_total_time="$seconds" -max_len=1024 \
    -timeout=60 -print_final_stats=1 -artifact_prefix="$out/$t/" >"$out/$t/log" 2>&1 &
done
status=0
wait || status=$?
for t in "${targets[@]}"; do
  if ls "$out/$t"/crash-* "$out/$t"/timeout-* "$out/$t"/leak-* >/dev/null 2>&1; then
    echo "$t: a finding, see $out/$t/log and the input beside it" >&2
    status=1
  fi
done

echo
echo "| Target | Executions | Seconds | Coverage (edges) | Features | Corpus (inputs) |"
echo "|---|---|---|---|---|---|"
for t in "${targets[@]}"; do
  "$(fuzzer "$t")" -merge=1 "$out/$t/corpus" "$(seeds "$t")" "$out/$t/new" >"$out/$t/merge.log" 2>&1
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t/log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$out/$t/log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  echo "| $t | ${runs:-?} | $seconds | ${cov:-?} | ${ft:-?} | $(ls "$out/$t/corpus" | wc -l) |"
  if [ "$keep" = 1 ]; then
    "$(fuzzer "$t")" -merge=1 "$(seeds "$t")" "$out/$t/corpus" >/dev/null 2>&1
  fi
done

# The figures: the merged corpora replayed, each input once.
echo
echo "| Operation | Calls | Largest accesses | Largest ticks | Worst case (ticks) | Largest share of the bound | Broken-counter calls | Their largest accesses |"
echo "|---|---|---|---|---|---|---|---|"
for t in "${targets[@]}"; do
  ENGINE_FUZZ_FIGURES="$out/$t/figures" "$(fuzzer "$t")" -runs=0 "$out/$t/corpus" >/dev/null 2>&1
done
python3 - "$out" "${targets[@]}" <<'PY'
import sys
out, targets = sys.argv[1], sys.argv[2:]
rows = {}
import os
for t in targets:
    if not os.path.exists(f"{out}/{t}/figures"):
        continue
    with open(f"{out}/{t}/figures") as f:
        next(f)
        for line in f:
            op, calls, acc, ticks, worst, share, bcalls, bacc = line.split()
            r = rows.setdefault(op, [0, 0, 0, int(worst), 0.0, 0, 0])
            r[0] += int(calls); r[1] = max(r[1], int(acc)); r[2] = max(r[2], int(ticks))
            r[4] = max(r[4], float(share)); r[5] += int(bcalls); r[6] = max(r[6], int(bacc))
for op, (calls, acc, ticks, worst, share, bcalls, bacc) in rows.items():
    print(f"| {op} | {calls} | {acc} | {ticks:.3g} | {worst:.3g} | {100 * share:.0f}% | {bcalls} | {bacc} |")
PY
exit $status
