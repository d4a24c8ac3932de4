#!/usr/bin/env bash
# The whole-job benchmark. Generates a deterministic workload that looks like
# real input, then measures in one run: printprep on it, the floor (read,
# decode to gray, mean threshold, deflate of the thresholded page at level 6:
# bench/floor.cpp), their ratio, printprep's peak memory and page faults per
# page, how time grows with 1, 4 and 16 copies of the workload, the scaling
# table over 1, 2, 4, 8 and all cores against the machine's practical limit
# (bench/scaling.sh), and the per-stage split on one page. Everything runs
# on one core (taskset -c 0), but the comparisons of runs held to fewer
# cores with runs on all cores.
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
echo "peak RSS: ${peak} KiB = $(awk -v k="$peak" -v p="$px_largest" -v d="$pdf" 'BEGIN{printf "%.1f bytes per pixel of the largest page (the PDF, %d bytes, is not held in memory)", k*1024/p, d}')"
echo "page faults: $(awk -v f="$faults" -v n="$pages" 'BEGIN{printf "%.0f per page over the whole run", f / n}')"

# The same on the scans alone (the 12 JPEG, 2 PNG and 1 GIF A4 pages, no
# photos), by processor time: goal <= 1.25 (lasting goal 1.2).
scans=$work/scans
if [[ ! -f $scans/.done ]]; then
  rm -rf "$scans" && mkdir -p "$scans"
  for f in "$work"/base/scan*; do ln "$f" "$scans/"; done
  touch "$scans/.done"
fi
for _ in $(seq 1 "$runs"); do
  "$build/bench/peakrss" "${one[@]}" "$build/printprep" "$scans" 2>"$stat" >/dev/null
  pc=$(sed -n 's/.*cpu=\([0-9.]*\).*/\1/p' "$stat")
  "$build/bench/peakrss" "${one[@]}" "$build/bench/floor_bench" "$scans" 2>"$stat" >/dev/null
  fc=$(sed -n 's/.*cpu=\([0-9.]*\).*/\1/p' "$stat")
  echo "$pc $fc"
done >"$stat.scans"
echo "the 15 scans alone: printprep / floor $(awk '{print $1 / $2}' "$stat.scans" | median | awk '{printf "%.2f", $1}') by processor time (goal <= 1.25)"
# What of a page a faster flood would have to keep exact (doc/performance.md).
"$build/bench/flood_layers" "$scans"

# All cores against one: the same workload, the run held to one core and
# the run free to use every core, alternating; the ratio is the median of
# the runs' own ratios. Goal: all cores <= 0.56 x one core on two cores.
# Memory: each worker holds a workspace, so the goal is at most W times the
# one-core peak plus 16 MiB.
cores=$(nproc)
for _ in $(seq 1 "$runs"); do
  "$build/bench/peakrss" "${one[@]}" "$build/printprep" "$work/w1" 2>"$stat" >/dev/null
  s1=$(sed -n 's/^wall=\([0-9.]*\).*/\1/p' "$stat")
  m1=$(sed -n 's/.*peak_kib=\([0-9]*\).*/\1/p' "$stat")
  "$build/bench/peakrss" "$build/printprep" "$work/w1" 2>"$stat" >/dev/null
  sn=$(sed -n 's/^wall=\([0-9.]*\).*/\1/p' "$stat")
  mn=$(sed -n 's/.*peak_kib=\([0-9]*\).*/\1/p' "$stat")
  echo "$s1 $sn $m1 $mn"
done >"$stat.cores"
echo "== all cores ($cores) against one core (median of $runs alternating runs)"
one1=$(cut -d' ' -f1 "$stat.cores" | median)
all1=$(cut -d' ' -f2 "$stat.cores" | median)
peak1=$(cut -d' ' -f3 "$stat.cores" | median)
peakn=$(cut -d' ' -f4 "$stat.cores" | median)
coreRatio=$(awk '{print $2 / $1}' "$stat.cores" | median)
echo "one core: ${one1}s  all cores: ${all1}s  all / one: $(awk -v r="$coreRatio" 'BEGIN{printf "%.2f", r}') (goal on 2 cores: <= 0.56)"
echo "peak RSS: one core ${peak1} KiB, all cores ${peakn} KiB" \
  "$(awk -v a="$peakn" -v b="$peak1" -v w="$cores" 'BEGIN{printf "= %.2f x one core (goal: <= %d x + 16 MiB = %d KiB)", a/b, w, w*b+16384}')"

