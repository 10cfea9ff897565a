#!/usr/bin/env bash
# Checks the layout's one rule of direction: a folder of src/ includes only
# itself and the folders built before it (the stage lists of the top
# CMakeLists.txt, with src/velmix/'s own headers between velmo/ and the tool's
# stages), and velmo/ includes nothing of libmpdclient. Prints each include
# that breaks it; exits 1 when there is one.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

order=()
for stage in $(sed -n 's/^foreach(stage \(.*\))$/\1/p' "$root/CMakeLists.txt" | head -1); do order+=("velmo/$stage"); done
order+=(velmix)
for stage in $(sed -n 's/^foreach(stage \(.*\))$/\1/p' "$root/CMakeLists.txt" | sed -n 2p); do order+=("velmix/$stage"); done
declare -A rank
for i in "${!order[@]}"; do rank[${order[$i]}]=$i; done

broken=0
cd "$root/src"
while IFS= read -r file; do
  folder=$(dirname "${file#./}")
  if [[ -z ${rank[$folder]+set} ]]; then
    echo "$file: the folder $folder is no stage"
    broken=1
    continue
  fi
  while IFS=: read -r line included; do
    target=$(dirname "$included")
    if [[ -z ${rank[$target]+set} ]]; then
      echo "$file:$line: includes \"$included\", in no stage"
      broken=1
    elif ((rank[$target] > rank[$folder])); then
      echo "$file:$line: includes \"$included\" from $target, which comes after $folder"
      broken=1
    fi
  done < <(grep -n '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$file" | sed 's/^\([0-9]*\):[^"]*"\([^"]*\)".*/\1:\2/' || true)
  if [[ $folder == velmo/* ]] && grep -qn '^[[:space:]]*#[[:space:]]*include[[:space:]]*<mpd/' "$file"; then
    echo "$file: velmo includes libmpdclient"
    broken=1
  fi
done < <(find . -name '*.h' -o -name '*.cpp' | sort)
exit $broken
