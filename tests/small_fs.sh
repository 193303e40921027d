#!/usr/bin/env bash
# A full disk on a real file system: the store is copied onto a small tmpfs
# that leaves only a little room, convert and rehist run out of it part-way,
# and, with room again, the next run must leave every file exactly as one
# run on a roomy disk does.
#
#   tests/small_fs.sh [BUILD-DIR]     (default: build)
#
# Needs the right to mount a tmpfs (root); where that is refused it says so
# and ends with 0. Exits 1 on any violation.
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case $build in /*) ;; *) build=$here/$build ;; esac
rehist=$build/tools/rehist/rehist
convert=$build/tools/convert/convert
storegen=$build/tools/storegen/storegen
for p in "$rehist" "$convert" "$storegen"; do
  [ -x "$p" ] || { echo "missing $p (build first)" >&2; exit 2; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tavo-smallfs-XXXXXX")
mnt=$work/mnt
mkdir "$mnt"
cleanup() {
  mountpoint -q "$mnt" && umount "$mnt"
  rm -rf "$work"
}
trap cleanup EXIT

if ! mount -t tmpfs -o size=64k tmpfs "$mnt" 2>/dev/null; then
  echo "small-fs: no right to mount a file system here; skipped"
  exit 0
fi
umount "$mnt"

# The reference: one run of each tool on a roomy disk.
pristine=$work/pristine
"$storegen" --seed 9 --articles 4000 --groups 24 --days 6 --quiet "$pristine" || exit 2
TAVO=$pristine "$rehist" || { echo "rehist on the roomy disk failed" >&2; exit 2; }
reference=$work/reference
cp -a "$pristine" "$reference"
TAVO=$reference "$convert" >"$work/reference.out" 2>/dev/null || { echo "convert on the roomy disk failed" >&2; exit 2; }
kb=$(du -sk "$pristine" | cut -f1)

violations=0
ran_out=0
declare -A out_of_room=([convert]=0 [rehist]=0)
violation() {
  violations=$((violations + 1))
  echo "VIOLATION ($1, $2 KiB to spare): $3"
}

# Runs a tool until it ends with 0, making room after the first failure.
# $1 tool, $2 the program, $3 KiB to spare.
run_until_done() {
  local tool=$1 program=$2 spare=$3 status tries=0
  TAVO=$mnt/store "$program" >"$work/out" 2>"$work/err"
  status=$?
  if [ "$status" -ne 0 ]; then
    [ "$status" -eq 255 ] || violation "$tool" "$spare" "exit status $status on the full disk"
    grep -q -e 'No space left on device' -e 'Free disk space running low' "$work/err" ||
      violation "$tool" "$spare" "no message of a full disk: $(head -c 300 "$work/err")"
    ran_out=$((ran_out + 1))
    out_of_room[$tool]=$((out_of_room[$tool] + 1))
    mount -o remount,size=$((kb * 4 + 4096))k "$mnt"
    while [ "$status" -ne 0 ] && [ "$tries" -lt 3 ]; do
      tries=$((tries + 1))
      TAVO=$mnt/store "$program" >"$work/out" 2>"$work/err"
      status=$?
    done
    [ "$status" -eq 0 ] || violation "$tool" "$spare" "status $status with room again: $(head -c 300 "$work/err")"
  fi
}

for spare in 4 8 16 24 32 48 64 96 128; do
  # convert: the store of the earlier release with its history.
  mount -t tmpfs -o size=$((kb + spare))k tmpfs "$mnt" || exit 2
  if cp -a "$pristine" "$mnt/store" 2>/dev/null; then
    run_until_done convert "$convert" "$spare"
    diff -r "$reference" "$mnt/store" >"$work/diff" 2>&1 || violation convert "$spare" "store differs from one run: $(head -c 300 "$work/diff")"
  fi
  umount "$mnt"

  # rehist: over the converted store's history, rebuilt in place.
  mount -t tmpfs -o size=$((kb + spare))k tmpfs "$mnt" || exit 2
  if cp -a "$reference" "$mnt/store" 2>/dev/null; then
    run_until_done rehist "$rehist" "$spare"
    cmp -s "$reference/history.dir" "$mnt/store/history.dir" && cmp -s "$reference/history.pag" "$mnt/store/history.pag" ||
      violation rehist "$spare" "history differs from one run"
  fi
  umount "$mnt"
done

for tool in convert rehist; do
  [ "${out_of_room[$tool]}" -gt 0 ] || { echo "small-fs: no $tool run ran out of room; the sizes no longer fit the store" >&2; exit 1; }
done
echo "small-fs: out of room part-way: convert ${out_of_room[convert]} times, rehist ${out_of_room[rehist]} times;" \
  "each finished with room again as one run; $violations violations"
[ "$violations" -eq 0 ]
