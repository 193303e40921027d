#!/bin/sh
# build_deb_guard.sh: packaging/build-deb.sh empties its output directory
# first, so it must refuse, with its message, status 2 and nothing removed,
# every directory it could not have made itself.
set -u
cd "$(dirname "$0")/.."
src=$(pwd -P)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0

mkdir "$work/other" "$work/sub"
echo precious >"$work/other/file"
echo precious >"$work/plain"
ln -s other "$work/link"

# $1 the argument, $2 the message after "build-deb.sh: <argument>: "
refused() {
  before=$(cd "$work" && find . -exec ls -ld {} + | sort; cat other/file plain)
  err=$(sh packaging/build-deb.sh "$1" 2>&1 >/dev/null)
  status=$?
  after=$(cd "$work" && find . -exec ls -ld {} + | sort; cat other/file plain)
  want="build-deb.sh: $1: $2; nothing removed"
  if [ "$status" -ne 2 ] || [ "$err" != "$want" ]; then
    echo "$1: status $status, message '$err', wanted 2 and '$want'"; fail=1
  fi
  [ "$before" = "$after" ] || { echo "$1: the scratch directory changed"; fail=1; }
  [ -f "$src/packaging/build-deb.sh" ] && [ -f "$src/CMakeLists.txt" ] || { echo "$1: the sources changed"; fail=1; }
}

refused "$work/other" "not empty and no build directory"
refused "$work/link" "not empty and no build directory"
refused "$work/plain" "not a directory"
refused "$src" "holds the sources"
refused "$src/." "holds the sources"
refused "$(dirname "$src")" "holds the sources"
refused "$src/packaging" "not empty and no build directory"
exit $fail
