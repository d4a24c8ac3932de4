#!/usr/bin/env bash
# The build as a source builder or a packager runs it, with CMake's own
# commands and only the build packages: GoogleTest is hidden from CMake, so
# the configuration must leave the tests out with a note rather than stop.
# Then the install, staged below DESTDIR with a prefix of its own, must hold
# the binary, the manual page, the copyright and the changelog, and the
# installed binary must run.
#
#   tests/package/plain-cmake.sh [SCRATCH]   (a temporary folder by default)
set -euo pipefail
cd "$(dirname "$0")/../.."
scratch=${1:-$(mktemp -d)}
mkdir -p "$scratch"
build=$scratch/build
stage=$scratch/stage
prefix=/opt/printprep
jobs=${JOBS:-2}
fail() { echo "plain-cmake: $*" >&2; exit 1; }

echo "plain-cmake: configuring in $build with GoogleTest hidden"
cmake -S . -B "$build" -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$scratch/configure.log" 2>&1 \
  || { cat "$scratch/configure.log"; fail "configuring without GoogleTest failed"; }
grep -q "GoogleTest not found: the tests are left out" "$scratch/configure.log" \
  || { cat "$scratch/configure.log"; fail "no note that the tests were left out"; }
[[ ! -e $build/tests ]] || fail "the tests were configured without GoogleTest"

echo "plain-cmake: building and installing with -DBUILD_TESTING=OFF, DESTDIR=$stage, prefix $prefix"
cmake -S . -B "$build" -DBUILD_TESTING=OFF -DCMAKE_INSTALL_PREFIX="$prefix" >>"$scratch/configure.log" 2>&1 \
  || { cat "$scratch/configure.log"; fail "configuring with BUILD_TESTING=OFF failed"; }
cmake --build "$build" -j "$jobs" >"$scratch/build.log" 2>&1 \
  || { tail -40 "$scratch/build.log"; fail "the build failed"; }
DESTDIR=$stage cmake --install "$build" >"$scratch/install.log" 2>&1 \
  || { cat "$scratch/install.log"; fail "the install failed"; }

expected=(
  "$prefix/bin/printprep"
  "$prefix/share/doc/printprep/changelog.gz"
  "$prefix/share/doc/printprep/copyright"
  "$prefix/share/man/man1/printprep.1.gz"
)
actual=$(cd "$stage" && find . -type f | sed 's|^\.||' | sort)
[[ $actual == "$(printf '%s\n' "${expected[@]}")" ]] \
  || fail "installed files differ; expected:$(printf '\n  %s' "${expected[@]}")"$'\n'"got:"$'\n'"$actual"
[[ -x $stage$prefix/bin/printprep ]] || fail "the binary is not executable"
gzip -t "$stage$prefix/share/man/man1/printprep.1.gz" "$stage$prefix/share/doc/printprep/changelog.gz" \
  || fail "a compressed document is damaged"
cmp -s <(gzip -dc "$stage$prefix/share/man/man1/printprep.1.gz") doc/printprep.1 \
  || fail "the installed manual page is not doc/printprep.1"
grep -q "^License: Expat" "$stage$prefix/share/doc/printprep/copyright" \
  || fail "the copyright file names no licence"

# The installed tool cleans the sample folder.
cp -R examples "$scratch/pages"
"$stage$prefix/bin/printprep" "$scratch/pages" >"$scratch/run.log" \
  || fail "the installed binary failed"
[[ -s $scratch/pages/pdf/print.pdf ]] || { cat "$scratch/run.log"; fail "the installed binary made no document"; }
echo "plain-cmake: configured, built and installed with CMake alone; the installed tool made $scratch/pages/pdf/print.pdf"
