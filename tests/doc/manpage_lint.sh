#!/bin/sh
# The manual page must format without a single message from either
# formatter: mandoc's lint (every level, style included) and groff with all
# warnings on, for the terminal device man uses (the page's Chinese console
# lines have no glyphs in groff's default PostScript fonts).
set -u
page=$1
status=0
out=$(mandoc -T lint -W style "$page" 2>&1) || status=1
[ -z "$out" ] || { printf 'mandoc -T lint:\n%s\n' "$out"; status=1; }
out=$(groff -man -ww -z -T utf8 "$page" 2>&1) || status=1
[ -z "$out" ] || { printf 'groff -man -ww -z -T utf8:\n%s\n' "$out"; status=1; }
# A page man cannot render at all would pass both quietly: it must say
# what it is about.
mandoc -T ascii "$page" 2>/dev/null | grep -q 'printprep - clean' || {
  echo "the NAME line did not render"; status=1; }
exit $status
