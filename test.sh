#!/bin/sh
# Builds everything and runs every test. The tests need GoogleTest: without
# it the configuration fails and says so.
set -e
cd "$(dirname "$0")"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null
cmake --build build -j "$(nproc)"
# Most tests wait on syncs and child programs: twice as many as there are
# processors keep them busy.
ctest --test-dir build -j "$((2 * $(nproc)))" --output-on-failure
