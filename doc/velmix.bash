# bash completion for velmix

# The names of MPD's stored playlists that start with the word being completed,
# quoted for the shell. MPD is asked through the velmix being completed ($1), so
# MPD_HOST and MPD_PORT count as for any velmix run; a server that does not answer
# within a second offers nothing (velmix gives up on it by itself; the outer
# timeout only guards against a velmix that hangs, and is longer so that a slow
# start of the program on a busy machine does not lose the names).
# A word opened with a quote stays inside it; one without gets backslashes. The word
# is read without eval, so nothing in it runs.
_velmix_stored_playlists() {
  local quote="" word=$cur prefix="" name i
  case $word in
    \'* | \"*) quote=${word:0:1} prefix=${word:1} ;;
    *)
      for ((i = 0; i < ${#word}; i++)); do
        [[ ${word:i:1} == \\ ]] && i=$((i + 1))
        prefix+=${word:i:1}
      done
      ;;
  esac
  while IFS= read -r name; do
    [[ $name == "$prefix"* ]] || continue
    if [[ -n $quote ]]; then
      COMPREPLY+=("$quote$name")
    else
      COMPREPLY+=("$(printf '%q' "$name")")
    fi
  done < <(timeout 2 "$1" complete-stored-playlists 2>/dev/null)
}

_velmix() {
  local cur prev words cword
  _init_completion || return
  local subcommands="list-db init rescan update playlist interactive-playlist autoqueue serve history rules help"
  local rule_opts="--exclude-artist --exclude-album --exclude-genre --exclude-path --min-duration --max-duration --artist-gap --album-gap --variety --random-seed --min-rating --rated-only --exclude-disliked --prefer-rated --no-rules"
  local sub="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      -c|--config-path) ((i++)) ;;
      -*) ;;
      *) sub="${words[i]}"; break ;;
    esac
  done
  case "$prev" in
    -c|--config-path|-d|--database-path|--from-song|--to|--token-file) _filedir; return ;;
    --m3u) _filedir m3u; return ;;
    --from-playlist|--save) _velmix_stored_playlists "$1"; return ;;
    --distance) COMPREPLY=($(compgen -W "euclidean cosine" -- "$cur")); return ;;
    --similarity) COMPREPLY=($(compgen -W "features timbre" -- "$cur")); return ;;
    --number-cores|--number-choices|--max-memory|--ahead|--debounce|--history|--history-songs|--last|--top|--listen|--allow-host|--http) return ;;
    --from-artist|--from-album|--from-genre|--exclude-artist|--exclude-album|--exclude-genre|--exclude-path|--min-duration|--max-duration|--artist-gap|--album-gap|--variety|--random-seed|--min-rating) return ;;
  esac
  local opts
  case "$sub" in
    "") opts="-c --config-path -q --quiet -h --help -V --version $subcommands" ;;
    list-db) opts="--detailed -h --help" ;;
    init) opts="-d --database-path --number-cores --max-memory -h --help"; [[ "$cur" != -* ]] && { _filedir -d; return; } ;;
    rescan) opts="--number-cores --max-memory --show-failures -h --help" ;;
    update) opts="--number-cores --max-memory --timbre --show-failures -h --help" ;;
    playlist) opts="--distance --similarity --from-song --seed-song --no-deduplication --keep-current-queue --dry-run --album-playlist --from-queue --from-playlist --from-artist --from-album --from-genre --to --json --save --replace --m3u --play $rule_opts -h --help" ;;
    interactive-playlist) opts="--continue --number-choices --json --similarity $rule_opts -h --help" ;;
    autoqueue) opts="--ahead --debounce --history --history-songs --distance --similarity --follow-last --from-artist --from-album --from-genre --play --no-analyze --no-learn --include-disliked --stickers --force --http --allow-host --token-file $rule_opts -h --help" ;;
    serve) opts="--listen --allow-host --token-file --similarity -h --help" ;;
    history) opts="--last --top --skipped --clear -h --help" ;;
    rules) opts="$rule_opts -h --help" ;;
    help) opts="$subcommands" ;;
  esac
  COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}
complete -F _velmix velmix
