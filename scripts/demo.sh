#!/usr/bin/env bash
# The main job on a fresh machine: a private MPD over a music folder, velmix
# analysing it, and a playlist queued from the song that plays.
#
#   make demo                 real music (Debian's extremetuxracer-data Ogg files)
#   make demo MUSIC=/path     your own music folder
#
# Everything lives under BUILD/demo; the user's own ~/.local/share/velmo and
# any running MPD are never touched.
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
VELMIX="$BUILD/src/velmix/cli/velmix"
DEMO="$BUILD/demo"
MUSIC=${MUSIC:-}

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

if [ -z "$MUSIC" ]; then
  if bash "$(dirname "$0")/install-deps.sh" extremetuxracer-data >/dev/null 2>&1 &&
    [ -d /usr/share/games/etr/music ]; then
    MUSIC=/usr/share/games/etr/music
  else
    # No package to be had: tones and noise made with ffmpeg.
    MUSIC="$DEMO/generated-music"
    mkdir -p "$MUSIC"
    i=0
    for f in 220 247 262 294 330 349 392 440 494 523 587 659; do
      i=$((i + 1))
      out="$MUSIC/tone-$i.ogg"
      [ -f "$out" ] || ffmpeg -nostdin -loglevel error -y -f lavfi -i "sine=frequency=$f:duration=20" \
        -f lavfi -i "anoisesrc=d=20:c=pink:a=0.$((i % 9 + 1))" -filter_complex amix=inputs=2 \
        -metadata title="Tone $f Hz" -metadata artist="velmix demo" -metadata album="Generated" "$out"
    done
  fi
fi
MUSIC=$(cd "$MUSIC" && pwd)

rm -rf "$DEMO/mpd" "$DEMO/velmo"
mkdir -p "$DEMO/mpd/playlists" "$DEMO/velmo"
SOCKET="$DEMO/mpd/socket"
cat >"$DEMO/mpd/mpd.conf" <<CONF
music_directory "$MUSIC"
db_file "$DEMO/mpd/database"
state_file "$DEMO/mpd/state"
playlist_directory "$DEMO/mpd/playlists"
log_file "$DEMO/mpd/log"
bind_to_address "$SOCKET"
auto_update "no"
audio_output {
  type "null"
  name "demo"
}
playlist_plugin {
  name "cue"
  enabled "true"
  as_directory "yes"
}
CONF

mpd --no-daemon "$DEMO/mpd/mpd.conf" 2>>"$DEMO/mpd/stderr.log" &
MPD_PID=$!
trap 'kill $MPD_PID 2>/dev/null; wait $MPD_PID 2>/dev/null || true' EXIT

# One MPD command over the Unix socket; prints the reply up to OK or ACK.
mpd_cmd() {
  local reply
  reply=$(printf '%s\nclose\n' "$1" | timeout 10 socat - "UNIX-CONNECT:$SOCKET" 2>/dev/null) || true
  printf '%s\n' "$reply"
}

for _ in $(seq 100); do [ -S "$SOCKET" ] && break; sleep 0.1; done
[ -S "$SOCKET" ] || { echo "MPD did not start; see $DEMO/mpd/log" >&2; exit 1; }
mpd_cmd update >/dev/null
for _ in $(seq 300); do mpd_cmd status | grep -q '^updating_db' || break; sleep 0.1; done

export MPD_HOST="$SOCKET" MPD_PORT=6600
CONFIG=(-c "$DEMO/velmo/config.json")

say "velmix init $MUSIC"
"$VELMIX" "${CONFIG[@]}" init -d "$DEMO/velmo/songs.db" "$MUSIC"

say "velmix list-db"
"$VELMIX" "${CONFIG[@]}" list-db

first=$(mpd_cmd "search file \"\"" | sed -n 's/^file: //p' | head -n 1)
mpd_cmd clear >/dev/null
mpd_cmd "add \"$first\"" >/dev/null
mpd_cmd "play 0" >/dev/null
say "Playing: $first"

say "velmix playlist 10 --dry-run"
"$VELMIX" "${CONFIG[@]}" playlist 10 --dry-run

say "velmix playlist 10"
"$VELMIX" "${CONFIG[@]}" playlist 10

say "MPD's queue now"
mpd_cmd playlistinfo | awk -F': ' '
  /^file: / { if (file) print_song(); file = $2; artist = "<No artist>"; title = "<No title>" }
  /^Artist: / { artist = $2 }
  /^Title: / { title = $2 }
  /^Pos: / { pos = $2 }
  function print_song() { printf "%3d  %s - %s  (%s)\n", pos, artist, title, file }
  END { if (file) print_song() }'
mpd_cmd stop >/dev/null
