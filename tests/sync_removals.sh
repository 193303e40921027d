#!/usr/bin/env bash
# Each sync earns its place: takes every sync out of the tools, the engine and
# the platform in turn (a file's, a directory's, the wait for one started
# ahead, and the platform's fsync itself), builds, and runs the power-loss
# and fsync tests, which must fail for each.
#
#   tests/sync_removals.sh [WORK-DIR]
#
# The sources are copied to WORK-DIR (default: a new temporary directory,
# removed afterwards unless KEEP=1) and built there with -j 8; every removal
# is one exact piece of text, found once, replaced and put back. Prints one
# line per removal with the first test that failed, and exits 1 when a
# removal made no test fail. Takes about half a minute per removal on a
# quiet machine; not run in CI.
set -u

here=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$(mktemp -d "${TMPDIR:-/tmp}/tavo-syncs-XXXXXX")}
[ $# -ge 1 ] || trap '[ "${KEEP:-0}" = 1 ] || rm -rf "$work"' EXIT
src=$work/src
build=$work/build
tests='PowerLoss|Fsync'

mkdir -p "$src"
(cd "$here" && git ls-files -z | xargs -0 cp --parents -t "$src") || exit 2
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON >/dev/null || exit 2
cmake --build "$build" -j 8 >/dev/null || exit 2

# name | text taken out (\n between lines) | text put in its place; the
# text is looked for in the sources of the tools, the engine, the store
# library and the platform, and must be there once (when the code moves,
# the texts follow it here).
removals=(
  "the journal's appended lines|if (err == 0 && os.sync(file_.get()) != 0) err = errno;|"
  "the home directory after the journal is created|converted again.\n  syncDirectoryOf(path_);|converted again."
  "the journal's rewrite through convert.jtm|if (err == 0 && os.sync(out.get()) != 0) err = errno;|"
  "the home directory before the complete journal|if (complete) syncDirectoryOf(path_);|"
  "the home directory after the journal is replaced|failRun(path_, err);\n  }\n  syncDirectoryOf(path_);\n}|failRun(path_, err);\n  }\n}"
  "a new overview file synced by its name (syncFile)|if (os.sync(file.get()) != 0) return errno;|"
  "the wait for a new overview file's sync started ahead|if (platform::current().sync(g.ahead.get()) != 0) return errno;|"
  "the wait for the overview directories' syncs started ahead|os.finishDirectorySync(dir.c_str()) != 0 && ok|false && ok"
  "the temporary's directory after a rename into another one|{directoryOf(groups_[i].path), directoryOf(groups_[i].tmp)}|{directoryOf(groups_[i].path)}"
  "the page file before its directory file|if (os.sync(pagFile_.get()) != 0) io_.noteWriteError(errno);|"
  "the directory of a new page file before its directory file|if (created_ && newPages_ && !io_.writeFailed()) syncDirectory();|"
  "the directory file's temporary before its rename|if (ok && os.sync(h) != 0) {|if (false) {"
  "the directory after the directory file's rename|return syncDirectory();\n}|return true;\n}"
  "the platform's fsync|do r = ::fsync(fd);|do r = 0;"
)

# The one source file that holds the text, or nothing.
holder() {
  local found=() f
  while IFS= read -r f; do
    OLD=$1 perl -0777 -ne 'my $n = () = /\Q$ENV{OLD}\E/g; exit($n == 1 ? 0 : 1)' "$src/$f" && found+=("$f")
  done < <(cd "$src" && grep -rlF --include='*.cpp' --include='*.h' -- "$(printf '%s\n' "$1" | head -1)" \
             tools dbm store platform | grep -v '_test\.cpp$')
  [ ${#found[@]} -eq 1 ] && printf '%s\n' "${found[0]}"
}

missed=0
for entry in "${removals[@]}"; do
  IFS='|' read -r name old new <<<"$entry"
  old=$(printf '%b' "$old")
  new=$(printf '%b' "$new")
  file=$(holder "$old")
  if [ -z "$file" ]; then
    echo "$name: the text to take out is not in the sources once"
    missed=1
    continue
  fi
  target=$src/$file
  cp -p "$target" "$target.orig"
  OLD=$old NEW=$new perl -0777 -i -pe 's/\Q$ENV{OLD}\E/$ENV{NEW}/' "$target"
  if ! cmake --build "$build" -j 8 >"$work/build.log" 2>&1; then
    echo "$name: does not build without it"
    missed=1
  else
    out=$(ctest --test-dir "$build" -R "$tests" -j 4 --stop-on-failure 2>&1)
    failed=$(printf '%s\n' "$out" | sed -n 's/^ *[0-9]*\/[0-9]* Test *#[0-9]*: \([^ ]*\) .*\*\*\*Failed.*/\1/p' | head -1)
    if [ -n "$failed" ]; then
      echo "$name ($file): caught by $failed"
    else
      echo "$name ($file): NOT CAUGHT"
      missed=1
    fi
  fi
  mv "$target.orig" "$target"
  # Newer than what the removal built, so that the next build takes it.
  touch "$target"
done
cmake --build "$build" -j 8 >/dev/null
exit $missed
