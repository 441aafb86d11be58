#!/usr/bin/env bash
# The paths that other targets take, tested on this machine:
#   suite    preset portable: the whole test suite with the portable UTF-8
#            validator (no SSE2) and the nanosleep wait (no clock_nanosleep);
#   fuzz     preset fuzz-portable: fuzz_utf8, whose reference decoder is
#            independent of every validator path, replays its corpus and
#            fuzzes briefly (the fuzz stage of .ci/run does the same with
#            every path of the default build checked on each input);
#   paths    the UTF-8 tests once more with each path forced at build time
#            (VORPEL_UTF8_PATH=avx2, then sse2), which takes it without
#            asking the processor; one build directory, so that the second
#            build recompiles only what the choice changes;
#   symbols  the C library names the POSIX objects of the portable build
#            leave undefined, against .ci/posix-symbols.txt, so that no call
#            that macOS or FreeBSD lacks comes in unnoticed.
# Usage: .ci/portability.sh [suite] [fuzz] [paths] [symbols]   (default: all)
# Every step runs even when an earlier one failed; the exit code is 1 when
# any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
source .ci/lib.sh

step_suite() { cmake --workflow --preset portable; }

step_fuzz() {
  VORPEL_FUZZ_PRESET=fuzz-portable VORPEL_FUZZ_TARGETS=fuzz_utf8 \
    VORPEL_FUZZ_SECONDS=${VORPEL_FUZZ_SECONDS:-30} bash .ci/reliability.sh fuzz
}

utf8_forced_build=${VORPEL_UTF8_FORCED_BUILD:-build/utf8-forced}

step_paths() {
  local path test status=0 tests=(utf8_test utf8_paths_test) paths=(avx2 sse2)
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

# Undefined names of the library's objects, less the C++ runtime's and the
# linker's own table, which an object that takes a function's address
# through it names.
undefined_c_names() {
  nm -u "$@" | awk 'NF == 2 { print $2 } NF == 1 && $1 !~ /:$/ { print $1 }' |
    grep -vE '^(_Z|__cxa_|_Unwind_|__gxx_personality_v0$|_GLOBAL_OFFSET_TABLE_$)' | sort -u
}

step_symbols() {
  local objects allowed used extra
  objects=build/portable/adapters/mock/CMakeFiles/vorpel_core.dir/src
  if ! compgen -G "$objects/*.o" >/dev/null; then
    cmake --preset portable >/dev/null && cmake --build --preset portable --target vorpel_core || return 1
  fi
  allowed=$(sed 's/#.*//; s/[[:space:]]//g; /^$/d' .ci/posix-symbols.txt | sort -u)
  used=$(undefined_c_names "$objects"/*.o)
  extra=$(comm -23 <(echo "$used") <(echo "$allowed"))
  echo "$(wc -l <<<"$used") C library names used, all in .ci/posix-symbols.txt${extra:+ except:}"
  if [ -n "$extra" ]; then
    echo "$extra" | sed 's/^/  not known on Linux, macOS and FreeBSD: /'
    return 1
  fi
}

steps=("$@")
((${#steps[@]})) || steps=(suite fuzz paths symbols)
failed=()
for step in "${steps[@]}"; do
  declare -F "step_$step" >/dev/null || { echo "unknown step: $step (suite, fuzz, paths, symbols)" >&2; exit 2; }
  ci_log "== portability: $step"
  "step_$step" || failed+=("$step")
done
if ((${#failed[@]})); then
  ci_log "== portability: failed: ${failed[*]}"
  exit 1
fi
ci_log "== portability: all passed"
