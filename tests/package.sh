#!/bin/sh
# package.sh: builds the Debian package twice in different directories and
# checks that both are the same bytes, that it holds exactly the programs,
# manual pages and documents, and that lintian finds no error or warning.
set -eu
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package.sh: $*" >&2; exit 1; }

packaging/build-deb.sh "$work/one" >/dev/null
packaging/build-deb.sh "$work/two" >/dev/null
version=$(sed -n 's/^#define TAVO_TOOLS_VERSION "\(.*\)"$/\1/p' "$work/one/generated/tavo_tools_version.h")
[ -n "$version" ] || fail "no version in the generated header"
[ "$(dpkg-parsechangelog -l packaging/changelog -SVersion)" = "$version" ] ||
  fail "packaging/changelog's last entry is not version $version"
deb=$(ls "$work"/one/tavo-tools_*.deb)
name=$(basename "$deb")
[ "$name" = "tavo-tools_${version}_$(dpkg --print-architecture).deb" ] || fail "package named $name"
cmp -s "$deb" "$work/two/$name" || fail "two builds of $name differ"

got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}')
want="-rwxr-xr-x root/root ./usr/bin/tavo-browse
-rwxr-xr-x root/root ./usr/bin/tavo-convert
-rwxr-xr-x root/root ./usr/bin/tavo-dbmdump
-rwxr-xr-x root/root ./usr/bin/tavo-export
-rwxr-xr-x root/root ./usr/bin/tavo-rehist
-rw-r--r-- root/root ./usr/share/doc/tavo-tools/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tavo-tools/copyright
-rw-r--r-- root/root ./usr/share/man/man1/tavo-browse.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tavo-convert.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tavo-dbmdump.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tavo-export.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tavo-rehist.1.gz
-rw-r--r-- root/root ./usr/share/man/man5/tavo-store.5.gz"
[ "$got" = "$want" ] || fail "contents of $name:
$got"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "version $(dpkg-deb -f "$deb" Version)"

lintian --fail-on error,warning "$deb" || fail "lintian"
echo "package.sh: ok ($name)"
