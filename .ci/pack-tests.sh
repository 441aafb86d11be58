#!/usr/bin/env bash
# Copies a test build's executables into a folder of their own, for a
# machine that runs them without the build (.ci/run-tests.sh): a POSIX
# build's test executables, its helper programs and its own vorpel, or a
# Windows test build's (adapters/mock/tests/windows) unit tests, console
# test and the black-box table's helpers. The folder keeps the build's
# layout and records the build's absolute path in build-dir.txt, since
# the POSIX tests start their helpers by the paths compiled into them.
#
#   .ci/pack-tests.sh BUILD_DIR OUT
set -euo pipefail
(($# == 2)) || { echo "usage: .ci/pack-tests.sh BUILD_DIR OUT" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "$1" && pwd)
out=$2

# The executables of a POSIX test build: one per *_test.cpp, the helpers
# and the program.
posix_files() {
  local source
  echo adapters/mock/vorpel
  echo adapters/mock/tests/support/vorpel_recorder
  echo adapters/mock/tests/support/vorpel_launcher
  for source in "$root"/adapters/mock/tests/*_test.cpp; do
    echo "adapters/mock/tests/$(basename "$source" .cpp)"
  done
}

# The files of a Windows test build: its list and what the list names,
# and the table's helpers.
windows_files() {
  echo unit_tests.txt
  tr -d '\r' <"$build/unit_tests.txt"
  echo vorpel_win_launch.exe
  echo vorpel_win_recorder.exe
}

rm -rf "$out" && mkdir -p "$out"
if [ -f "$build/unit_tests.txt" ]; then lister=windows_files; else lister=posix_files; fi
count=0
while read -r file; do
  [ -f "$build/$file" ] || { echo "pack-tests: $build/$file is missing" >&2; exit 1; }
  mkdir -p "$out/$(dirname "$file")"
  cp -p "$build/$file" "$out/$file"
  count=$((count + 1))
done < <("$lister")
echo "$build" >"$out/build-dir.txt"
echo "== packed $count files of $build into $out"
