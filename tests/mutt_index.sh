#!/bin/sh
# mutt_index.sh [BUILD]: a group's mbox as tavo-export writes it opens in
# mutt, run under tmux, and mutt's index holds as many messages as the group
# has articles in the store, as storegen's manifest says. Needs mutt and tmux.
set -eu
cd "$(dirname "$0")/.."
build=$(cd "${1:-build}" && pwd)
for program in mutt tmux; do
  command -v "$program" >/dev/null || { echo "mutt_index.sh: needs $program" >&2; exit 2; }
done
work=$(mktemp -d)
socket=tavo-mutt-$$
trap 'tmux -L "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "mutt_index.sh: $*" >&2; exit 1; }

"$build/tools/storegen/storegen" --seed 11 --articles 1500 --groups 3 --days 4 --quiet \
  --manifest "$work/manifest" "$work/store" >/dev/null
TAVO=$work/store "$build/tools/rehist/rehist"
# The first group, and its records whose article the store holds.
group=$(awk -F'\t' '$1 == "group" { print $2; exit }' "$work/manifest")
want=$(awk -F'\t' '$1 == "group" { n++ } n == 1 && $1 == "record" && $4 >= 0 && $5 == 1 { c++ } END { print c }' \
  "$work/manifest")
status=0
TAVO=$work/store "$build/tools/export/tavo-export" --output "$work/out" "$group" 2>"$work/err" || status=$?
[ "$status" -le 1 ] || fail "tavo-export: status $status: $(cat "$work/err")"

mkdir "$work/home"
tmux -L "$socket" new-session -d -x 100 -y 30 "env -i TERM=xterm HOME='$work/home' mutt -n -F /dev/null -R \
  -e 'set folder=\"$work/home\" status_format=\"MESSAGES=%m\" index_format=\"MESSAGE %C\"' -f '$work/out/$group'"
screen() { tmux -L "$socket" capture-pane -p 2>/dev/null || true; }
# Waits until the screen shows the text.
shows() {
  for _ in $(seq 1 150); do
    if screen | grep -q "$1"; then return 0; fi
    sleep 0.1
  done
  return 1
}
shows 'MESSAGES=[0-9]' || fail "mutt showed no index:
$(screen)"
shown=$(screen | sed -n 's/.*MESSAGES=\([0-9]*\).*/\1/p' | head -n 1)
[ "$shown" = "$want" ] || fail "mutt counts $shown messages, the store has $want"
# The index's last entry is the last message.
tmux -L "$socket" send-keys '*'
shows "^MESSAGE $want *\$" || fail "the index does not end with message $want:
$(screen)"
echo "mutt_index.sh: ok ($want messages of $group)"
