#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz, replays every
# saved regression input, then fuzzes each target briefly over a scratch copy
# of its seed corpus. Any crash, leak, timeout or failed check fails the run.
#
#   fuzz/ci.sh [seconds per target, default 30]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
targets=(header_fuzz overview_fuzz active_fuzz dbm_fuzz dayfile_fuzz article_fuzz checker_fuzz journal_fuzz)

runtime_present() {
  command -v clang++ >/dev/null || return 1
  local dir
  dir="$(clang++ -print-resource-dir 2>/dev/null)" || return 1
  [ -f "$dir/lib/linux/libclang_rt.fuzzer-x86_64.a" ] || [ -f "$dir/lib/x86_64-unknown-linux-gnu/libclang_rt.fuzzer.a" ]
}
if ! runtime_present; then
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y clang libclang-rt-14-dev
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
CC=clang CXX=clang++ cmake -S . -B build-fuzz "${generator[@]}" -DTAVO_FUZZ=ON -DTAVO_BENCH=OFF >/dev/null
jobs="$(nproc)"
[ "$jobs" -gt 8 ] && jobs=8
cmake --build build-fuzz --target fuzz_all -j "$jobs"

export UBSAN_OPTIONS=print_stacktrace=1
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
failed=0

# One target: its regressions, then a brief fuzzing run. Prints what it
# found; its status says whether it failed.
fuzz_one() {
  local t="$1" bin="build-fuzz/fuzz/$1" status=0
  if [ ! -x "$bin" ]; then
    echo "fuzz: $t was not built"
    return 1
  fi
  shopt -s nullglob
  local inputs=(fuzz/regressions/"$t"/*)
  shopt -u nullglob
  if [ ${#inputs[@]} -gt 0 ]; then
    if "$bin" "${inputs[@]}" >"$scratch/$t.regressions.log" 2>&1; then
      echo "fuzz: $t regressions: ${#inputs[@]} inputs pass"
    else
      echo "fuzz: $t regressions FAILED"
      tail -n 60 "$scratch/$t.regressions.log"
      status=1
    fi
  fi

  mkdir -p "$scratch/$t.corpus" "$scratch/$t.artifacts"
  cp fuzz/corpus/"$t"/* "$scratch/$t.corpus/"
  if "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -artifact_prefix="$scratch/$t.artifacts/" "$scratch/$t.corpus" >"$scratch/$t.log" 2>&1; then
    echo "fuzz: $t: $(grep -E '^Done [0-9]+ runs' "$scratch/$t.log" | tail -n 1)"
  else
    echo "fuzz: $t FAILED; the failing input is shown below (Base64) and belongs in fuzz/regressions/$t/"
    tail -n 80 "$scratch/$t.log"
    status=1
  fi
  return "$status"
}

# As many targets at once as there are processors (each fuzzes on one), and
# their reports in the targets' order.
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || true; done
  (
    status=0
    fuzz_one "$t" || status=1
    echo "$status" >"$scratch/$t.status"
  ) >"$scratch/$t.report" 2>&1 &
done
wait
for t in "${targets[@]}"; do
  cat "$scratch/$t.report"
  [ "$(cat "$scratch/$t.status" 2>/dev/null)" = 0 ] || failed=1
done

exit "$failed"
