#!/bin/sh
# linkage.sh BROWSE TOOL...: the browser needs ncurses, and none of the
# other programs does: they must run where it is not installed.
set -u
browse=$1
shift
needs() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
fail=0
if ! needs "$browse" | grep -q '^libncursesw'; then
  echo "$browse does not link the wide-character ncurses"; fail=1
fi
for tool in "$@"; do
  if needs "$tool" | grep -Eq '^lib(ncurses|tinfo)'; then
    echo "$tool links $(needs "$tool" | grep -E '^lib(ncurses|tinfo)' | tr '\n' ' ')"; fail=1
  fi
done
exit $fail
