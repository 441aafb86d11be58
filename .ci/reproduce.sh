#!/usr/bin/env bash
# Builds the release files of the targets that .ci/targets.json marks
# (reproduce) a second time, from a copy of the sources in a folder of
# another name and depth, with the time stamps of the first build, and
# holds every file of the second build against the SHA-256 that the first
# build's manifest lists; where two differ, shows how (listings, then the
# files that differ).
#
#   .ci/reproduce.sh MANIFEST
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
(($# == 1)) || { echo "usage: .ci/reproduce.sh MANIFEST" >&2; exit 2; }
manifest=$(realpath "$1")
first=$(dirname "$manifest")
mapfile -t targets < <(python3 .ci/release.py targets --reproduce)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The copy holds the files of the work tree that git does not ignore, so
# that changes not yet committed are compared too.
copy="$work/elsewhere/second-copy"
mkdir -p "$copy"
git ls-files -z --cached --others --exclude-standard | tar --null --ignore-failed-read -T - -cf - | tar -xf - -C "$copy"
echo "== a second build of ${targets[*]} from a copy in $copy"
SOURCE_DATE_EPOCH=$(python3 .ci/release.py manifest get "$manifest" source_date_epoch) \
  VORPEL_DIST_OUT="$work/elsewhere/out" VORPEL_DIST_BUILD="$work/elsewhere/build" \
  bash "$copy/.ci/dist.sh" "${targets[@]}" >"$work/second-build.log" 2>&1 ||
  { cat "$work/second-build.log"; echo "reproduce: the second build failed (above)" >&2; exit 1; }
second="$work/elsewhere/out"

# Shows where two archives of one name differ: their listings, then files.
explain_difference() {
  local one=$1 other=$2 a="$work/difference/first" b="$work/difference/second"
  rm -rf "$work/difference" && mkdir -p "$a" "$b"
  case $one in
    *.zip | *.whl)
      diff <(python3 -m zipfile -l "$one") <(python3 -m zipfile -l "$other") || true
      python3 -m zipfile -e "$one" "$a" && python3 -m zipfile -e "$other" "$b" ;;
    *)
      diff <(tar --numeric-owner --full-time -tvzf "$one") <(tar --numeric-owner --full-time -tvzf "$other") || true
      tar -xzf "$one" -C "$a" && tar -xzf "$other" -C "$b" ;;
  esac
  diff -rq "$a" "$b" || true
}

different=0
mapfile -t files < <(python3 .ci/release.py manifest files "$second/manifest.json")
for file in "${files[@]}"; do
  wanted=$(python3 .ci/release.py manifest sum "$manifest" "$file")
  if [ "$(sha256sum <"$second/$file" | cut -d' ' -f1)" = "$wanted" ]; then
    echo "same bytes: $file"
  else
    echo "OTHER BYTES: $file (the first build's: $wanted)"
    [ -f "$first/$file" ] && explain_difference "$first/$file" "$second/$file"
    different=1
  fi
done
((different == 0)) || { echo "reproduce: a second build gave other bytes (above)" >&2; exit 1; }
echo "reproduce: ${#files[@]} files, the same bytes"