# The board of a run on all cores ended as planned, not stuck (a stuck
# board gives one thread's output, only slower).
"$build/bench/board_check" "$work/w1" >/dev/null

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
# The difference is a few faults at most and can come out below zero (the
# allocator and the loader do not fault exactly alike from run to run).
awk -v a="$(cat "$stat.eq8")" -v b="$(cat "$stat.eq4")" 'BEGIN{
  d = (a - b) / 4
  printf "page faults per page, steady state: %.1f (a folder of equal A4 scans: %d faults with 8 pages, %d with 4; goal: under 100)%s\n",
    d < 0 ? 0 : d, a, b, d < 0 ? "; below zero, shown as 0: run-to-run noise" : ""
}'
rm -f "$stat" "$stat".*

echo "== scaling (median of $runs runs)"
t1=$pp
for n in 4 16; do
  r=$([[ $n -eq 16 ]] && echo 3 || echo "$runs")
  tn=$(runs=$r timeit "$build/printprep" "$work/w$n")
  echo "copies $n: ${tn}s  = $(awk -v a="$tn" -v b="$t1" -v n="$n" 'BEGIN{printf "%.2f x one copy (linear: %d)", a/b, n}')"
done

# The scaling table on 240 A4 pages, and the machine's practical limit
# beside it (bench/scaling.sh).
bash "$(dirname "$0")/scaling.sh" "$build"

echo "== stages on one 2480x3508 page"
"${one[@]}" "$build/bench/stages_bench" --benchmark_min_time=1

# == Memory against the number of pages ==
# The same 150-dpi A4 page (1240 x 1754, JPEG) 20 and 400 times: the peak
# resident memory must not grow with the document (goal: 400 pages at most
# 16 MB above 20 pages) and the time must stay linear (goal: at most 21 x).
# Also what each run wrote to storage: the cleaned pages and the document.
pagedir=$work/pages
if [[ ! -f $pagedir/.done ]]; then
  rm -rf "$pagedir" && mkdir -p "$pagedir"
  "$build/pagegen" "$pagedir/page.jpg" 1240 1754 7
  for n in 20 400; do
    mkdir -p "$pagedir/c$n"
    for i in $(seq -w 1 "$n"); do ln "$pagedir/page.jpg" "$pagedir/c$n/p$i.jpg"; done
  done
  touch "$pagedir/.done"
fi
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }
echo "== pages: one 1240x1754 JPEG page 20 and 400 times (median of ${PAGE_RUNS:=3} runs)"
declare -A peakOf wallOf cpuOf
for n in 20 400; do
  walls=() cpus=() peaks=() written=0
  for _ in $(seq 1 "$PAGE_RUNS"); do
    r=$("$build/bench/peakrss" "${one[@]}" "$build/printprep" "$pagedir/c$n" 2>&1 >/dev/null | tail -1)
    walls+=("$(field wall <<<"$r")") cpus+=("$(field cpu <<<"$r")") peaks+=("$(field peak_kib <<<"$r")")
    written=$(field written_kib <<<"$r")
  done
  wallOf[$n]=$(printf '%s\n' "${walls[@]}" | median)
  cpuOf[$n]=$(printf '%s\n' "${cpus[@]}" | median)
  peakOf[$n]=$(printf '%s\n' "${peaks[@]}" | median)
  doc=$(stat -c %s "$pagedir/c$n/pdf/print.pdf")
  cleaned=$(du -sk "$pagedir/c$n/gray3" | cut -f1)
  echo "copies $n: ${wallOf[$n]}s (cpu ${cpuOf[$n]}s)  peak RSS ${peakOf[$n]} KiB  written $written KiB" \
    "(cleaned pages $cleaned KiB + document $((doc / 1024)) KiB)"
done
awk -v a="${peakOf[400]}" -v b="${peakOf[20]}" 'BEGIN{printf "peak 400 - peak 20: %.1f MB (goal <= 16 MB)\n", (a-b)/1024}'
awk -v a="${wallOf[400]}" -v b="${wallOf[20]}" -v c="${cpuOf[400]}" -v d="${cpuOf[20]}" \
  'BEGIN{printf "time 400 / time 20: %.2f x wall, %.2f x cpu (goal <= 21 x)\n", a/b, c/d}'
