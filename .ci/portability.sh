#!/usr/bin/env bash
# The paths that other targets take, tested on this machine:
#   suite    preset portable: the whole test suite with the portable UTF-8
#            validator (no SSE2), the nanosleep wait (no clock_nanosleep)
#            and the test support's forms for systems without pipe2,
#            close_range, sigtimedwait or <pty.h>;
#   fuzz     preset fuzz-portable: fuzz_utf8, whose reference decoder is
#            independent of both validator paths, replays its corpus and
#            fuzzes briefly.
# Which calls macOS and musl have is proven by building against their own
# headers and libraries (.ci/ports.sh).
# Usage: .ci/portability.sh [suite] [fuzz]   (default: both)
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

steps=("$@")
((${#steps[@]})) || steps=(suite fuzz)
failed=()
for step in "${steps[@]}"; do
  declare -F "step_$step" >/dev/null || { echo "unknown step: $step (suite, fuzz)" >&2; exit 2; }
  ci_log "== portability: $step"
  "step_$step" || failed+=("$step")
done
if ((${#failed[@]})); then
  ci_log "== portability: failed: ${failed[*]}"
  exit 1
fi
ci_log "== portability: all passed"
