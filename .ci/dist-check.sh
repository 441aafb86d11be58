#!/usr/bin/env bash
# Checks the release files that .ci/dist.sh wrote: their sums; each
# archive's tree (one top folder, fixed owner, the files a user needs);
# find_package(vorpel) against each unpacked archive with the consumer
# project, whose test runs where the binary does; the black-box tests
# against each binary that runs here (Linux x86-64 natively, aarch64 under
# qemu-user, Windows under Wine) through VORPEL_TEST_BINARY; that every
# wheel and npm package holds its archive's program byte for byte, that pip
# takes each wheel on its own platform only, and, for Linux x86-64, that
# pip and npm install them offline into a fresh venv and project, that the
# whole suite and the examples pass against the vorpel each puts on PATH
# and that uninstalling leaves nothing behind; and that a second build of
# some targets, from a copy of the sources in a folder of another name and
# depth, gives the same bytes.
#
#   .ci/dist-check.sh          checks dist/; builds linux-x86_64, windows-x86_64
#                              and macos-arm64 a second time
#   VORPEL_DIST_OUT=DIR VORPEL_DIST_REPRODUCE="linux-x86_64 ..." .ci/dist-check.sh
#   VORPEL_DIST_SUITES_ELSEWHERE="linux-aarch64 windows-x86_64" .ci/dist-check.sh
#       leaves out the suites of those archives: CI's aarch64 and windows
#       stages run them against the archives' own programs (.ci/run).
# The test builds are reused when there: build/ci, build/aarch64 (its CI
# stage) and build/windows-tests (the Windows stage); else they are built.
set -euo pipefail
shopt -s inherit_errexit
cd "$(dirname "$0")/.."
source .ci/lib.sh
source_dir=$PWD
out=$(realpath "${VORPEL_DIST_OUT:-dist}")
read -ra reproduce <<<"${VORPEL_DIST_REPRODUCE:-linux-x86_64 windows-x86_64 macos-arm64}"
# The second build takes the time stamps that .ci/dist.sh took (NOTES).
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(sed -n 's/.*SOURCE_DATE_EPOCH=\([0-9]*\).*/\1/p' "$out/NOTES" 2>/dev/null)}
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}
export SOURCE_DATE_EPOCH

fail() {
  echo "dist-check: $*" >&2
  exit 1
}

work=$(mktemp -d)
second_build=""
# A failed check must not leave the second build writing into $work.
trap '[ -z "$second_build" ] || kill -- "-$second_build" 2>/dev/null; wait; rm -rf "$work"' EXIT

