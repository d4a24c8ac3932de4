#!/usr/bin/env bash
# Rewrites the sample pages of this folder with the project's own page
# generator (build it first: cmake --build build/release --target pagegen).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
gen=${1:-$here/../build/release/pagegen}
"$gen" "$here/page-1.jpg" 496 702 1
"$gen" "$here/page-2.png" 420 594 2
"$gen" "$here/page-3.gif" 420 594 3
