#!/usr/bin/env bash
# Runs two builds of the tool on the same folders and compares every byte
# they leave: the console lines (the folder's path aside), every cleaned
# file and the document. The folders are the sample pages and the benchmark
# workload (bench/run.sh: 12 A4 JPEG scans, 2 phone photos, 2 PNG and 1 GIF
# pages), drawn by the reference build's pagegen.
#
#   tests/compare-builds.sh REFERENCE_BUILD_DIR OTHER_TOOL [RUNNER...]
#
# RUNNER is what runs OTHER_TOOL (an emulator and its options), if anything.
# Exits 1 and names each file that differs.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
reference=$(cd "${1:?reference build dir}" && pwd)
other=${2:?other tool}
shift 2
runner=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/samples" "$work/workload"
cp "$root"/examples/* "$work/samples/"
for i in $(seq -w 1 12); do "$reference/pagegen" "$work/workload/scan-$i.jpg" 2480 3508 "$i"; done
for i in 1 2; do "$reference/pagegen" "$work/workload/photo-$i.jpg" 3024 4032 "$((100 + i))"; done
for i in 1 2; do "$reference/pagegen" "$work/workload/scan-png-$i.png" 2480 3508 "$((200 + i))"; done
"$reference/pagegen" "$work/workload/scan-gif.gif" 2480 3508 300

status=0
for folder in samples workload; do
  for who in reference other; do
    rm -rf "$work/$who" && cp -R "$work/$folder" "$work/$who"
  done
  "$reference/printprep" "$work/reference" | sed "s|$work/reference|DIR|g" >"$work/reference.out"
  "${runner[@]}" "$other" "$work/other" | sed "s|$work/other|DIR|g" >"$work/other.out"
  if ! cmp -s "$work/reference.out" "$work/other.out"; then
    echo "compare-builds: $folder: the console lines differ"
    diff "$work/reference.out" "$work/other.out" | head -20 || true
    status=1
  fi
  files=0
  while IFS= read -r -d '' f; do
    rel=${f#"$work/reference/"}
    files=$((files + 1))
    if ! cmp -s "$f" "$work/other/$rel"; then
      echo "compare-builds: $folder: $rel differs"
      status=1
    fi
  done < <(find "$work/reference/gray3" "$work/reference/pdf" -type f -print0)
  extra=$(cd "$work/other" && find gray3 pdf -type f | wc -l)
  if [[ $extra -ne $files ]]; then
    echo "compare-builds: $folder: $files files against $extra"
    status=1
  fi
  echo "compare-builds: $folder: $files files compared"
done
exit "$status"
