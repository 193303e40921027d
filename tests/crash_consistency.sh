#!/usr/bin/env bash
# Crash consistency: convert and rehist are killed with SIGKILL at random
# moments on copies of one store, and what they leave is checked.
#
#   tests/crash_consistency.sh [BUILD-DIR]     (default: build)
#
# Environment: RUNS (kills per tool, default 50), ARTICLES (default 40000),
# SEED (for the delays; default random, printed), KEEP=1 keeps the work
# directory.
#
# After every kill:
#   - the day files are byte for byte as before;
#   - every overview file is the earlier layout (as before) or the fully
#     converted one (as an unkilled convert wrote it); rehist changes none;
#   - the two links to groups' files that active also names, one before its
#     target's line and one after, are still those links;
#   - no convert.tmp, which a line of active names: no run uses that name;
#   - exactly one of config and global, with the same bytes;
#   - the history files are untouched by convert;
#   - rehist runs over a stale history (rebuilt from every other day file)
#     and leaves it byte for byte, or the complete new pair, or the mark of
#     an interrupted rebuild, which convert refuses ("history file is
#     corrupt.", status 255, no overview file changed) and dbmdump --check
#     reports as damaged;
#   - dbmdump on the history ends 0, 1 or 2, never by a signal;
#   - the next rehist ends 0 and its history dumps exactly like an unkilled
#     run's;
#   - convert only: the next convert ends 0 and leaves every file (overview
#     files, global, the databases, its journal) exactly as an unkilled run,
#     with none of its temporaries (convert.tmp, convert.t01 ...).
# Exits 1 on any violation.
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$here/$build ;; esac
runs=${RUNS:-50}
articles=${ARTICLES:-40000}
seed=${SEED:-$((RANDOM * 32768 + RANDOM))}
RANDOM=$seed

rehist=$build/tools/rehist/rehist
convert=$build/tools/convert/convert
dbmdump=$build/tools/dbmdump/dbmdump
storegen=$build/tools/storegen/storegen
for p in "$rehist" "$convert" "$dbmdump" "$storegen"; do
  [ -x "$p" ] || { echo "missing $p (build first)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-crash-XXXXXX")
cleanup() { [ "${KEEP:-0}" = 1 ] && echo "work directory kept: $work" || rm -rf "$work"; }
trap cleanup EXIT

now_ms() { date +%s%3N; }

violations=0
violation() {
  violations=$((violations + 1))
  echo "VIOLATION ($1 run $2): $3"
}

pristine=$work/pristine
"$storegen" --seed 5 --articles "$articles" --groups 6 --days 4 --body 100 --quiet "$pristine" || exit 2
# Second names through links, before and after their targets' lines, and a
# group under a temporary's name, with no file.
alias_to=$(awk 'NR == 1 { print $2 }' "$pristine/active")
early_to=$(awk 'NR == 2 { print $2 }' "$pristine/active")
ln -s "$alias_to" "$pristine/overview/alias.0"
ln -s "$early_to" "$pristine/overview/early.0"
{ echo "alt.early early.0 7 7"; cat "$pristine/active"; echo "alt.alias alias.0 7 7"; echo "alt.tmpname CONVERT.TMP 7 7"; } >"$work/active"
mv "$work/active" "$pristine/active"

# Timed twice each, the first time with a cold cache; the faster run counts.
rehist_ms=
for _ in 1 2; do
  t0=$(now_ms)
  TAVO=$pristine "$rehist" || { echo "unkilled rehist failed" >&2; exit 2; }
  t=$(($(now_ms) - t0))
  [ -z "$rehist_ms" ] || [ "$t" -lt "$rehist_ms" ] && rehist_ms=$t
done
"$dbmdump" --history "$pristine/history" >"$work/history.ref" || { echo "unkilled rehist's history is damaged" >&2; exit 2; }

converted=$work/converted
convert_ms=
for _ in 1 2; do
  rm -rf "$converted"
  cp -a "$pristine" "$converted"
  t0=$(now_ms)
  TAVO=$converted "$convert" >/dev/null 2>&1 || { echo "unkilled convert failed" >&2; exit 2; }
  t=$(($(now_ms) - t0))
  [ -z "$convert_ms" ] || [ "$t" -lt "$convert_ms" ] && convert_ms=$t
