#!/bin/sh
# Builds the tools, makes a sample store in the earlier release's layout and
# runs rehist, then convert, on it, and says how to browse it. Needs only a
# compiler and CMake (and the wide-character ncurses for the browser): its
# own build directory has testing switched off.
set -e
cd "$(dirname "$0")"
configure() {
  cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DTAVO_BROWSE="$1" >/dev/null
}
browse=browse
if ! configure ON 2>/dev/null; then
  echo "(no wide-character ncurses: building without tavo-browse; on Debian: apt-get install libncurses-dev)"
  configure OFF
  browse=
fi
cmake --build build-demo -j "$(nproc)" --target rehist convert dbmdump storegen $browse
bin=build-demo/tools
rm -rf demo-store
$bin/storegen/storegen --seed 1 --articles 2000 --groups 8 --days 5 demo-store
export TAVO="$PWD/demo-store"
echo "== rehist"
$bin/rehist/rehist && echo "rehist: status $?"
echo "== convert"
# The sample names a few articles that are not in its spool, as real stores
# do; convert reports each of them on standard error.
$bin/convert/convert 2> demo-convert.err && echo "convert: status $?"
echo "convert reported $(grep -c 'not found' demo-convert.err) articles not found (demo-convert.err)"
echo "== convert again"
# The journal marks the store converted: nothing is touched.
$bin/convert/convert && echo "convert: status $?"
echo "== history (first entries)"
$bin/dbmdump/dbmdump --history demo-store/history | head -n 5
echo "entries: $($bin/dbmdump/dbmdump --history demo-store/history | wc -l)"
echo "== browse"
if [ -n "$browse" ]; then
  echo "To read the sample store in this terminal (80 x 25 or larger; Esc goes back, and leaves):"
  echo "  TAVO=\"$TAVO\" $PWD/$bin/browse/browse"
else
  echo "tavo-browse was not built (it needs libncurses-dev)."
fi
