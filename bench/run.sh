#!/usr/bin/env bash
# The whole-job benchmark. Generates a deterministic workload that looks like
# real input, then measures in one run: printprep on it, the floor (read,
# decode to gray, mean threshold, deflate of the thresholded page at level 6:
# bench/floor.cpp), their ratio, printprep's peak memory and page faults per
# page, how time grows with 1, 4 and 16 copies of the workload, and the
# per-stage split on one page. Everything runs on one core (taskset -c 0).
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
# printprep and the floor alternate, so that a busy spell of the machine
# weighs on both; the ratio is the median of the runs' own ratios.
stat=$(mktemp)
for _ in $(seq 1 "$runs"); do
  "$build/bench/peakrss" "${one[@]}" "$build/printprep" "$work/w1" 2>"$stat" >/dev/null
  p=$(sed -n 's/^wall=\([0-9.]*\).*/\1/p' "$stat")
  pc=$(sed -n 's/.*cpu=\([0-9.]*\).*/\1/p' "$stat")
  peak=$(sed -n 's/.*peak_kib=\([0-9]*\).*/\1/p' "$stat")
  faults=$(sed -n 's/.*faults=\([0-9]*\).*/\1/p' "$stat")
  "$build/bench/peakrss" "${one[@]}" "$build/bench/floor_bench" "$work/w1" 2>"$stat" >/dev/null
  f=$(sed -n 's/^wall=\([0-9.]*\).*/\1/p' "$stat")
  fc=$(sed -n 's/.*cpu=\([0-9.]*\).*/\1/p' "$stat")
  echo "$p $f $peak $faults $pc $fc"
done >"$stat.runs"
pp=$(cut -d' ' -f1 "$stat.runs" | median)
fl=$(cut -d' ' -f2 "$stat.runs" | median)
ratio=$(awk '{print $1 / $2}' "$stat.runs" | median)
ppc=$(cut -d' ' -f5 "$stat.runs" | median)
flc=$(cut -d' ' -f6 "$stat.runs" | median)
ratioc=$(awk '{print $5 / $6}' "$stat.runs" | median)
peak=$(cut -d' ' -f3 "$stat.runs" | median)
faults=$(cut -d' ' -f4 "$stat.runs" | median)
pdf=$(stat -c %s "$work/w1/pdf/print.pdf")
echo "printprep: ${pp}s   floor: ${fl}s   printprep / floor: $(awk -v r="$ratio" 'BEGIN{printf "%.2f", r}')  (wall, median of $runs alternating runs)"
echo "processor time: ${ppc}s and ${flc}s   printprep / floor: $(awk -v r="$ratioc" 'BEGIN{printf "%.2f", r}')"
echo "peak RSS: ${peak} KiB = $(awk -v k="$peak" -v p="$px_largest" -v d="$pdf" 'BEGIN{printf "%.1f bytes per pixel of the largest page beyond the %d-byte PDF", (k*1024-d)/p, d}')"
echo "page faults: $(awk -v f="$faults" -v n="$pages" 'BEGIN{printf "%.0f per page over the whole run", f / n}')"

# Steady state: the faults that one more page adds, in a folder of equal
# A4 scans (8 pages against 4).
for n in 4 8; do
  d=$work/eq$n
  if [[ ! -f $d/.done ]]; then
    rm -rf "$d" && mkdir -p "$d"
    for i in $(seq 1 "$n"); do ln "$work/base/scan-01.jpg" "$d/p$i.jpg"; done
    touch "$d/.done"
  fi
  "$build/bench/peakrss" "${one[@]}" "$build/printprep" "$d" 2>"$stat" >/dev/null
  sed -n 's/.*faults=\([0-9]*\).*/\1/p' "$stat" >"$stat.eq$n"
done
echo "page faults per page, steady state: $(( ($(cat "$stat.eq8") - $(cat "$stat.eq4")) / 4 )) (a folder of equal A4 scans)"
rm -f "$stat" "$stat".*

echo "== scaling (median of $runs runs)"
t1=$pp
for n in 4 16; do
  r=$([[ $n -eq 16 ]] && echo 3 || echo "$runs")
  tn=$(runs=$r timeit "$build/printprep" "$work/w$n")
  echo "copies $n: ${tn}s  = $(awk -v a="$tn" -v b="$t1" -v n="$n" 'BEGIN{printf "%.2f x one copy (linear: %d)", a/b, n}')"
done

echo "== stages on one 2480x3508 page"
"${one[@]}" "$build/bench/stages_bench" --benchmark_min_time=1
