#!/bin/sh
# Builds the Debian package tavo-tools_<version>_<arch>.deb in a fresh build
# directory (default build-deb): the programs alone, with Debian's hardening
# flags, file paths mapped out of the binaries and every time stamp taken
# from the changelog, so that two builds give the same bytes.
set -e
cd "$(dirname "$0")/.."
src=$PWD
out=${1:-build-deb}
case $out in /*) ;; *) out=$src/$out ;; esac

# The directory is emptied first: only one this script could have made, so
# that a mistyped argument never costs the sources or anything else.
if [ -e "$out" ] || [ -L "$out" ]; then
  real=$(cd "$out" 2>/dev/null && pwd -P) || {
    echo "build-deb.sh: $out: not a directory; nothing removed" >&2; exit 2; }
  case $(pwd -P)/ in
    "${real%/}"/*) echo "build-deb.sh: $out: holds the sources; nothing removed" >&2; exit 2 ;;
  esac
  if [ ! -f "$out/CMakeCache.txt" ] && [ -n "$(ls -A "$out")" ]; then
    echo "build-deb.sh: $out: not empty and no build directory; nothing removed" >&2
    exit 2
  fi
fi

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l packaging/changelog -STimestamp)}
export SOURCE_DATE_EPOCH
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
CXXFLAGS="$(dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
CXXFLAGS="$CXXFLAGS -ffile-prefix-map=$src=. -ffile-prefix-map=$out=build"
LDFLAGS="$(dpkg-buildflags --get LDFLAGS)"
export CXXFLAGS LDFLAGS

rm -rf "$out"
cmake -S . -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF \
  -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
cmake --build "$out" -j "$(nproc)" --target rehist convert dbmdump browse tavo-export man_pages
(cd "$out" && cpack -G DEB >/dev/null)
ls "$out"/tavo-tools_*.deb
