#!/usr/bin/env bash
# Release archives: for each target, vorpel built afresh with its preset
# dist-TARGET, checked to need no shared library, installed as the tree
# vorpel-VERSION-TARGET/ with README.md and LICENSE on top, and packed so
# that the same sources give the same bytes wherever they and the build
# sit (.tar.gz; .zip for Windows). Then SHA256SUMS over the archives and
# NOTES on how each one is checked. Around each archive's program, a Python
# wheel and an npm package for its platform, and the main npm package
# (.ci/packages.py), all listed in SHA256SUMS too. Time stamps are
# SOURCE_DATE_EPOCH, by default the last commit's time.
#
#   .ci/dist.sh [TARGET...]      every target by default; writes dist/
#   VORPEL_DIST_OUT=DIR VORPEL_DIST_BUILD=DIR .ci/dist.sh ...
set -euo pipefail
shopt -s inherit_errexit  # a failure inside $(make_archive) ends the run
cd "$(dirname "$0")/.."
source .ci/lib.sh

all_targets=(linux-x86_64 linux-aarch64 windows-x86_64 macos-arm64 macos-x86_64)
out=${VORPEL_DIST_OUT:-dist}
build=${VORPEL_DIST_BUILD:-build/dist}
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
[ -n "$SOURCE_DATE_EPOCH" ] || { echo "dist: no SOURCE_DATE_EPOCH and no commit to take it from" >&2; exit 1; }
export SOURCE_DATE_EPOCH
export LC_ALL=C TZ=UTC
version=$(sed -n 's/^project(vorpel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || { echo "dist: no version in CMakeLists.txt" >&2; exit 1; }

# How .ci/dist-check.sh (the CI stage "dist") checks each archive.
declare -A checked=(
  [linux-x86_64]="static (glibc); the whole suite passes with its bin/vorpel as the program under test, natively; the find_package consumer's test passes"
  [linux-aarch64]="static (glibc); the whole suite passes with its bin/vorpel as the program under test, under qemu-user"
  [windows-x86_64]="static, system DLLs only; the black-box table passes against its bin/vorpel.exe under Wine"
  [macos-arm64]="built, not run (no macOS machine here); it loads only libSystem"
  [macos-x86_64]="built, not run (no macOS machine here); it loads only libSystem"
)

missing=()
command -v cmake >/dev/null || missing+=(cmake)
command -v ninja >/dev/null || missing+=(ninja-build)
command -v python3 >/dev/null || missing+=(python3)
command -v readelf >/dev/null || missing+=(binutils)
for target in "${targets[@]}"; do
  case $target in
    linux-x86_64)
      [ -f /usr/lib/x86_64-linux-gnu/libc.a ] || missing+=(libc6-dev)
      command -v g++ >/dev/null || missing+=(g++) ;;
    linux-aarch64) command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu) ;;
    windows-x86_64) command -v x86_64-w64-mingw32-g++-posix >/dev/null || missing+=(g++-mingw-w64-x86-64-posix) ;;
    macos-*) ci_zig >/dev/null || exit 1 ;;
    *) echo "dist: unknown target $target (targets: ${all_targets[*]})" >&2; exit 2 ;;
  esac
done
ci_install "${missing[@]}"

# Builds and installs one target into its staged tree; what the build
# prints beyond progress lines (warnings, errors) goes to standard output.
build_target() {
  local target=$1 dir="$build/$1" tree="$build/stage/vorpel-$version-$1" started=$SECONDS
  rm -rf "$dir" "$tree"
  cmake --preset "dist-$target" -B "$dir" --no-warn-unused-cli >/dev/null
  cmake --build "$dir" | sed '/^\[[0-9]*\/[0-9]*\] /d'
  cmake --install "$dir" --prefix "$tree" >/dev/null
  echo "built in $((SECONDS - started)) s"
}

# Packs one staged tree; prints the archive's file name.
make_archive() {
  local target=$1 name="vorpel-$version-$1" tree program
  tree="$build/stage/$name"
  cp README.md LICENSE "$tree/"
  program=$(find "$tree/bin" -type f -name 'vorpel*')
  ci_self_contained "$program" || return 1
  chmod -R u=rwX,go=rX "$tree"
  case $target in
    windows-*)
      python3 .ci/zip_tree.py "$out/$name.zip" "$build/stage" "$name"
      echo "$name.zip" ;;
    *)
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
archives=()
for target in "${targets[@]}"; do
  archive=$(make_archive "$target")
  archives+=("$archive")
  echo "== $out/$archive: $(stat -c %s "$out/$archive") bytes"
done

# The packages hold the staged trees' programs, which are the archives'.
SECONDS=0
written=$(python3 .ci/packages.py --version "$version" --out "$out" --stage "$build/stage" "${targets[@]}")
mapfile -t packages <<<"$written"
for package in "${packages[@]}"; do
  echo "== $out/$package: $(stat -c %s "$out/$package") bytes"
done
echo "== packages built in ${SECONDS}s"

(cd "$out" && sha256sum "${archives[@]}" "${packages[@]}" >SHA256SUMS)
{
  echo "vorpel $version release files, from commit $(git describe --always --dirty 2>/dev/null || echo unknown)"
  echo "(time stamps: SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH). Check a download with"
  echo "    sha256sum -c --ignore-missing SHA256SUMS"
  echo
  echo "How each archive is checked (.ci/dist-check.sh): every one unpacks into one folder with README.md,"
  echo "LICENSE, the manual page and a CMake package that find_package(vorpel) takes; besides:"
  for i in "${!targets[@]}"; do
    printf '  %s\n      %s\n' "${archives[$i]}" "${checked[${targets[$i]}]}"
  done
  echo
  echo "The wheels (vorpel-$version-py3-none-*.whl) and the npm packages (vorpel-*.tgz) hold each"
  echo "archive's program byte for byte, which .ci/dist-check.sh compares. For Linux x86-64 it also"
  echo "installs the wheel with pip into a fresh venv and the npm packages into a fresh project, offline,"
  echo "and runs the whole suite against the vorpel that each puts on PATH; then uninstalls them."
} >"$out/NOTES"
cat "$out/SHA256SUMS"
