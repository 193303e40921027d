#!/bin/sh
# Builds the tools, makes a sample store in the earlier release's layout and
# runs rehist, then convert, on it. Needs only a compiler and CMake: its own
# build directory has testing switched off.
set -e
cd "$(dirname "$0")"
cmake -S . -B build-demo -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
cmake --build build-demo -j "$(nproc)" --target rehist convert dbmdump storegen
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
