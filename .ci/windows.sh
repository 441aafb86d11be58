#!/usr/bin/env bash
# The Windows job on a Debian 12 machine: install what is missing,
# cross-build vorpel.exe with mingw-w64 (preset "windows"), check that it
# needs no MinGW runtime DLL, cross-build the Windows tests, then run the
# unit tests and the black-box table under Wine, with one Wine server kept
# running for the whole suite. With VORPEL_TEST_BINARY naming a vorpel.exe
# (an unpacked archive's, say) the table runs against that one instead, and
# none is built.
#
#   .ci/windows.sh            builds in build/windows and build/windows-tests
#   VORPEL_WINDOWS_BUILD=/tmp/w VORPEL_WINDOWS_TESTS_BUILD=/tmp/wt .ci/windows.sh
#   VORPEL_TEST_BINARY=/abs/path/vorpel.exe .ci/windows.sh
set -euo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh

build=${VORPEL_WINDOWS_BUILD:-build/windows}
tests_build=${VORPEL_WINDOWS_TESTS_BUILD:-build/windows-tests}
toolchain="$PWD/cmake/mingw-w64-x86_64.cmake"

ci_need cmake ninja=ninja-build python3 x86_64-w64-mingw32-g++-posix=g++-mingw-w64-x86-64-posix wine \
  /usr/lib/wine/wine64=wine64 /usr/src/googletest/CMakeLists.txt=googletest llvm-readobj=llvm

if [ -n "${VORPEL_TEST_BINARY:-}" ]; then
  exe=$VORPEL_TEST_BINARY
  echo "== vorpel.exe under test: $exe (VORPEL_TEST_BINARY)"
else
  echo "== vorpel.exe (preset windows)"
  cmake --preset windows -B "$build" >/dev/null
  cmake --build "$build"
  exe="$build/adapters/mock/vorpel.exe"
fi

# -static leaves only DLLs that every Windows has.
echo "== DLLs that $exe imports"
x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p'
ci_self_contained "$exe"

echo "== Windows tests"
cmake -S adapters/mock/tests/windows -B "$tests_build" -G Ninja --toolchain "$toolchain" \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON >/dev/null
cmake --build "$tests_build"

export WINEPREFIX=${WINEPREFIX:-/tmp/vorpel-wine-$(id -u)}
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="  # no Mono or Gecko prompts in a fresh prefix
export LC_ALL=C.UTF-8                      # Unix arguments reach Wine as UTF-8
export VORPEL_WINE=/usr/lib/wine/wine64
# Debian's Wine has no preloader: a Wine process whose randomly placed
# heap covers the fixed page at 0x7ffe0000 dies at its start, about one in
# five thousand. Without address randomisation (inherited by every child)
# the heap starts right after the loader, far below that page. The
# black-box table turns it off for itself too.
fixed=(setarch "$(uname -m)" -R)
echo "== Wine prefix $WINEPREFIX"
# One server for the whole suite; a server still running in the prefix
# (from an earlier run) is simply used.
wineserver -p 2>/dev/null || true
trap 'wineserver -k 2>/dev/null || true' EXIT
"${fixed[@]}" wineboot --init >/dev/null 2>&1

failed=0
# They test the sources, not a given binary.
run_unit_tests() {
  echo "== unit tests under Wine"
  while read -r test; do
    if "${fixed[@]}" "$VORPEL_WINE" "$tests_build/$test" --gtest_brief=1 </dev/null; then
      echo "ok    $test"
    else
      echo "FAIL  $test"
      failed=1
    fi
  done <"$tests_build/unit_tests.txt"

  # The console test needs a console on standard input: a pseudo-terminal.
  console_log="$tests_build/console_test.log"
  if script -qec "${fixed[*]} $VORPEL_WINE $tests_build/platform_windows_test.exe --gtest_filter='*Console*' \
        >$console_log 2>&1" /dev/null >/dev/null && grep -q '^\[  PASSED  \] 1 test' "$console_log"; then
    echo "ok    platform_windows_test.exe (console input)"
  else
    cat "$console_log"
    echo "FAIL  platform_windows_test.exe (console input)"
    failed=1
  fi
}
run_unit_tests

echo "== black-box table under Wine"
"${fixed[@]}" python3 adapters/mock/tests/windows/blackbox.py --vorpel "$exe" --helpers "$tests_build" || failed=1

exit "$failed"
