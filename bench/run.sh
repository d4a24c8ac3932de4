#!/usr/bin/env bash
# The whole-job benchmark. Generates a deterministic workload that looks like
# real input, then measures in one run: printprep on it, the floor (decode +
# deflate only), their ratio, printprep's peak memory, how time grows with
# 1, 4 and 16 copies of the workload, and the per-stage split on one page.
# Everything runs on one core (taskset -c 0).
#
#   bench/run.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
work=$build/bench-work
runs=${RUNS:-5}
one=(taskset -c 0)

gen() {  # folder copies
  local dir=$1 copies=$2
  [[ -f $dir/.done ]] && return
  rm -rf "$dir" && mkdir -p "$dir"
  local base=$work/base
  if [[ ! -f $base/.done ]]; then
    rm -rf "$base" && mkdir -p "$base"
    for i in $(seq -w 1 12); do "$build/pagegen" "$base/scan-$i.jpg" 2480 3508 "$i"; done
    for i in 1 2; do "$build/pagegen" "$base/photo-$i.jpg" 3024 4032 "$((100 + i))"; done
    for i in 1 2; do "$build/pagegen" "$base/scan-png-$i.png" 2480 3508 "$((200 + i))"; done
    "$build/pagegen" "$base/scan-gif.gif" 2480 3508 300
    touch "$base/.done"
  fi
  for c in $(seq 1 "$copies"); do
    for f in "$base"/*.*; do ln "$f" "$dir/c$c-$(basename "$f")"; done
  done
  touch "$dir/.done"
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

# Median wall seconds of a command over $runs runs.
timeit() {
  for _ in $(seq 1 "$runs"); do
    "$build/bench/peakrss" "${one[@]}" "$@" 2>&1 >/dev/null | sed -n 's/^wall=\([0-9.]*\).*/\1/p'
  done | median
}

for n in 1 4 16; do gen "$work/w$n" "$n"; done
pages=$(find "$work/w1" -maxdepth 1 -type f ! -name ".*" | wc -l)
px_largest=$((3024 * 4032))

echo "== workload: $pages pages per copy (12 A4 JPEG q90 4:2:0, 2 phone photos 3024x4032, 2 PNG, 1 GIF)"
pp=$(timeit "$build/printprep" "$work/w1")
fl=$(timeit "$build/bench/floor_bench" "$work/w1")
peak=$("$build/bench/peakrss" "${one[@]}" "$build/printprep" "$work/w1" 2>&1 >/dev/null | sed -n 's/.*peak_kib=\([0-9]*\).*/\1/p')
pdf=$(stat -c %s "$work/w1/pdf/print.pdf")
echo "printprep: ${pp}s   floor: ${fl}s   ratio: $(awk -v a="$pp" -v b="$fl" 'BEGIN{printf "%.2f", a/b}')"
echo "peak RSS: ${peak} KiB = $(awk -v k="$peak" -v p="$px_largest" -v d="$pdf" 'BEGIN{printf "%.1f bytes per pixel of the largest page beyond the %d-byte PDF", (k*1024-d)/p, d}')"

echo "== scaling (median of $runs runs)"
t1=$pp
for n in 4 16; do
  r=$([[ $n -eq 16 ]] && echo 3 || echo "$runs")
  tn=$(runs=$r timeit "$build/printprep" "$work/w$n")
  echo "copies $n: ${tn}s  = $(awk -v a="$tn" -v b="$t1" -v n="$n" 'BEGIN{printf "%.2f x one copy (linear: %d)", a/b, n}')"
done

echo "== stages on one 2480x3508 page"
"${one[@]}" "$build/bench/stages_bench" --benchmark_min_time=1
