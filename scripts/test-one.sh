#!/usr/bin/env bash
# test-one.sh BUILD_DIR SUITE [CMAKE_ARGS...]: the tests of one suite (the
# name before the dot, e.g. Threshold for Threshold.*), with only the test
# binary that holds them built, in BUILD_DIR. The suite's source is found
# by its TEST/TEST_F/TEST_P lines or its INSTANTIATE_TEST_SUITE_P prefix;
# the binary by that source's line in tests/CMakeLists.txt.
set -euo pipefail
build="$1"
suite="$2"
shift 2
cd "$(dirname "$0")/.."
if [[ ! "$suite" =~ ^[A-Za-z_][A-Za-z0-9_]*$ ]]; then
  echo "make test-one: T must be a suite's name, such as T=Threshold (got '$suite')" >&2
  exit 2
fi
sources=$(grep -rlE "^(TEST|TEST_F|TEST_P)\($suite,|^INSTANTIATE_TEST_SUITE_P\($suite,|^using $suite = " tests || true)
if [ -z "$sources" ]; then
  echo "make test-one: no test suite named $suite in tests/" >&2
  exit 2
fi
targets=""
for source in $sources; do
  rel=${source#tests/}
  target=$(awk -v src="$rel" '
    /^printprep_test\(/ { line = $0; name = $0; sub(/^printprep_test\(/, "", name); sub(/[ )].*/, "", name) }
    /^printprep_test\(/ && index(line, src) { print name; exit }
  ' tests/CMakeLists.txt)
  if [ -z "$target" ]; then
    echo "make test-one: $source is in no test binary of tests/CMakeLists.txt" >&2
    exit 2
  fi
  targets="$targets $target"
done
targets=$(echo $targets | tr ' ' '\n' | sort -u | tr '\n' ' ')
echo "make test-one: building $targets in $build (and what they need); no other test binary is built or run"
cmake -S . -B "$build" "$@" >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "${JOBS:-2}" --target $targets
cd "$build"
ctest --output-on-failure --no-tests=error -j "${JOBS:-2}" -R "^($suite[./]|[A-Za-z0-9_]+/$suite\\.)"