done

# The history rehist starts from: one rebuilt from every other day file.
stale=$work/stale
half=$work/half
cp -a "$pristine" "$stale"
cp -a "$pristine" "$half"
rm -f "$half"/history.*
(cd "$half/news" && ls | sort -n | awk 'NR % 2 == 1' | xargs rm -f --)
TAVO=$half "$rehist" || { echo "rehist over half the spool failed" >&2; exit 2; }
cp "$half/history.dir" "$half/history.pag" "$stale/"
rm -rf "$half"
cmp -s "$stale/history.pag" "$pristine/history.pag" && { echo "the stale history is not stale" >&2; exit 2; }
printf '\0\0\377\377rebuild in progress\n' >"$work/marker"

(cd "$pristine/news" && sha1sum -- *) >"$work/news.ref"
mapfile -t overviews < <(cd "$pristine/overview" && ls)
config_bytes=$(sha1sum <"$pristine/config")
echo "store: $articles articles, ${#overviews[@]} overview files, $(du -sh "$pristine/news" | cut -f1) of day files"
echo "unkilled runs: rehist ${rehist_ms} ms, convert ${convert_ms} ms; delay seed $seed"

# Checks one killed (or finished) run in $run. $1 tool, $2 run number, $3 exit status.
check_run() {
  local tool=$1 i=$2 status=$3 f state
  if [ "$status" -ne 137 ] && [ "$status" -ne 0 ]; then violation "$tool" "$i" "exit status $status"; fi
  (cd "$run/news" && sha1sum -c --quiet "$work/news.ref" >/dev/null 2>&1) || violation "$tool" "$i" "day files changed"
  [ "$(ls "$run/news" | wc -l)" -eq "$(wc -l <"$work/news.ref")" ] || violation "$tool" "$i" "files added to news"

  for f in $(ls "$run/overview"); do
    case " ${overviews[*]} " in *" $f "*) continue ;; esac
    # A killed convert may leave its temporaries, convert.t01 ..., but not
    # convert.tmp, a group's name.
    case $f in convert.t[0-9][0-9]) [ "$tool" = convert ] && [ "$status" -ne 0 ] && continue ;; esac
    violation "$tool" "$i" "stray file overview/$f"
  done
  [ "$(readlink "$run/overview/alias.0")" = "$alias_to" ] || violation "$tool" "$i" "overview/alias.0 is no longer its link"
  [ "$(readlink "$run/overview/early.0")" = "$early_to" ] || violation "$tool" "$i" "overview/early.0 is no longer its link"
  for f in "${overviews[@]}"; do
    if [ ! -f "$run/overview/$f" ]; then
      violation "$tool" "$i" "overview/$f missing"
    elif cmp -s "$run/overview/$f" "$converted/overview/$f" && [ "$tool" = convert ]; then
      converted_files=$((converted_files + 1))
    elif cmp -s "$run/overview/$f" "$pristine/overview/$f"; then
      earlier_files=$((earlier_files + 1))
      [ "$status" -eq 0 ] && [ "$tool" = convert ] && violation "$tool" "$i" "overview/$f unconverted after a complete run"
    else
      violation "$tool" "$i" "overview/$f is neither layout"
    fi
  done

  state=
  [ -f "$run/config" ] && state=config
  [ -f "$run/global" ] && state=$state${state:++}global
  case $state in
    config | global) [ "$(sha1sum <"$run/$state")" = "$config_bytes" ] || violation "$tool" "$i" "$state changed" ;;
    *) violation "$tool" "$i" "config/global: '$state'" ;;
  esac
  if [ "$tool" = rehist ] && [ "$state" != config ]; then violation "$tool" "$i" "rehist touched config"; fi

  if [ "$tool" = convert ]; then
    cmp -s "$run/history.dir" "$pristine/history.dir" && cmp -s "$run/history.pag" "$pristine/history.pag" ||
      violation "$tool" "$i" "convert changed the history"
  else
    if cmp -s "$run/history.dir" "$stale/history.dir" && cmp -s "$run/history.pag" "$stale/history.pag"; then
      left_old=$((left_old + 1))
    elif cmp -s "$run/history.dir" "$pristine/history.dir" && cmp -s "$run/history.pag" "$pristine/history.pag"; then
      left_new=$((left_new + 1))
    elif ! cmp -s "$run/history.dir" "$work/marker"; then
      violation "$tool" "$i" "history is neither the old pair, the new one nor marked"
    else
      left_marked=$((left_marked + 1))
      rm -rf "$work/probe"
      cp -a "$run" "$work/probe"
      local c
      c=$(TAVO=$work/probe "$convert" 2>&1 >/dev/null)
      state=$?
      [ "$state" -eq 255 ] && [ "$c" = "history file is corrupt." ] ||
        violation "$tool" "$i" "convert over the marked history: status $state, '$c'"
      for f in "${overviews[@]}"; do
        cmp -s "$work/probe/overview/$f" "$pristine/overview/$f" || violation "$tool" "$i" "refused convert changed overview/$f"
      done
      c=$("$dbmdump" --check "$run/history" 2>&1 >/dev/null)
      state=$?
      [ "$state" -eq 1 ] && case $c in *"rebuild in progress or interrupted"*) true ;; *) false ;; esac ||
        violation "$tool" "$i" "dbmdump --check over the marked history: status $state, '$c'"
    fi
  fi

  if [ "$tool" = convert ]; then
    if ! TAVO=$run "$convert" >/dev/null 2>"$work/convert.err"; then
      violation "$tool" "$i" "next convert failed: $(head -c 300 "$work/convert.err")"
    elif ! diff -r "$run" "$converted" >/dev/null; then
      violation "$tool" "$i" "next convert did not end as one run: $(diff -rq "$run" "$converted" | head -c 300)"
    elif [ "$(readlink "$run/overview/alias.0")" != "$alias_to" ] || [ "$(readlink "$run/overview/early.0")" != "$early_to" ]; then
      violation "$tool" "$i" "next convert replaced a link"
    fi
  fi

  "$dbmdump" --check "$run/history" >/dev/null 2>&1
  local d=$?
  case $d in
    0) dump_sound=$((dump_sound + 1)) ;;
    1) dump_damaged=$((dump_damaged + 1)) ;;
    2) dump_unreadable=$((dump_unreadable + 1)) ;;
    *) violation "$tool" "$i" "dbmdump ended with status $d" ;;
  esac

  if ! TAVO=$run "$rehist" >/dev/null 2>"$work/rehist.err"; then
    violation "$tool" "$i" "next rehist failed: $(head -c 300 "$work/rehist.err")"
  elif ! "$dbmdump" --history "$run/history" 2>/dev/null | cmp -s - "$work/history.ref"; then
    violation "$tool" "$i" "next rehist did not rebuild the history"
  fi
}

