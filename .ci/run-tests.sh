#!/usr/bin/env bash
# Runs the tests of a folder made by .ci/pack-tests.sh (or of a test build
# itself) against PROGRAM, each test executable directly, with no CTest,
# whose files name the paths of the machine that configured them; ends with
# the line "N passed, N failed", N counting test executables.
#
# POSIX tests: every *_test executable with VORPEL_TEST_BINARY=PROGRAM. They
# start their helpers by the build's absolute path, so when the folder is
# not at that path, a symbolic link is made there (the path must be free).
# Windows tests (unit_tests.txt): each listed unit test, then the
# black-box table (adapters/mock/tests/windows/blackbox.py) against PROGRAM;
# natively on Windows, under Wine elsewhere (as .ci/windows.sh sets it up).
#
# VORPEL_TESTS_EMULATOR, when set, is put before every POSIX test
# executable (cmake/qemu-aarch64-run.sh for an aarch64 build here).
#
#   .ci/run-tests.sh TESTS PROGRAM
set -euo pipefail
(($# == 2)) || { echo "usage: .ci/run-tests.sh TESTS PROGRAM" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
tests=$(cd "$1" && pwd)
program=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
[ -f "$program" ] || { echo "run-tests: no program $2" >&2; exit 1; }
passed=0
failed=0

report() {
  if "$@"; then passed=$((passed + 1)); echo "ok    ${label}"; else failed=$((failed + 1)); echo "FAIL  ${label}"; fi
}

same_helpers() {
  local helper
  for helper in "$tests"/adapters/mock/tests/support/*; do
    cmp -s "$helper" "$1/adapters/mock/tests/support/$(basename "$helper")" || return 1
  done
}

# The build's own path, where the compiled-in helper paths point.
place_at_build_path() {
  local origin
  origin=$(cat "$tests/build-dir.txt" 2>/dev/null) || return 0
  [ "$origin" = "$tests" ] && return 0
  if [ -L "$origin" ] && [ "$(cd "$origin" && pwd -P)" = "$(cd "$tests" && pwd -P)" ]; then return 0; fi
  # The build itself, still there (the local CI): its helpers are the packed ones.
  if [ -e "$origin" ] && same_helpers "$origin"; then return 0; fi
  [ ! -e "$origin" ] || { echo "run-tests: $origin, where the tests find their helpers, holds others" >&2; exit 1; }
  # A hosted Linux runner's job container path (/__w/...) needs root.
  mkdir -p "$(dirname "$origin")" 2>/dev/null || sudo mkdir -p "$(dirname "$origin")"
  ln -s "$tests" "$origin" 2>/dev/null || sudo ln -s "$tests" "$origin"
  echo "== $origin -> $tests (the path compiled into the tests)"
}

run_posix_tests() {
  local test emulator=()
  # Word splitting is wanted: the emulator may be a command with arguments.
  # shellcheck disable=SC2206
  [ -z "${VORPEL_TESTS_EMULATOR:-}" ] || emulator=($VORPEL_TESTS_EMULATOR)
  place_at_build_path
  for test in "$tests"/adapters/mock/tests/*_test; do
    label=$(basename "$test")
    report env VORPEL_TEST_BINARY="$program" "${emulator[@]}" "$test" --gtest_brief=1
  done
}

# Windows tests run natively where the shell is Windows' own (MSYS, Git
# Bash); elsewhere under Wine.
on_windows() { case $(uname -s) in MINGW* | MSYS* | CYGWIN*) return 0 ;; *) return 1 ;; esac; }

# Windows' own Python is python; a python3 there may be the store's stub.
python_program() {
  if on_windows; then command -v python || command -v python3; else command -v python3 || command -v python; fi
}

run_windows_tests() {
  local test wine=() python
  python=$(python_program) || { echo "run-tests: no Python for the black-box table" >&2; exit 1; }
  if ! on_windows; then
    export WINEPREFIX=${WINEPREFIX:-/tmp/vorpel-wine-$(id -u)} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
    export LC_ALL=C.UTF-8 VORPEL_WINE=${VORPEL_WINE:-/usr/lib/wine/wine64}
    # See .ci/windows.sh: without address randomisation Wine's heap keeps off the page at 0x7ffe0000.
    wine=(setarch "$(uname -m)" -R "$VORPEL_WINE")
    setarch "$(uname -m)" -R wineboot --init >/dev/null 2>&1
  fi
  while read -r test; do
    test=${test%$'\r'}
    label=$test
    report "${wine[@]}" "$tests/$test" --gtest_brief=1 </dev/null
  done <"$tests/unit_tests.txt"
  label="black-box table"
  report "$python" "$root/adapters/mock/tests/windows/blackbox.py" --vorpel "$program" --helpers "$tests"
}

echo "== tests of $tests against $program"
if [ -f "$tests/unit_tests.txt" ]; then run_windows_tests; else run_posix_tests; fi
echo "$passed passed, $failed failed"
((failed == 0))
