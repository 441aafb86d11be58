#!/usr/bin/env bash
# The jobs that take the Zig cross toolchain (.ci/lib.sh ci_zig) to systems
# whose headers and C library this machine does not have:
#   macos  presets macos-arm64 and macos-x86_64: the program, its library
#          and every test executable compiled against macOS's own headers
#          and linked as Mach-O, warnings as errors; `file` must name each
#          executable Mach-O of its architecture. They cannot run here, so
#          nothing is claimed about how they behave.
#   musl   preset linux-musl: the static x86-64 program built against musl,
#          and the whole suite run natively.
# A fresh machine pays zig's build of libc++ once per target (cached in
# ~/.cache/zig, or $ZIG_GLOBAL_CACHE_DIR).
#
#   .ci/ports.sh [macos] [musl]     (default: both)
#   VORPEL_PORTS_BUILD=/tmp/p .ci/ports.sh    builds in /tmp/p/<preset>
# Every step runs even when an earlier one failed; the exit code is 1 when
# any failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit
source .ci/lib.sh

builds=${VORPEL_PORTS_BUILD:-build}


# Configures and builds one preset in $builds/<preset>; warnings and errors
# are shown, progress lines are not.
build_preset() {
  local preset=$1 started=$SECONDS
  echo "== $preset: configure and build in $builds/$preset"
  cmake --preset "$preset" -B "$builds/$preset" >/dev/null &&
    cmake --build "$builds/$preset" | sed '/^\[[0-9]*\/[0-9]*\] /d' || return 1
  echo "== $preset: built in $((SECONDS - started)) s"
}

# The executables every build must link: the program, the helper programs
# and one test executable per *_test.cpp.
expected_executables() {
  local build=$1 source
  echo "$build/adapters/mock/vorpel"
  echo "$build/adapters/mock/tests/support/vorpel_recorder"
  echo "$build/adapters/mock/tests/support/vorpel_launcher"
  for source in adapters/mock/tests/*_test.cpp; do
    echo "$build/adapters/mock/tests/$(basename "$source" .cpp)"
  done
}

# Each expected executable exists and `file` gives the wanted description.
check_file_types() {
  local build=$1 wanted=$2 program kind bad=0 count=0
  while read -r program; do
    count=$((count + 1))
    kind=$(file -b "$program" 2>/dev/null)
    if [[ $kind != "$wanted"* ]]; then
      echo "  not $wanted: $program (${kind:-missing})"
      bad=1
    fi
  done < <(expected_executables "$build")
  ((bad)) && return 1
  echo "== $count executables: $wanted"
}

step_macos() {
  local preset arch failed=0
  for preset in macos-arm64 macos-x86_64; do
    arch=${preset#macos-}
    build_preset "$preset" && check_file_types "$builds/$preset" "Mach-O 64-bit $arch executable" || failed=1
  done
  echo "== macOS programs cannot run here: none of them was started"
  return "$failed"
}

step_musl() {
  local started
  build_preset linux-musl &&
    check_file_types "$builds/linux-musl" "ELF 64-bit LSB executable, x86-64" || return 1
  file -b "$builds/linux-musl/adapters/mock/vorpel" | grep -q 'statically linked' || {
    echo "  vorpel is not statically linked"
    return 1
  }
  started=$SECONDS
  echo "== linux-musl: the whole suite, natively"
  # The test preset's settings; a preset would ignore --test-dir.
  ctest --test-dir "$builds/linux-musl" --output-on-failure --no-tests=error --timeout 300 --parallel 2 || return 1
  echo "== linux-musl: tests ran in $((SECONDS - started)) s"
}

ci_need cmake ninja=ninja-build file /usr/src/googletest/CMakeLists.txt=googletest || exit 1
VORPEL_ZIG=$(ci_zig) || exit 1
export VORPEL_ZIG
ci_steps ports macos musl -- "$@"