echo "== sha256sum -c SHA256SUMS"
(cd "$out" && sha256sum -c SHA256SUMS)
version=$(sed -n 's/^project(vorpel VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
mapfile -t archives < <(awk '{print $2}' "$out/SHA256SUMS" | grep -E "^vorpel-$version-[a-z0-9_-]+\.(tar\.gz|zip)\$")
mapfile -t wheels < <(awk '{print $2}' "$out/SHA256SUMS" | grep -E '\.whl$')
mapfile -t tarballs < <(awk '{print $2}' "$out/SHA256SUMS" | grep -E '\.tgz$')
((${#archives[@]})) || fail "$out/SHA256SUMS lists no archive"
((${#wheels[@]} == ${#archives[@]})) || fail "$out/SHA256SUMS lists ${#wheels[@]} wheels for ${#archives[@]} archives"
((${#tarballs[@]} == ${#archives[@]} + 1)) ||
  fail "$out/SHA256SUMS lists ${#tarballs[@]} npm packages for ${#archives[@]} archives (one each and the main one)"
read -ra suites_elsewhere <<<"${VORPEL_DIST_SUITES_ELSEWHERE:-}"
# As the README has a user check one download: the file and the sums alone.
mkdir "$work/download"
cp "$out/SHA256SUMS" "$out/${archives[0]}" "$work/download/"
(cd "$work/download" && sha256sum -c --ignore-missing SHA256SUMS)
[ -f "$out/NOTES" ] || fail "$out/NOTES is missing"

# Unpacks an archive into a folder of its own; prints the one folder that
# it must hold, named as the archive.
unpack() {
  local archive=$1 name=${1%.tar.gz} into owners
  name=${name%.zip}
  into="$work/unpacked/$name"
  mkdir -p "$into"
  case $archive in
    *.zip)
      python3 -m zipfile -e "$out/$archive" "$into"
      chmod +x "$into/$name/bin/vorpel.exe" ;;  # Python's unzip keeps no modes
    *)
      owners=$(tar --numeric-owner -tvzf "$out/$archive" | awk '{print $2}' | sort -u)
      [ "$owners" = 0/0 ] || fail "$archive: entries owned by $owners, not only 0/0"
      tar -xzf "$out/$archive" -C "$into" ;;
  esac
  [ "$(ls -A "$into")" = "$name" ] || fail "$archive does not hold the one folder $name/"
  echo "$into/$name"
}

check_tree() {
  local tree=$1 file
  for file in README.md LICENSE share/man/man1/vorpel.1.gz share/doc/vorpel/LICENSE \
              lib/cmake/vorpel/vorpelConfig.cmake lib/cmake/vorpel/vorpelConfigVersion.cmake \
              lib/cmake/vorpel/vorpelTargets.cmake; do
    [ -f "$tree/$file" ] || fail "${tree##*/} lacks $file"
  done
  [ -x "$tree/bin/vorpel" ] || [ -x "$tree/bin/vorpel.exe" ] || fail "${tree##*/} lacks bin/vorpel"
  cmp -s "$tree/LICENSE" LICENSE || fail "${tree##*/}/LICENSE is not the project's"
}

# Configures the consumer project against the tree (find_package checks
# that the imported program exists); runs its test when asked.
check_consumer() {
  local tree=$1 run_test=$2 build="$work/consumer-${1##*/}" log
  cmake -S "$source_dir/adapters/mock/tests/package/consumer" -B "$build" -G Ninja \
    -DCMAKE_PREFIX_PATH="$tree" >/dev/null
  cmake --build "$build" >/dev/null
  $run_test || return 0
  log=$(ctest --test-dir "$build" --output-on-failure --no-tests=error 2>&1) ||
    fail "the consumer test against ${tree##*/} failed:"$'\n'"$log"
}

# The suite of build/ci with its black-box tests against a Linux x86-64
# binary; first, that they do start the binary named (a missing one fails
# them, and their message names it).
suite_native() {
  local log
  [ -f build/ci/CTestTestfile.cmake ] || cmake --preset ci >/dev/null
  cmake --build --preset ci | sed '/^\[[0-9]*\/[0-9]*\] /d'
  log=$(VORPEL_TEST_BINARY=/nonexistent/vorpel build/ci/adapters/mock/tests/simple_modes_blackbox_test 2>&1) &&
    fail "the black-box tests passed with VORPEL_TEST_BINARY=/nonexistent/vorpel"
  grep -q 'failed in the child for /nonexistent/vorpel' <<<"$log" ||
    fail "the black-box tests do not start VORPEL_TEST_BINARY:"$'\n'"$log"
  VORPEL_TEST_BINARY=$1 ctest --preset ci
}

suite_aarch64() { VORPEL_TEST_BINARY=$1 bash .ci/aarch64.sh; }
suite_windows() { VORPEL_TEST_BINARY=$1 VORPEL_WINDOWS_TABLE_ONLY=1 bash .ci/windows.sh; }

# Runs the suite of one archive's program, unless a CI stage runs it.
suite_of() {
  local target=$1 program=$2 suite=$3
  if [[ " ${suites_elsewhere[*]} " == *" $target "* ]]; then
    echo "its suite runs in CI's own stage for $target, against this program (VORPEL_DIST_SUITES_ELSEWHERE)"
  else
    "$suite" "$program"
  fi
}

declare -A programs  # target: the unpacked archive's program
for archive in "${archives[@]}"; do
  echo "== $archive"
  tree=$(unpack "$archive")
  check_tree "$tree"
  target=${archive#vorpel-"$version"-}
  target=${target%%.*}
  programs[$target]=$(find "$tree/bin" -type f -name 'vorpel*')
  case $target in
    linux-x86_64)
      check_consumer "$tree" true
      suite_native "${programs[$target]}" ;;
    linux-aarch64)
      check_consumer "$tree" false
      suite_of "$target" "${programs[$target]}" suite_aarch64 ;;
    windows-x86_64)
      check_consumer "$tree" false
      suite_of "$target" "${programs[$target]}" suite_windows ;;
    *)
      check_consumer "$tree" false
      echo "built, not run: no machine here runs it" ;;
  esac
done

# The copy holds the tracked files as they are in the work tree, so that
# uncommitted changes are compared too. It builds while the packages are
# installed and tested, which leave the processors idle much of the time.
echo "== a second build of ${reproduce[*]} from a copy elsewhere, in the background"
copy="$work/elsewhere/second-copy"
mkdir -p "$copy"
git ls-files -z | tar --null --ignore-failed-read -T - -cf - | tar -xf - -C "$copy"
VORPEL_DIST_OUT="$work/elsewhere/out" VORPEL_DIST_BUILD="$work/elsewhere/build" \
  setsid bash "$copy/.ci/dist.sh" "${reproduce[@]}" >"$work/second-build.log" 2>&1 &
second_build=$!

source .ci/package-installs.sh

echo "== the second build of ${reproduce[*]}"
wait "$second_build" || fail "the second build failed:"$'\n'"$(cat "$work/second-build.log")"
second_build=""
# Shows where two archives of one name differ: their listings, then files.
explain_difference() {
  local first=$1 second=$2 a="$work/difference/first" b="$work/difference/second"
  rm -rf "$work/difference" && mkdir -p "$a" "$b"
  case $first in
    *.zip | *.whl)
      diff <(python3 -m zipfile -l "$first") <(python3 -m zipfile -l "$second") || true
      python3 -m zipfile -e "$first" "$a" && python3 -m zipfile -e "$second" "$b" ;;
    *)
      diff <(tar --numeric-owner --full-time -tvzf "$first") <(tar --numeric-owner --full-time -tvzf "$second") || true
      tar -xzf "$first" -C "$a" && tar -xzf "$second" -C "$b" ;;
  esac
  diff -rq "$a" "$b" || true
}

different=0
for archive in $(cd "$work/elsewhere/out" && ls vorpel-*); do
  if cmp "$out/$archive" "$work/elsewhere/out/$archive"; then
    echo "same bytes: $archive"
  else
    explain_difference "$out/$archive" "$work/elsewhere/out/$archive"
    different=1
  fi
done
((different == 0)) || fail "a second build gave other bytes (above)"
echo "dist-check: all checks passed"
