#!/usr/bin/env bash
# Runs one target's whole suite on this machine, the way its row of
# .ci/targets.json says (suite): native, the suite of the test build build/ci;
# qemu, the aarch64 build's under qemu-user (.ci/aarch64.sh); wine, the
# Windows unit tests and black-box table under Wine (.ci/windows.sh); none,
# nothing, for no machine here runs it. With PROGRAM, the black-box tests
# start that program (an archive's or an installed package's); without it,
# the build's own.
#
#   .ci/suite.sh TARGET [PROGRAM]
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh

(($# == 1 || $# == 2)) || { echo "usage: .ci/suite.sh TARGET [PROGRAM]" >&2; exit 2; }
target=$1
program=${2:+$(realpath "$2")}
kind=$(python3 .ci/release.py field "$target" suite)

# The black-box tests must start the program named: a missing one fails
# them, and their message names it.
native_suite() {
  local log
  ci_need cmake ninja=ninja-build g++ /usr/include/gtest/gtest.h=libgtest-dev
  [ -f build/ci/CTestTestfile.cmake ] || cmake --preset ci >/dev/null
  cmake --build --preset ci | sed '/^\[[0-9]*\/[0-9]*\] /d'
  if [ -n "$program" ]; then
    log=$(VORPEL_TEST_BINARY=/nonexistent/vorpel build/ci/adapters/mock/tests/simple_modes_blackbox_test 2>&1) &&
      { echo "suite: the black-box tests passed with VORPEL_TEST_BINARY=/nonexistent/vorpel" >&2; return 1; }
    grep -q 'failed in the child for /nonexistent/vorpel' <<<"$log" ||
      { echo "suite: the black-box tests do not start VORPEL_TEST_BINARY:"$'\n'"$log" >&2; return 1; }
  fi
  VORPEL_TEST_BINARY=$program ctest --preset ci
}

echo "== $target: the whole suite ($kind)${program:+ against $program}"
case $kind in
  native) native_suite ;;
  qemu) VORPEL_TEST_BINARY=$program bash .ci/aarch64.sh ;;
  wine) VORPEL_TEST_BINARY=$program bash .ci/windows.sh ;;
  none) echo "no machine here runs a program of $target: its suite is not run" ;;
esac
