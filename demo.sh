#!/bin/sh
# Builds the tools, makes a sample store in the earlier release's layout and
# runs rehist, then convert, on it.
set -e
cd "$(dirname "$0")"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target rehist convert dbmdump storegen
rm -rf demo-store
build/tools/storegen/storegen --seed 1 --articles 2000 --groups 8 --days 5 demo-store
export TAVO="$PWD/demo-store"
echo "== rehist"
build/tools/rehist/rehist && echo "rehist: status $?"
echo "== convert"
# The sample names a few articles that are not in its spool, as real stores
# do; convert reports each of them on standard error.
build/tools/convert/convert 2> demo-convert.err && echo "convert: status $?"
echo "convert reported $(grep -c 'not found' demo-convert.err) articles not found (demo-convert.err)"
echo "== convert again"
# The journal marks the store converted: nothing is touched.
build/tools/convert/convert && echo "convert: status $?"
echo "== history (first entries)"
build/tools/dbmdump/dbmdump --history demo-store/history | head -n 5
echo "entries: $(build/tools/dbmdump/dbmdump --history demo-store/history | wc -l)"
