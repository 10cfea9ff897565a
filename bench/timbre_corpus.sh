#!/usr/bin/env bash
# The labelled corpus of the similarity figures: the music of Debian game
# packages, one package as one label, every song of 30 s or more (at most
# MAX_PER_LABEL per package, in name order), plus MP3 128 kbit/s and Opus
# 64 kbit/s re-encodings of REENCODED songs spread over the corpus.
#
#   bash bench/timbre_corpus.sh WORK-FOLDER
#
# installs the packages that are missing (apt-get), extracts the music that
# a package ships inside a .pk3 archive, makes the re-encodings, and writes
# WORK-FOLDER/corpus.tsv: one song a line, "label<TAB>path<TAB>original",
# original being the line number (from 0) of the song a re-encoding was made
# from, or "-". Everything it writes goes under WORK-FOLDER. A second run
# reuses what the first made.
set -euo pipefail
WORK=${1:?usage: timbre_corpus.sh WORK-FOLDER}
MAX_PER_LABEL=${MAX_PER_LABEL:-40}
REENCODED=${REENCODED:-20}
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)

# package:where its music lies (a folder, or an archive and the folder in it)
SOURCES=(
  "wesnoth-1.16-music:/usr/share/games/wesnoth/1.16/data/core/music"
  "warzone2100-music:/usr/share/games/warzone2100/music"
  "ufoai-music:/usr/share/games/ufoai/base/0music.pk3:music"
  "nexuiz-music:/usr/share/games/nexuiz/data/music.pk3:sound/cdtracks"
  "singularity-music:/usr/share/games/singularity/music"
  "hyperrogue-music:/usr/share/hyperrogue/music"
  "drascula-music:/usr/share/scummvm/drascula/audio"
  "planetblupi-music-ogg:/usr/share/planetblupi/music"
  "supertux-data:/usr/share/games/supertux2/music"
  "pushover-data:/usr/share/pushover/themes"
  "extremetuxracer-data:/usr/share/games/etr/music"
  "freedroidrpg-data:/usr/share/freedroidrpg/data/sound/music"
)

missing=()
for source in "${SOURCES[@]}"; do
  package=${source%%:*}
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing ${missing[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}" >&2
fi

duration() { ffprobe -v error -show_entries format=duration -of csv=p=0 "$1" 2>/dev/null || echo 0; }

corpus="$WORK/corpus.tsv"
: > "$corpus.new"
for source in "${SOURCES[@]}"; do
  IFS=: read -r package where inner <<<"$source"
  label=${package%-music*}
  label=${label%-data}
  folder=$where
  if [ -n "${inner:-}" ]; then
    folder="$WORK/extracted/$label"
    if [ ! -d "$folder" ]; then
      mkdir -p "$folder.part"
      unzip -q -o "$where" "$inner/*" -d "$folder.part"
      mv "$folder.part/$inner" "$folder" && rm -rf "$folder.part"
    fi
  fi
  taken=0
  while IFS= read -r file; do
    [ "$taken" -lt "$MAX_PER_LABEL" ] || break
    d=$(duration "$file")
    if awk -v d="$d" 'BEGIN { exit !(d >= 30) }'; then
      printf '%s\t%s\t-\n' "$label" "$file" >> "$corpus.new"
      taken=$((taken + 1))
    fi
  done < <(find -L "$folder" -type f \( -iname '*.ogg' -o -iname '*.flac' -o -iname '*.mp3' -o -iname '*.opus' \) | LC_ALL=C sort)
  echo "$label: $taken songs" >&2
done

# The re-encodings, of songs evenly spread over the corpus.
songs=$(wc -l < "$corpus.new")
mkdir -p "$WORK/reencoded"
for ((k = 0; k < REENCODED; ++k)); do
  line=$((k * songs / REENCODED))
  IFS=$'\t' read -r label file _ < <(sed -n "$((line + 1))p" "$corpus.new")
  for kind in mp3 opus; do
    out="$WORK/reencoded/$k.$kind"
    if [ ! -s "$out" ]; then
      case $kind in
        mp3) ffmpeg -v error -y -i "$file" -vn -c:a libmp3lame -b:a 128k "$out.part.mp3" && mv "$out.part.mp3" "$out" ;;
        opus) ffmpeg -v error -y -i "$file" -vn -c:a libopus -b:a 64k "$out.part.opus" && mv "$out.part.opus" "$out" ;;
      esac
    fi
    printf '%s\t%s\t%d\n' "$label" "$out" "$line" >> "$corpus.new"
  done
done
mv "$corpus.new" "$corpus"
echo "$songs songs, $((2 * REENCODED)) re-encodings: $corpus" >&2
