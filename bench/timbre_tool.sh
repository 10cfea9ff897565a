#!/usr/bin/env bash
# The similarity figures measured on the real tool's playlists: the corpus
# of bench/timbre_corpus.sh behind a real mpd (in WORK-FOLDER/mpd), one
# `velmix init`, then for every song of the corpus as the seed
# `velmix playlist 10 --dry-run --from-song SEED` with each similarity, and
# the figures of bench/README.md ("Similarity") over the 9 songs after the
# seed. The re-encodings are in the library too: a re-encoding's nearest
# song is the first original after it in its own playlist, made with
# --no-deduplication (the deduplication would drop its original as nearly
# the same sound); they are neither seeds nor counted among the 9 of the
# originals.
#
#   bash bench/timbre_tool.sh VELMIX-BINARY WORK-FOLDER
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
VELMIX=$(realpath "$1")
WORK=$(mkdir -p "$2" && cd "$2" && pwd)
bash "$here/timbre_corpus.sh" "$WORK"
run="$WORK/tool"
rm -rf "$run" && mkdir -p "$run/music" "$run/mpd/playlists"
# The music folder: one link a song, named by its line in the corpus.
n=0
reencoding=()
while IFS=$'\t' read -r label file original; do
  ln -s "$file" "$run/music/$(printf %04d "$n").${file##*.}"
  reencoding[n]=$([ "$original" = - ] && echo "" || echo --no-deduplication)
  n=$((n + 1))
done < "$WORK/corpus.tsv"
cat > "$run/mpd/mpd.conf" <<CONF
music_directory "$run/music"
db_file "$run/mpd/database"
state_file "$run/mpd/state"
playlist_directory "$run/mpd/playlists"
bind_to_address "$run/mpd/socket"
audio_output {
  type "null"
  name "null"
}
CONF
mpd --no-daemon "$run/mpd/mpd.conf" 2> "$run/mpd/log" &
mpd_pid=$!
trap 'kill $mpd_pid 2>/dev/null || true' EXIT
for _ in $(seq 50); do [ -S "$run/mpd/socket" ] && break; sleep 0.1; done
export MPD_HOST="$run/mpd/socket"
mpd_say() { printf '%s\nclose\n' "$1" | socat - UNIX-CONNECT:"$run/mpd/socket"; }
mpd_say update > /dev/null
# MPD's update has ended once its status shows no update job.
for _ in $(seq 600); do
  mpd_say status | grep -q '^updating_db:' || break
  sleep 0.2
done
cfg="$run/config.json"
"$VELMIX" -c "$cfg" init -d "$run/songs.db" "$run/music" 2> "$run/init.log"
# One line per seed and similarity: similarity, seed, the 10 songs.
: > "$run/playlists.txt"
for sim in features timbre; do
  for ((i = 0; i < n; ++i)); do
    seed=$(ls "$run/music/$(printf %04d "$i")".*)
    songs=$({ "$VELMIX" -c "$cfg" -q playlist 10 --dry-run ${reencoding[i]} --similarity "$sim" --from-song "$seed" 2>/dev/null || true; } | xargs -r -n1 basename | tr '\n' ' ')
    echo "$sim $i $songs" >> "$run/playlists.txt"
  done
done
python3 - "$WORK/corpus.tsv" "$run/playlists.txt" <<'PY'
import sys, statistics
rows = [l.rstrip('\n').split('\t') for l in open(sys.argv[1])]
label = [r[0] for r in rows]
original = [None if r[2] == '-' else int(r[2]) for r in rows]
originals = [i for i in range(len(rows)) if original[i] is None]
lists = {}
for line in open(sys.argv[2]):
    parts = line.split()
    lists[(parts[0], int(parts[1]))] = [int(p.split('.')[0]) for p in parts[2:]]
for sim in ('features', 'timbre'):
    same = total = 0
    count = {i: 0 for i in originals}
    for s in originals:
        after = [x for x in lists.get((sim, s), [])[1:] if original[x] is None][:9]
        same += sum(label[x] == label[s] for x in after)
        total += len(after)
        for x in after: count[x] += 1
    c = list(count.values()); m = statistics.fmean(c); sd = statistics.pstdev(c)
    skew = sum((x - m) ** 3 for x in c) / len(c) / sd ** 3
    never = sum(x == 0 for x in c) / len(c)
    found = 0; reenc = [i for i in range(len(rows)) if original[i] is not None]
    for r in reenc:
        nxt = [x for x in lists.get((sim, r), [])[1:] if original[x] is None]
        found += bool(nxt) and nxt[0] == original[r]
    print(f"{sim:<9} share {same / total:.3f}  skewness {skew:5.2f}  never {100 * never:4.1f} %  "
          f"re-encoding {100 * found / len(reenc):5.1f} %  ({len(originals)} seeds)")
PY
