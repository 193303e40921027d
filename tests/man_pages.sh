#!/bin/sh
# man_pages.sh DIR: the manual pages in DIR (as built: NAME.N.gz) render
# without a warning and hold the sections a reader looks for.
set -u
dir=${1:?usage: man_pages.sh DIR}
fail=0
check() {  # page, then the sections it must hold
  page=$dir/$1
  shift
  if [ ! -f "$page" ]; then
    echo "missing: $page"; fail=1; return
  fi
  if ! gzip -t "$page" 2>/dev/null; then
    echo "not gzip: $page"; fail=1
  fi
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
  if [ -n "$warnings" ]; then
    echo "warnings from $page:"; echo "$warnings"; fail=1
  fi
  text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
  for section in "$@"; do
    if ! printf '%s\n' "$text" | grep -qx "$section"; then
      echo "$page: no section $section"; fail=1
    fi
  done
}
program="NAME SYNOPSIS DESCRIPTION FILES"
# shellcheck disable=SC2086
check tavo-rehist.1.gz $program ENVIRONMENT "EXIT STATUS"
# shellcheck disable=SC2086
check tavo-convert.1.gz $program WARNINGS ENVIRONMENT "EXIT STATUS"
# shellcheck disable=SC2086
check tavo-dbmdump.1.gz $program "EXIT STATUS"
# shellcheck disable=SC2086
check tavo-browse.1.gz $program KEYS ENVIRONMENT "EXIT STATUS"
# shellcheck disable=SC2086
check tavo-export.1.gz $program OUTPUT NOTES ENVIRONMENT "EXIT STATUS"
check tavo-store.5.gz NAME DESCRIPTION "SEE ALSO"
exit $fail
