#!/bin/sh
# install.sh [BUILD]: configures a fresh build with testing off and without
# GoogleTest, installs it into a temporary prefix (and once more through
# DESTDIR), and checks what lands there: exactly the tavo- programs, their
# manual pages and the package documents, no bare rehist, convert, dbmdump,
# export or storegen. The installed programs then run on a store that BUILD's
# storegen writes, and must leave it exactly as BUILD's own programs leave a
# copy, and export it as they do.
set -eu
cd "$(dirname "$0")/.."
src=$PWD
build=$(cd "${1:-build}" && pwd)
storegen=$build/tools/storegen/storegen
[ -x "$storegen" ] || { echo "install.sh: no $storegen; build first" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "install.sh: $*" >&2; exit 1; }

cmake -S "$src" -B "$work/build" -DBUILD_TESTING=OFF -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >/dev/null
cmake --build "$work/build" -j "$(nproc)" >/dev/null
if grep -q '^GTest_DIR:PATH=/' "$work/build/CMakeCache.txt"; then
  fail "a build without testing looked for GoogleTest"
fi
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null
DESTDIR=$work/dest cmake --install "$work/build" --prefix /opt/tavo >/dev/null

expected="bin/tavo-browse
bin/tavo-convert
bin/tavo-dbmdump
bin/tavo-export
bin/tavo-rehist
share/doc/tavo-tools/changelog.gz
share/doc/tavo-tools/copyright
share/man/man1/tavo-browse.1.gz
share/man/man1/tavo-convert.1.gz
share/man/man1/tavo-dbmdump.1.gz
share/man/man1/tavo-export.1.gz
share/man/man1/tavo-rehist.1.gz
share/man/man5/tavo-store.5.gz"
for root in "$work/prefix" "$work/dest/opt/tavo"; do
  got=$(cd "$root" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
  [ "$got" = "$expected" ] || fail "installed under $root:
$got
expected:
$expected"
  for bare in convert rehist dbmdump browse export storegen; do
    [ ! -e "$root/bin/$bare" ] || fail "a bare $bare is installed"
  done
done
[ -z "$(find "$work/dest" -path "$work/dest/opt" -prune -o -type f -print)" ] ||
  fail "DESTDIR install wrote outside its prefix"

bin=$work/prefix/bin
for f in "$bin"/*; do
  [ -x "$f" ] || fail "$f is not executable"
done
gzip -t "$work/prefix/share/doc/tavo-tools/changelog.gz" || fail "changelog.gz is not gzip"
if command -v man >/dev/null; then
  mkdir "$work/pages"
  cp "$work/prefix/share/man/man1/"*.gz "$work/prefix/share/man/man5/"*.gz "$work/pages/"
  sh tests/man_pages.sh "$work/pages" || fail "installed manual pages"
fi

version=$(sed -n 's/^#define TAVO_TOOLS_VERSION "\(.*\)"$/\1/p' "$work/build/generated/tavo_tools_version.h")
[ -n "$version" ] || fail "no version in the generated header"
for tool in rehist convert dbmdump browse export; do
  line=$("$bin/tavo-$tool" --version | head -n 1)
  [ "$line" = "tavo-$tool (tavo-tools) $version" ] || fail "tavo-$tool --version: $line"
done

# The installed programs do what the build tree's do, byte for byte.
"$storegen" --seed 7 --articles 300 --groups 4 --days 3 --quiet "$work/installed" >/dev/null
cp -a "$work/installed" "$work/reference"
TAVO=$work/installed "$bin/tavo-rehist" || fail "tavo-rehist: status $?"
TAVO=$work/installed "$bin/tavo-convert" >"$work/convert.out" 2>"$work/convert.err" ||
  fail "tavo-convert: status $?"
"$bin/tavo-dbmdump" --history --check "$work/installed/history" >"$work/check.out" ||
  fail "tavo-dbmdump --check: status $?"
grep -q '^ok: ' "$work/check.out" || fail "tavo-dbmdump --check: $(cat "$work/check.out")"

TAVO=$work/reference "$build/tools/rehist/rehist"
TAVO=$work/reference "$build/tools/convert/convert" >"$work/reference.out" 2>"$work/reference.err"
cmp -s "$work/convert.out" "$work/reference.out" || fail "tavo-convert printed other progress lines"
cmp -s "$work/convert.err" "$work/reference.err" || fail "tavo-convert reported other problems"
diff -r "$work/installed" "$work/reference" >/dev/null || fail "the installed programs left another store"
[ "$(grep -c '^converting ' "$work/convert.out")" -eq 4 ] || fail "tavo-convert converted no groups"
# And the export reads what they made as the build tree's export does.
TAVO=$work/installed "$bin/tavo-export" --output "$work/exported" 2>"$work/export.err" || [ $? -eq 1 ] ||
  fail "tavo-export: $(cat "$work/export.err")"
TAVO=$work/reference "$build/tools/export/tavo-export" --output "$work/reference-exported" 2>/dev/null || [ $? -eq 1 ] ||
  fail "the build tree's tavo-export failed"
diff -r "$work/exported" "$work/reference-exported" >/dev/null || fail "the installed tavo-export wrote another export"
[ -n "$(ls "$work/exported")" ] || fail "tavo-export wrote no files"
echo "install.sh: ok"
