#!/usr/bin/env bash
# Capacity: rehist fills the history database up to its 32768-page limit
# from a generated spool, must stop there with a clear message and status
# 255, and leave a sound database holding every entry stored before the
# stop.
#
#   tests/capacity.sh [BUILD-DIR]     (default: build)
#
# Environment: ARTICLES (default 1050000, about 530 MB of spool and 100 MB of
# manifest), KEEP=1 keeps the work directory. Takes half a minute or so.
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$here/$build ;; esac
articles=${ARTICLES:-1050000}

rehist=$build/tools/rehist/rehist
dbmdump=$build/tools/dbmdump/dbmdump
storegen=$build/tools/storegen/storegen
store_check=$build/tests/store_check
for p in "$rehist" "$dbmdump" "$storegen" "$store_check"; do
  [ -x "$p" ] || { echo "missing $p (build first)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-capacity-XXXXXX")
cleanup() { [ "${KEEP:-0}" = 1 ] && echo "work directory kept: $work" || rm -rf "$work"; }
trap cleanup EXIT

fail() {
  echo "FAILED: $*"
  exit 1
}

store=$work/store
# Tiny bodies: the spool is mostly headers.
"$storegen" --seed 3 --articles "$articles" --groups 3 --days 24 --body 1 --quiet \
  --manifest "$work/manifest" "$store" || exit 2
# rehist does not read the overview files.
rm -f "$store"/overview/*
echo "spool: $articles articles, $(du -sh "$store/news" | cut -f1)"

start=$(date +%s)
TAVO=$store "$rehist" >"$work/out" 2>"$work/err"
status=$?
echo "rehist: status $status after $(($(date +%s) - start)) s"
cat "$work/err"

[ "$status" -eq 255 ] || fail "rehist ended with status $status, not 255 (too few articles to fill the database?)"
[ ! -s "$work/out" ] || fail "rehist wrote to standard output"
[ "$(wc -l <"$work/err")" -eq 1 ] || fail "expected exactly one line on standard error"
line=$(cat "$work/err")
pattern="^$store/news/([0-9]+): history database full \(32768 pages\): stopped at offset ([0-9]+)$"
[[ $line =~ $pattern ]] || fail "unexpected message: $line"
day=${BASH_REMATCH[1]}
offset=${BASH_REMATCH[2]}

[ -f "$store/history.dtm" ] && fail "a temporary directory file was left"
[ "$(stat -c %s "$store/history.pag")" -eq $((32768 * 2048)) ] || fail "history.pag is not 32768 pages long"
"$dbmdump" --check "$store/history" >"$work/check" 2>&1 || fail "dbmdump: $(head -5 "$work/check")"
echo "dbmdump: $(cat "$work/check")"
"$store_check" history-prefix "$work/manifest" "$store/history" "$day" "$offset" >"$work/prefix" 2>&1 ||
  fail "held entries differ from the scan up to the stop: $(head -5 "$work/prefix")"
echo "entries: $(cat "$work/prefix")"
fit=$(sed -n 's/^\([0-9]*\) articles scanned.*/\1/p' "$work/prefix")
echo "OK: $fit articles fit before the history database was full (stopped in day file $day at offset $offset)"
