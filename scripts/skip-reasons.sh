#!/usr/bin/env bash
# skip-reasons.sh BUILD_DIR: after ctest, each test that skipped and why,
# from the log of ctest's last run (ctest's own summary names the skipped
# tests without their reasons). A line each: "  NAME: REASON". Prints
# nothing when no test skipped.
set -euo pipefail
log="$1/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  / Test: / { name = $NF; reason = ""; inSkip = 0; next }
  /: Skipped$/ { inSkip = 1; next }
  inSkip && /^\[  SKIPPED \]/ {
    # A binary run whole (Kernels_*) skips several cases: each its own line.
    print "  " name (name == $4 ? "" : " (" $4 ")") ": " (reason == "" ? "(no reason given)" : reason)
    inSkip = 0; reason = ""; next
  }
  inSkip { reason = reason == "" ? $0 : reason " " $0; next }
' "$log" | sort -u | {
  lines=$(cat)
  [ -z "$lines" ] && exit 0
  echo "Skipped in $1, and why:"
  echo "$lines"
}
