# bash completion for velmix
_velmix() {
  local cur prev words cword
  _init_completion || return
  local subcommands="list-db init rescan update playlist interactive-playlist autoqueue history rules help"
  local rule_opts="--exclude-artist --exclude-album --exclude-genre --exclude-path --min-duration --max-duration --artist-gap --album-gap --variety --random-seed --no-rules"
  local sub="" i
  for ((i = 1; i < cword; i++)); do
    case "${words[i]}" in
      -c|--config-path) ((i++)) ;;
      -*) ;;
      *) sub="${words[i]}"; break ;;
    esac
  done
  case "$prev" in
    -c|--config-path|-d|--database-path|--from-song|--to) _filedir; return ;;
    --m3u) _filedir m3u; return ;;
    --from-playlist|--save) return ;;
    --distance) COMPREPLY=($(compgen -W "euclidean cosine" -- "$cur")); return ;;
    --number-cores|--number-choices|--max-memory|--ahead|--debounce|--history|--history-songs|--last) return ;;
    --exclude-artist|--exclude-album|--exclude-genre|--exclude-path|--min-duration|--max-duration|--artist-gap|--album-gap|--variety|--random-seed) return ;;
  esac
  local opts
  case "$sub" in
    "") opts="-c --config-path -h --help -V --version $subcommands" ;;
    list-db) opts="--detailed -h --help" ;;
    init) opts="-d --database-path --number-cores --max-memory -h --help"; [[ "$cur" != -* ]] && { _filedir -d; return; } ;;
    rescan|update) opts="--number-cores --max-memory -h --help" ;;
    playlist) opts="--distance --from-song --seed-song --no-deduplication --keep-current-queue --dry-run --album-playlist --from-queue --from-playlist --to --json --save --replace --m3u $rule_opts -h --help" ;;
    interactive-playlist) opts="--continue --number-choices --json $rule_opts -h --help" ;;
    autoqueue) opts="--ahead --debounce --history --history-songs --distance --follow-last --play --no-analyze --force $rule_opts -h --help" ;;
    history) opts="--last --clear -h --help" ;;
    rules) opts="$rule_opts -h --help" ;;
    help) opts="$subcommands" ;;
  esac
  COMPREPLY=($(compgen -W "$opts" -- "$cur"))
}
complete -F _velmix velmix
