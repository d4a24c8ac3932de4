#!/usr/bin/env bash
# Draws doc/picture.png, the README's picture: the first sample page as it
# is, its cleaned version, and the page of the document that holds it,
# side by side. The cleaning and the document come from the built tool run
# on a copy of the sample folder, so the picture follows the code.
#
#   tools/make-picture.sh [BUILD_DIR]     (default build/release; or: make picture)
#
# Needs djpeg (libjpeg-turbo-progs) and pdftoppm (poppler-utils), which
# scripts/install-deps.sh --picture installs (make picture calls it).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build/release}
[[ $build == /* ]] || build=$root/$build
height=420  # pixels of each panel

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/pages"
cp "$root"/examples/* "$work/pages/"
"$build/printprep" "$work/pages" >/dev/null

# page-1.jpg is the first entry, so its page is the document's first.
djpeg "$work/pages/page-1.jpg" >"$work/original.ppm"
pdftoppm -f 1 -l 1 -r 100 -singlefile "$work/pages/pdf/print.pdf" "$work/document"
"$build/sidebyside" "$root/doc/picture.png" "$height" \
  "$work/original.ppm" "$work/pages/gray3/page-1.jpg.png" "$work/document.ppm"
echo "doc/picture.png: $(stat -c %s "$root/doc/picture.png") bytes"