for tool in convert rehist; do
  if [ "$tool" = convert ]; then program=$convert span=$convert_ms; else program=$rehist span=$rehist_ms; fi
  # Delays over the whole run and a little past it, so some runs finish.
  span=$((span + span / 10 + 1))
  killed=0 finished=0 converted_files=0 earlier_files=0 dump_sound=0 dump_damaged=0 dump_unreadable=0
  left_old=0 left_new=0 left_marked=0
  if [ "$tool" = convert ]; then from=$pristine; else from=$stale; fi
  before=$violations
  for i in $(seq 1 "$runs"); do
    run=$work/run
    rm -rf "$run"
    cp -a "$from" "$run"
    delay=$(((RANDOM * 32768 + RANDOM) % span))
    TAVO=$run "$program" >/dev/null 2>&1 &
    pid=$!
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -KILL "$pid" 2>/dev/null
    { wait "$pid"; } 2>/dev/null
    status=$?
    if [ "$status" -eq 137 ]; then killed=$((killed + 1)); else finished=$((finished + 1)); fi
    check_run "$tool" "$i" "$status"
  done
  echo "$tool: $runs runs, $killed killed, $finished finished before the kill;" \
    "overview files left converted $converted_files, earlier $earlier_files;" \
    "history after the kill: $dump_sound sound, $dump_damaged damaged, $dump_unreadable unreadable;" \
    "$([ "$tool" = rehist ] && echo "old pair $left_old, new $left_new, marked $left_marked;")" \
    "$((violations - before)) violations"
done

if [ "$violations" -ne 0 ]; then
  echo "FAILED: $violations violations"
  exit 1
fi
echo "OK"
