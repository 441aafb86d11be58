#!/usr/bin/env bash
# Release files: for each target of .ci/targets.json, vorpel built afresh
# with its preset, checked to need no shared library, installed as the tree
# vorpel-VERSION-TARGET/ with README.md and LICENSE on top, and packed so
# that the same sources give the same bytes wherever they and the build
# sit (.tar.gz, or .zip), by tar and gzip, or zip. Around each archive's program, a Python wheel and
# an npm package for its platform, and the main npm package
# (.ci/packages.py). Then manifest.json, the data that the checks read
# (every file with its kind, target, size and SHA-256; the version, the
# commit and SOURCE_DATE_EPOCH), SHA256SUMS over every file, and NOTES for
# people. Time stamps are SOURCE_DATE_EPOCH, by default the last commit's.
#
#   .ci/dist.sh [TARGET...]      every target by default; writes dist/
#   VORPEL_DIST_OUT=DIR VORPEL_DIST_BUILD=DIR .ci/dist.sh ...
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(make_archive) ends the run
trap 'echo "dist: failed: $BASH_COMMAND (line $LINENO)" >&2' ERR
cd "$(dirname "$0")/.."
source .ci/lib.sh

out=$(realpath -m "${VORPEL_DIST_OUT:-dist}")
build=${VORPEL_DIST_BUILD:-build/dist}
ci_need cmake ninja=ninja-build python3 llvm-readobj=llvm npm zip /usr/lib/python3/dist-packages/wheel=python3-wheel
mapfile -t all_targets < <(python3 .ci/release.py targets)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
[ -n "$SOURCE_DATE_EPOCH" ] || { echo "dist: no SOURCE_DATE_EPOCH and no commit to take it from" >&2; exit 1; }
export SOURCE_DATE_EPOCH
export LC_ALL=C TZ=UTC
version=$(python3 .ci/release.py version)

mapfile -t needs < <(python3 .ci/release.py needs "${targets[@]}")
for need in "${needs[@]}"; do
  if [ "$need" = zig ]; then ci_zig >/dev/null; else ci_need "$need"; fi
done

# Builds and installs one target into its staged tree; what the build
# prints beyond progress lines (warnings, errors) goes to standard output.
build_target() {
  local target=$1 dir="$build/$1" tree="$build/stage/vorpel-$version-$1" started=$SECONDS
  rm -rf "$dir" "$tree"
  cmake --preset "$(python3 .ci/release.py field "$target" preset)" -B "$dir" --no-warn-unused-cli >/dev/null
  cmake --build "$dir" | sed '/^\[[0-9]*\/[0-9]*\] /d'
  cmake --install "$dir" --prefix "$tree" >/dev/null
  echo "built in $((SECONDS - started)) s"
}

# Packs one staged tree; prints the archive's file name.
make_archive() {
  local target=$1 name="vorpel-$version-$1" tree
  tree="$build/stage/$name"
  cp README.md LICENSE "$tree/"
  ci_self_contained "$tree/bin/$(python3 .ci/release.py field "$target" program)" || return 1
  chmod -R u=rwX,go=rX "$tree"
  case $(python3 .ci/release.py field "$target" archive) in
    zip)
      # Info-ZIP stores what it is given in that order, with each file's
      # time and mode; -X leaves out owners and extra time fields.
      find "$tree" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
      (cd "$build/stage" && find "$name" | sort | zip -X -9 -q -@ "$out/$name.zip")
      echo "$name.zip" ;;
    tar.gz)
      tar --sort=name --format=ustar --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
        -C "$build/stage" -cf - "$name" | gzip -9n >"$out/$name.tar.gz"
      echo "$name.tar.gz" ;;
  esac
}

rm -rf "$out"
mkdir -p "$out" "$build/logs"
# The targets build side by side: much of each build is a configure step,
# a link or zig's one-time build of libc++, which leave a processor idle.
SECONDS=0
declare -A builders
for target in "${targets[@]}"; do
  build_target "$target" >"$build/logs/$target.log" 2>&1 &
  builders[$target]=$!
done
failed=()
for target in "${targets[@]}"; do
  wait "${builders[$target]}" || failed+=("$target")
done
for target in "${targets[@]}"; do
  echo "== $target: $(tail -n 1 "$build/logs/$target.log")"
  sed '$d' "$build/logs/$target.log"
done
((${#failed[@]} == 0)) || { echo "dist: the build of ${failed[*]} failed (above)" >&2; exit 1; }
echo "== the ${#targets[@]} targets built side by side in ${SECONDS}s"
records=()
for target in "${targets[@]}"; do
  records+=("archive $target $(make_archive "$target")")
done

# The packages hold the staged trees' programs, which are the archives'.
SECONDS=0
packaged=$(python3 .ci/packages.py --out "$out" --stage "$build/stage" "${targets[@]}")
mapfile -t -O "${#records[@]}" records <<<"$packaged"
echo "== packages built in ${SECONDS}s"

printf '%s\n' "${records[@]}" | python3 .ci/release.py manifest write "$out" "$(ci_commit)"
mapfile -t files < <(python3 .ci/release.py manifest files "$out/manifest.json")
(cd "$out" && sha256sum "${files[@]}" >SHA256SUMS)
for file in "${files[@]}"; do
  echo "== $out/$file: $(stat -c %s "$out/$file") bytes"
done
{
  echo "vorpel $version release files, from commit $(ci_commit), time stamps SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH."
  echo "Check a download with"
  echo "    sha256sum -c --ignore-missing SHA256SUMS"
  echo "manifest.json lists every file with its kind, target, size and SHA-256. How each one is checked,"
  echo "and which suites run against each program: doc/packaging.md in the sources."
} >"$out/NOTES"
