#!/usr/bin/env bash
# The paths that other targets take, tested on this machine:
#   suite    preset portable: the whole test suite with the portable UTF-8
#            validator (no SSE2), the nanosleep wait (no clock_nanosleep)
#            and the test support's forms for systems without pipe2,
#            close_range, sigtimedwait or <pty.h>;
#   fuzz     preset fuzz-portable: fuzz_utf8, whose reference decoder is
#            independent of every validator path, replays its corpus and
#            fuzzes briefly (the fuzz stage of .ci/run does the same with
#            every path of the default build checked on each input);
#   paths    the UTF-8 tests (the sweeps and guard pages among them) once
#            more with each path forced at build time (VORPEL_UTF8_PATH=avx2,
#            then sse2), which takes it without asking the processor; one
#            build directory, so that the second build recompiles only what
#            the choice changes.
# Which calls macOS and musl have is proven by building against their own
# headers and libraries (.ci/ports.sh).
# Usage: .ci/portability.sh [suite] [fuzz] [paths]   (default: all)
# Every step runs even when an earlier one failed; the exit code is 1 when
# any failed.
set -uo pipefail
cd "$(dirname "$0")/.." || exit
source .ci/lib.sh

step_suite() { cmake --workflow --preset portable; }

step_fuzz() {
  VORPEL_FUZZ_PRESET=fuzz-portable VORPEL_FUZZ_TARGETS=fuzz_utf8 \
    VORPEL_FUZZ_SECONDS=${VORPEL_FUZZ_SECONDS:-30} bash .ci/reliability.sh fuzz
}

utf8_forced_build=${VORPEL_UTF8_FORCED_BUILD:-build/utf8-forced}

step_paths() {
  local path test status=0 tests=(utf8_test utf8_paths_test utf8_sweep_test) paths=(avx2 sse2)
  # A forced AVX2 build runs only where the processor has AVX2.
  if ! grep -qw avx2 /proc/cpuinfo; then
    echo "skipped VORPEL_UTF8_PATH=avx2: this processor has no AVX2"
    paths=(sse2)
  fi
  for path in "${paths[@]}"; do
    cmake --preset ci -B "$utf8_forced_build" -DVORPEL_UTF8_PATH="$path" >/dev/null &&
      cmake --build "$utf8_forced_build" --target "${tests[@]}" | sed '/^\[[0-9]*\/[0-9]*\] /d' || return 1
    for test in "${tests[@]}"; do
      if "$utf8_forced_build/adapters/mock/tests/$test" --gtest_brief=1; then
        echo "ok    $test, VORPEL_UTF8_PATH=$path"
      else
        echo "FAIL  $test, VORPEL_UTF8_PATH=$path"
        status=1
      fi
    done
  done
  return "$status"
}

ci_steps portability suite fuzz paths -- "$@"
