#!/usr/bin/env bash
# Checks the Debian package `make deb` built, as root (CI is):
#   - lintian finds no error in it;
#   - its fields: the version of the source tree, Depends computed from the binary,
#     MPD recommended and bash-completion suggested;
#   - installed by dpkg into a fresh root, it holds exactly the files it should, the
#     binary runs from there, the manual page and the completion work;
#   - purged again, it leaves no file behind.
#
#   bash scripts/check-deb.sh [build-deb]
# Works in a temporary folder of its own, removed on exit; touches no system path.
set -euo pipefail
cd "$(dirname "$0")/.."

fail() {
  echo "check-deb: $*" >&2
  exit 1
}

version=$(sed -n 's/^project(velmix VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt's project()"
deb="${1:-build-deb}/velmix_${version}_$(dpkg --print-architecture).deb"
[ -f "$deb" ] || fail "$deb is missing: run make deb"
deb=$(realpath "$deb")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "check-deb: lintian" >&2
lintian --fail-on error "$deb" || fail "lintian reports errors in $deb"

echo "check-deb: fields" >&2
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = velmix ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', not $version"
[ "$(field Recommends)" = mpd ] || fail "Recommends is '$(field Recommends)', not mpd"
[ "$(field Suggests)" = bash-completion ] || fail "Suggests is '$(field Suggests)', not bash-completion"
# Computed by dpkg-shlibdeps: the libraries the binary links, with their versions.
for lib in libaubio5 libavformat59 libfftw3-single3 libmpdclient2 libsqlite3-0 libc6; do
  field Depends | grep -Eq "(^|, )$lib( \(|,|$)" || fail "Depends lacks $lib: $(field Depends)"
done
if field Depends | grep -Eq '(^|, )mpd( |,|$)'; then
  fail "Depends names mpd, which may run on another machine"
fi

echo "check-deb: install into a fresh root" >&2
root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
: >"$root/var/lib/dpkg/status"
# The libraries live on this machine, not in the empty root: their absence there is
# not what is checked.
dpkg --root="$root" --force-depends --install "$deb" >"$work/install.log" 2>&1 ||
  fail "dpkg --install failed: $(cat "$work/install.log")"

# One systemd user unit per dist/<unit>.in.
units=$(for template in dist/*.service.in; do basename "$template" .in; done)
[ -n "$units" ] || fail "no unit template in dist/"
expected=$({
  echo /usr/bin/velmix
  for unit in $units; do echo "/usr/lib/systemd/user/$unit"; done
  echo /usr/share/bash-completion/completions/velmix
  echo /usr/share/doc/velmix/README.md
  echo /usr/share/doc/velmix/changelog.gz
  echo /usr/share/doc/velmix/copyright
  echo /usr/share/man/man1/velmix.1.gz
} | sort)
files=$(dpkg --root="$root" --listfiles velmix | while read -r f; do
  [ -d "$root$f" ] || echo "$f"
done | sort)
[ "$files" = "$expected" ] || fail "the package holds:
$files
instead of:
$expected"

out=$("$root/usr/bin/velmix" --version) || fail "the installed velmix --version failed"
[ "$out" = "velmix $version" ] || fail "the installed velmix --version says '$out'"

gzip -dc "$root/usr/share/man/man1/velmix.1.gz" | grep -q "^\.TH VELMIX 1 .*\"velmix $version\"" ||
  fail "the manual page does not carry version $version"
if command -v man >/dev/null 2>&1; then
  MANWIDTH=80 man -l "$root/usr/share/man/man1/velmix.1.gz" 2>/dev/null | grep -q "velmix - analyze" ||
    fail "man cannot read the installed manual page"
fi

for unit in $units; do
  grep -q "^ExecStart=/usr/bin/velmix " "$root/usr/lib/systemd/user/$unit" ||
    fail "$unit does not start /usr/bin/velmix"
done
grep -qx "ExecStart=/usr/bin/velmix autoqueue" "$root/usr/lib/systemd/user/velmix-autoqueue.service" ||
  fail "velmix-autoqueue.service does not start velmix autoqueue"
grep -qx "ExecStart=/usr/bin/velmix serve" "$root/usr/lib/systemd/user/velmix-serve.service" ||
  fail "velmix-serve.service does not start velmix serve"

# The completion as bash-completion loads it: subcommands, then a subcommand's options.
complete_words() {
  bash --norc --noprofile -c '
    source /usr/share/bash-completion/bash_completion
    source "$1"; shift
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    _velmix velmix "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$root/usr/share/bash-completion/completions/velmix" "$@"
}
[ "$(complete_words velmix pl)" = playlist ] || fail "the completion of 'velmix pl' is '$(complete_words velmix pl)'"
complete_words velmix playlist --dry | grep -qx -- --dry-run ||
  fail "the completion does not offer playlist --dry-run"

echo "check-deb: purge" >&2
dpkg --root="$root" --purge velmix >"$work/purge.log" 2>&1 ||
  fail "dpkg --purge failed: $(cat "$work/purge.log")"
left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' \
  -not -path './var/lib/dpkg' -not -path './var/lib/dpkg/*')
[ -z "$left" ] || fail "the purge left: $left"
left=$(cd "$root/var/lib/dpkg" && find . -name 'velmix*')
[ -z "$left" ] || fail "the purge left in dpkg's database: $left"
if grep -q '^Package: velmix$' "$root/var/lib/dpkg/status"; then
  fail "dpkg's status still knows velmix"
fi

echo "check-deb: $(basename "$deb") passes" >&2
