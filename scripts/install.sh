#!/usr/bin/env bash
# make install and make uninstall: cmake --install of a build folder below
# PREFIX, staged below DESTDIR when it is set, and its undoing.
#
#   install.sh install BUILD_DIR PREFIX
#   install.sh uninstall BUILD_DIR PREFIX
#
# An install writes down, in BUILD_DIR/install-records/, the files it put
# there and the folders it had to make, one record per DESTDIR and PREFIX.
# An uninstall removes those files, then those folders that are left empty,
# deepest first: a folder that was there before (/usr/local/bin, a man1
# that holds other pages) stays, and so does one that now holds anything
# else. Without a record (the build folder was cleaned since), it removes
# the files an install of this build puts there, and of the folders only
# the tool's own (share/doc/printprep) when empty.
set -euo pipefail

action=${1:?install or uninstall}
build=${2:?build folder}
prefix=${3:?prefix}
destdir=${DESTDIR:-}

case $prefix in
  /*) ;;
  *)
    echo "install.sh: PREFIX must be an absolute path, not '$prefix'" >&2
    exit 2
    ;;
esac

records="$build/install-records"
key=$(printf '%s\n%s\n' "$destdir" "$prefix" | cksum | cut -d' ' -f1)
record="$records/$key"

# What an install of this build puts below PREFIX, as absolute paths
# without DESTDIR: "file PATH" for each file or link, "dir PATH" for each
# folder, found by installing into a scratch folder.
installed_tree() {
  local stage
  stage=$(mktemp -d)
  # shellcheck disable=SC2064 # the path is fixed now
  trap "rm -rf '$stage'" RETURN
  DESTDIR="$stage" cmake --install "$build" --prefix "$prefix" >/dev/null
  (cd "$stage" && find . -mindepth 1 ! -type d | sed 's|^\.|file |')
  (cd "$stage" && find . -mindepth 1 -type d | sed 's|^\.|dir |')
}

case $action in
  install)
    tree=$(installed_tree)
    # The folders this install makes: those not there yet, DESTDIR itself
    # among them when it is new.
    made=()
    if [[ -n $destdir && ! -d $destdir ]]; then made+=("dir $destdir"); fi
    while IFS= read -r line; do
      case $line in
        "dir "*) [[ -d "$destdir${line#dir }" ]] || made+=("dir $destdir${line#dir }") ;;
      esac
    done <<<"$tree"
    DESTDIR="$destdir" cmake --install "$build" --prefix "$prefix"
    mkdir -p "$records"
    {
      # A second install into the same place keeps the folders the first
      # one made.
      [[ -f $record ]] && grep '^dir ' "$record" || true
      printf '%s\n' "${made[@]}"
      grep '^file ' <<<"$tree" | sed "s|^file |file $destdir|"
    } | grep -v '^$' | sort -u >"$record.new"
    mv "$record.new" "$record"
    ;;
  uninstall)
    if [[ -f $record ]]; then
      files=$(grep '^file ' "$record" | sed 's|^file ||' || true)
      # Deepest first, so that a folder is emptied before it is tried.
      dirs=$(grep '^dir ' "$record" | sed 's|^dir ||' | sort -r || true)
    else
      echo "make uninstall: no record of an install below DESTDIR='$destdir' PREFIX='$prefix' in $build;" \
        "removing the files an install of this build puts there, and of the folders only share/doc/printprep"
      tree=$(installed_tree)
      files=$(grep '^file ' <<<"$tree" | sed "s|^file |$destdir|")
      dirs="$destdir$prefix/share/doc/printprep"
    fi
    while IFS= read -r path; do
      [[ -n $path ]] || continue
      if [[ -e $path || -L $path ]]; then
        rm -f "$path"
        echo "-- Removed: $path"
      fi
    done <<<"$files"
    while IFS= read -r path; do
      [[ -n $path && -d $path ]] || continue
      if rmdir "$path" 2>/dev/null; then echo "-- Removed: $path/"; fi
    done <<<"$dirs"
    rm -f "$record"
    ;;
  *)
    echo "install.sh: unknown action $action (install or uninstall)" >&2
    exit 2
    ;;
esac
