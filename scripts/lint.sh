#!/usr/bin/env bash
# make lint: the style of every C++ file git tracks (clang-format, against
# .clang-format), then clang-tidy over the sources of src/ and tests/ with
# the compile commands of a build folder of its own (only configured, never
# built). Prints what it is about to do, the findings alone, and a last line
# that says it passed.
#
#   lint.sh LINT_BUILD_DIR JOBS
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?lint build folder}
jobs=${2:-2}

mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [[ ${#files[@]} -eq 0 ]]; then
  echo "make lint: git tracks no C++ files here (a git checkout is needed)"
  exit 1
fi

sources=$(git ls-files 'src/*.cpp' 'tests/*.cpp' | wc -l)
echo "make lint: clang-format over ${#files[@]} files, then clang-tidy over the $sources sources of src/ and tests/ with $jobs jobs (a minute or two; silent unless it finds something)"
if ! clang-format --dry-run --Werror "${files[@]}"; then
  echo "make lint: failed: the files above are not in the style of .clang-format (make format rewrites them)"
  exit 1
fi

# Each test source with its own compile command, not the test binaries'
# single units.
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Debug -DPRINTPREP_TESTS=ON -DPRINTPREP_TEST_UNITY=OFF \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null

# run-clang-tidy echoes each command it runs, and clang-tidy counts the
# warnings it found in system headers and left out ("12292 warnings
# generated."); neither is a finding. Every finding is an error
# (.clang-tidy), so the exit status tells.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy -quiet -j "$jobs" -p "$build" "$PWD/(src|tests)/" >"$log" 2>&1 || status=$?
grep -Ev '^(clang-tidy(-[0-9]+)? .* -quiet .*|[0-9]+ warnings?( and [0-9]+ errors?)? generated\.|Suppressed [0-9]+ warnings .*|Use -header-filter=.*)$' "$log" || true
if [[ $status -ne 0 ]]; then
  echo "make lint: failed: clang-tidy's findings are above"
  exit 1
fi
echo "make lint: passed (clang-format and clang-tidy found nothing)"
