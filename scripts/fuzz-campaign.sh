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

# Each target: its name, its program and its seed corpus (the IA-32 layout's
# targets share the host layout's seeds), in the order the tables list them.
names=()
programs=()
corpora=()
for layout in "" -ia32; do
  for kind in message entry counter; do
    program=build/default/fuzz/$kind-fuzzer$layout
    if [ -x "$program" ]; then
      names+=("$kind$layout")
      programs+=("$program")
      corpora+=("fuzz/corpus/$kind")
    fi
  done
done
out=build/fuzz-campaign
rm -rf "$out"
for i in "${!names[@]}"; do
  t=${names[i]}
  mkdir -p "$out/$t/new" "$out/$t/corpus"
  "${programs[i]}" "$out/$t/new" "${corpora[i]}" -max_total_time="$seconds" -max_len=1024 \
    -timeout=60 -print_final_stats=1 -artifact_prefix="$out/$t/" >"$out/$t/log" 2>&1 &
done
status=0
wait || status=$?
for t in "${names[@]}"; do
  if ls "$out/$t"/crash-* "$out/$t"/timeout-* "$out/$t"/leak-* >/dev/null 2>&1; then
    echo "$t: a finding, see $out/$t/log and the input beside it" >&2
    status=1
  fi
done

echo
echo "| Target | Executions | Seconds | Coverage (edges) | Features | Corpus (inputs) |"
echo "|---|---|---|---|---|---|"
for i in "${!names[@]}"; do
  t=${names[i]}
  "${programs[i]}" -merge=1 "$out/$t/corpus" "${corpora[i]}" "$out/$t/new" >"$out/$t/merge.log" 2>&1
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t/log" | tail -1)
  last=$(grep -E '^#[0-9]+' "$out/$t/log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$last")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$last")
  echo "| $t | ${runs:-?} | $seconds | ${cov:-?} | ${ft:-?} | $(ls "$out/$t/corpus" | wc -l) |"
  if [ "$keep" = 1 ]; then
    "${programs[i]}" -merge=1 "${corpora[i]}" "$out/$t/corpus" >/dev/null 2>&1
  fi
done

# The figures: the merged corpora replayed, each input once.
echo
echo "| Operation | Calls | Largest accesses | Largest ticks | Worst case (ticks) | Largest share of the bound | Broken-counter calls | Their largest accesses |"
echo "|---|---|---|---|---|---|---|---|"
figures=()
for i in "${!names[@]}"; do
  t=${names[i]}
  ENGINE_FUZZ_FIGURES="$out/$t/figures" "${programs[i]}" -runs=0 "$out/$t/corpus" >/dev/null 2>&1
  if [ -f "$out/$t/figures" ]; then
    figures+=("$out/$t/figures")
  fi
done
python3 scripts/fuzz-figures.py "${figures[@]}"
exit $status
