#!/bin/sh
# Runs rehist, convert and convert once more with two sets of programs on
# copies of the same generated stores, and compares everything they leave:
# every file of the store, standard output, standard error, exit status,
# and the syncs each run asks for (strace, when installed).
#
#   bench/same_output.sh REF_DIR BUILD [WORK]
#
# REF_DIR holds rehist and convert (e.g. built from an earlier commit);
# BUILD is a build tree, whose storegen makes the stores. Exit 0 when every
# run of BUILD's programs matches the reference byte for byte.
set -u
ref=${1:?usage: same_output.sh REF_DIR BUILD [WORK]}
build=${2:?usage: same_output.sh REF_DIR BUILD [WORK]}
work=${3:-$(mktemp -d "${TMPDIR:-/tmp}/tavo-same-XXXXXX")}
storegen=$build/tools/storegen/storegen
for p in "$ref/rehist" "$ref/convert" "$build/tools/rehist/rehist" "$build/tools/convert/convert" "$storegen"; do
  [ -x "$p" ] || { echo "same_output.sh: no $p" >&2; exit 2; }
done
tracer=
command -v strace >/dev/null 2>&1 && tracer=strace

# Each run in the same directory, so that the paths in messages agree.
run_set() {  # run_set NAME PROGRAM_DIR
  name=$1 dir=$2 out=$work/$1
  rm -rf "$work/store" "$out"
  mkdir -p "$out"
  cp -a "$work/pristine" "$work/store"
  sync
  i=0
  for tool in rehist convert convert; do
    i=$((i + 1))
    if [ -n "$tracer" ]; then
      TAVO=$work/store strace -f -qq -o "$out/trace.$i" -e trace=fsync,fdatasync,syncfs,sync,msync,sync_file_range \
        "$dir/$tool" >"$out/stdout.$i" 2>"$out/stderr.$i"
      echo $? >"$out/status.$i"
      # The kinds of sync and how many of each, whatever the thread.
      sed -n 's/^[0-9]* *\([a-z_]*\)(.*/\1/p' "$out/trace.$i" | sort | uniq -c >"$out/syncs.$i"
      rm -f "$out/trace.$i"
    else
      TAVO=$work/store "$dir/$tool" >"$out/stdout.$i" 2>"$out/stderr.$i"
      echo $? >"$out/status.$i"
    fi
  done
  (cd "$work/store" && find . -type f | sort | while read -r f; do
     printf '%s %s\n' "$(cksum <"$f")" "$f"
   done) >"$out/files"
}

failed=0
compare() {  # compare LABEL
  if diff -r "$work/ref" "$work/new" >"$work/diff.txt"; then
    syncs=$(cat "$work/new"/syncs.* 2>/dev/null | awk '{n += $1} END {print n + 0}')
    echo "$1: same bytes, messages and statuses; $syncs syncs in the three runs, as before"
  else
    echo "$1: DIFFERS"
    head -40 "$work/diff.txt"
    failed=1
  fi
}

newdir=$work/newbin
mkdir -p "$newdir"
cp "$build/tools/rehist/rehist" "$build/tools/convert/convert" "$newdir/"

one() {  # one LABEL STOREGEN_ARGS...
  label=$1
  shift
  rm -rf "$work/pristine"
  if ! "$storegen" --quiet "$@" "$work/pristine"; then
    echo "$label: storegen failed" >&2
    failed=1
    return
  fi
  run_set ref "$ref"
  run_set new "$newdir"
  compare "$label"
}

one "seed 42, 100000 articles" --seed 42 --articles 100000 --groups 400
one "seed 7, odd stores" --seed 7 --articles 20000 --missing 0.05 --bad-ids --odd-overviews --extras --upper
one "seed 9, DOS, cut, stray" --seed 9 --articles 20000 --dos --cut body --stray
one "seed 42, real sizes" --seed 42 --articles 100000 --groups 400 --real-sizes
[ $# -ge 3 ] || rm -rf "$work"
exit $failed
