#!/usr/bin/env bash
# Rewrites the sample pages of examples/ with the project's own page
# generator (build it first: make build && cmake --build build/release --target pagegen).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
here=$root/examples
gen=${1:-$root/build/release/pagegen}
"$gen" "$here/page-1.jpg" 496 702 1
"$gen" "$here/page-2.png" 420 594 2
"$gen" "$here/page-3.gif" 420 594 3
