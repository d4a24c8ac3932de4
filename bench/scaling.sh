#!/usr/bin/env bash
# The scaling table: printprep on a folder of 240 A4 pages at 300 dpi (200
# JPEG scans, 30 PNG, 10 GIF), held to 1, 2, 4, 8 and all usable cores with
# taskset; wall time, speedup over one core and efficiency per row. Beside
# it, the practical limit of the machine: all cores against N one-core runs
# side by side on N parts of the folder, each pinned to a core of its own
# (as GNU parallel would run them), and the peak memory that each worker
# beyond the first adds, in bytes per pixel of the largest page. Then the
# tail of a run on all cores: the time from the last page's line to the
# document's line, on that folder and on a book of 2,000 A4 pages at
# 200 dpi.
#
#   bench/scaling.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
work=$build/bench-work
runs=${SCALING_RUNS:-3}
dir=$work/a4-240

if [[ ! -f $dir/.done ]]; then
  rm -rf "$dir" && mkdir -p "$dir"
  {
    for i in $(seq -w 1 200); do echo "$dir/s$i.jpg 2480 3508 $((10#$i))"; done
    for i in $(seq -w 1 30); do echo "$dir/p$i.png 2480 3508 $((300 + 10#$i))"; done
    for i in $(seq -w 1 10); do echo "$dir/g$i.gif 2480 3508 $((400 + 10#$i))"; done
  } | xargs -P "$(nproc)" -L 1 "$build/pagegen"
  touch "$dir/.done"
fi
px_largest=$((2480 * 3508))

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p"; }

# The usable CPUs, as taskset lists them one per line.
mapfile -t cpus < <(taskset -pc $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) { for (c = $1; c <= $2; c++) print c } else print $1 }')
all=${#cpus[@]}

# Median wall seconds, peak KiB and processor seconds of printprep held to
# the first n CPUs.
held() {
  local n=$1 list
  list=$(IFS=,; echo "${cpus[*]:0:$n}")
  for _ in $(seq 1 "$runs"); do
    rm -rf "$dir/gray3" "$dir/pdf"
    "$build/bench/peakrss" taskset -c "$list" "$build/printprep" "$dir" 2>&1 >/dev/null | tail -1
  done >"$work/held.$n"
  echo "$(field wall <"$work/held.$n" | median) $(field peak_kib <"$work/held.$n" | median) $(field cpu <"$work/held.$n" | median)"
}

echo "== scaling: 240 A4 pages at 300 dpi (200 JPEG, 30 PNG, 10 GIF), median of $runs runs"
printf '%-6s %9s %8s %11s %10s\n' cores wall_s speedup efficiency peak_MiB
declare -A wallOf peakOf cpuOf
counts=(1 2 4 8)
((all > 8)) && counts+=("$all")
for n in "${counts[@]}"; do
  ((n > all)) && continue
  read -r w p c < <(held "$n")
  wallOf[$n]=$w peakOf[$n]=$p cpuOf[$n]=$c
  awk -v n="$n" -v w="$w" -v one="${wallOf[1]}" -v p="$p" \
    'BEGIN{printf "%-6d %9.2f %8.2f %10.0f%% %10.0f\n", n, w, one / w, 100 * one / w / n, p / 1024}'
done
top=${counts[-1]}
((top > all)) && top=$all
# The board of a run on all cores ended as planned, not stuck.
rm -rf "$dir/gray3" "$dir/pdf"
"$build/bench/board_check" "$dir" >/dev/null

# N one-core runs side by side on N parts of the folder, each pinned to a
# CPU of its own; the wall time is that of the slowest.
parts=$work/a4-240-parts
rm -rf "$parts" && mkdir -p "$parts"
i=0
for f in "$dir"/*.*; do
  mkdir -p "$parts/$((i % top))"
  ln "$f" "$parts/$((i % top))/"
  i=$((i + 1))
done
# peakrss counts the processor time of all the parts' runs together. The
# inner script's variables are its own (single quotes on purpose).
# shellcheck disable=SC2016
for _ in $(seq 1 "$runs"); do
  for k in $(seq 0 $((top - 1))); do rm -rf "$parts/$k/gray3" "$parts/$k/pdf"; done
  "$build/bench/peakrss" bash -c '
    prog=$1 parts=$2; shift 2; k=0
    for cpu in "$@"; do taskset -c "$cpu" "$prog" "$parts/$k" >/dev/null & k=$((k + 1)); done
    wait' side "$build/printprep" "$parts" "${cpus[@]:0:$top}" 2>&1 | tail -1
done >"$work/side.runs"
side=$(field wall <"$work/side.runs" | median)
sideCpu=$(field cpu <"$work/side.runs" | median)
awk -v a="${wallOf[$top]}" -v s="$side" -v n="$top" \
  'BEGIN{printf "all %d cores: %.2fs; %d one-core runs side by side on %d parts: %.2fs; all cores / side by side: %.2f (1.00 is the practical limit; goal <= 0.92)\n", n, a, n, n, s, a / s}'
# Processor time: what the pages cost in all. When it is the same in both,
# no ordering of the work can take the run on all cores much below the
# side-by-side runs; only less work per page can.
awk -v a="${cpuOf[$top]}" -v s="$sideCpu" -v n="$top" \
  'BEGIN{printf "processor time: all %d cores %.1fs, side by side %.1fs (%.2f); neither can end before its processor time / %d: %.2fs and %.2fs\n", n, a, s, a / s, n, a / n, s / n}'
awk -v a="${peakOf[$top]}" -v b="${peakOf[1]}" -v n="$top" -v px="$px_largest" \
  'BEGIN{printf "peak memory per extra worker: %.1f bytes per pixel of the largest page (%.0f MiB with %d cores, %.0f MiB with one)\n", (a - b) * 1024 / (n - 1) / px, a / 1024, n, b / 1024}'
rm -rf "$parts" "$work"/held.* "$work/side.runs"

# The tail: printprep on all cores, each console line stamped as it comes;
# the time from the last page's line to the document's line, and the whole
# run. Median of $runs runs.
tailOf() {
  local d=$1
  for _ in $(seq 1 "$runs"); do
    rm -rf "$d/gray3" "$d/pdf"
    "$build/printprep" "$d" | perl -MTime::HiRes=time -ne '
      BEGIN { $t0 = time } $prev = $last; $last = time - $t0;
      END { printf "%.3f %.3f\n", $last - $prev, $last }'
  done >"$work/tail.runs"
  local t w
  t=$(cut -d' ' -f1 "$work/tail.runs" | median)
  w=$(cut -d' ' -f2 "$work/tail.runs" | median)
  awk -v t="$t" -v w="$w" 'BEGIN{printf "%.3fs of %.2fs (%.1f %% of the run)\n", t, w, 100 * t / w}'
}
book=$work/a4-200dpi-2000
if [[ ! -f $book/.done ]]; then
  rm -rf "$book" && mkdir -p "$book"
  for i in $(seq -w 1 2000); do echo "$book/p$i.jpg 1654 2339 $((10#$i))"; done | xargs -P "$(nproc)" -L 1 "$build/pagegen"
  touch "$book/.done"
fi
echo "tail, last page's line to the document's line, all $all cores, median of $runs runs:"
echo "  240 A4 pages at 300 dpi: $(tailOf "$dir")"
echo "  2,000 A4 pages at 200 dpi: $(tailOf "$book")"
rm -rf "$book/gray3" "$book/pdf" "$work/tail.runs"
